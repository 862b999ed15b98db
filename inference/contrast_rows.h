// Coefficient rows of CONTRAST and ESTIMATE statements over the columns of one design: the MODEL
// design for the part before the bar (with fill-in of containing effects), the RANDOM design for
// the part after it, and the spreading of random rows over the subjects and groups of the BY group.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace qrv {

struct LevContext;
struct LevRunContext;
struct EffectRec;
struct ContrastEntry;
struct ParsedEffect;
struct QrvContext;

// Rows of an entry: an ESTIMATE's labelled rows, a CONTRAST's rows of either part.
std::int32_t contrastRowCount(const ContrastEntry& e);

// One request of the row builder. Counts are per effect term and per row.
struct ConCoefRequest {
  std::int32_t nRows = 0;
  LevContext* design = nullptr;
  std::int32_t nEffects = 0;                   // effect terms of all rows
  std::vector<std::int32_t> modelEffects;      // zlevcnx: each term's effect, -1 none
  const std::int32_t* valueCounts = nullptr;   // values of each term
  const double* values = nullptr;
  const std::int32_t* effectsPerRow = nullptr;  // terms of each row (nRows entries)
  // Level-value form: per term its number of level sets (each set gives the values of
  // the effect's variables; see zlevconCountCoefs) and one weight per set, sets in order.
  const std::int32_t* levelSetCounts = nullptr;
  const double* levelSetWeights = nullptr;
  const std::int32_t* selectionCounts = nullptr;  // per design effect, or null
  std::int32_t fillIn = 0;                         // fill in containing effects (fixed part)
  std::int32_t quiet = 0;                          // no messages
  LevRunContext* run = nullptr;                    // evaluates constructed effects at values
  // Called (unless quiet) after the message that a term of row `row` gives more values than its
  // effect takes, so that the caller can say which request it was.
  std::function<void(std::int32_t row)> onSurplus;
};

// Maps the parsed effects of the request's terms to effects of its design.
void zlevcnx(ConCoefRequest& request, ParsedEffect* const* effects);

// Builds request.nRows rows of design->nColumns doubles into rows. False (no rows) when a
// term names no effect of the design or one without columns, or when a constructed
// effect cannot be evaluated at the values given.
bool zlevcon(ConCoefRequest& request, std::vector<double>& rows);

// Puts the coefficients of one term of effect e into row: a single value of a
// constructed effect of one variable is evaluated as that variable's value; level sets of the
// level-value form are evaluated and added with their weights; otherwise the values are column
// coefficients. 1 done, 0 failed.
std::int32_t zlevconGetEftCoefs(LevRunContext* run, std::int32_t e, const double* values, std::int32_t nValues,
                                const double* weights, std::int32_t nSets, std::int32_t nVars, double* row,
                                const std::int32_t* selectionCounts, bool quiet);

// Values one level set of effect e takes in the level-value form.
std::int32_t zlevconCountCoefs(const LevContext* design, const EffectRec& effect);
// Coefficients effect e takes: its columns times repeat when repeat > 0, else times the term
// counts of its separate polynomial parts.
std::int32_t GetNpar(const LevContext* design, const EffectRec& effect, std::int32_t repeat);
// A level number (from 1) of CLASS variable v: 1 with its index from 0 in *level; 0 after message
// 174/41 or 174/39 (none when quiet).
std::int32_t IsLevelValid(const LevContext* design, double value, std::int32_t v, bool quiet, std::int32_t* level);

// Adds source s's coefficients of a row into target t, spread evenly over the level
// combinations of t that agree with each level of s. 1 when not possible.
std::int32_t Fillin(const LevContext* design, double* row, std::int32_t t, std::int32_t s);

// The fixed rows of an entry over the MODEL design of the context's BY group (fill-in on).
bool contrastFixedRows(QrvContext* ctx, LevContext* design, const ContrastEntry& e, bool quiet,
                       std::vector<double>& rows);

// The random rows of an entry over the RANDOM design (856/502 and false when a random effect is
// not in it, 856/501 and false when the rows cannot be built).
bool QrvConZLr(QrvContext* ctx, const ContrastEntry& e, std::vector<double>& rows);

// Spreads rows over the RANDOM design's columns into rows over the q random-effect columns of
// the BY group: equal shares 1/(F G) over the F subjects and G groups of each RANDOM statement,
// or the weights of the entry's SUBJECT and GROUP value lists, used in turn by the rows that have
// random effects.
void SubGrpZL(const QrvContext* ctx, const ContrastEntry& e, std::vector<double>& rows);

}  // namespace qrv
