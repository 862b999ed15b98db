/*
 * Chooses the display format of a table column from constant rule tables. findTemplate turns a
 * table name into its template, and templateFormat then tries the column's kind, the template's
 * own rules, the common rules and last a default for the kind. Everything lives in constexpr
 * arrays, so the template pointers handed out stay valid for the whole run and nothing needs
 * setting up.
 */
#include "host/output/templates.h"

#include <array>
#include <span>

namespace qrv::host {

namespace {

// A rule matches a column by its name or its template column; a pattern ending in '*' is a prefix.
struct ColumnRule {
  std::string_view pattern;
  ColumnFormat format;
};

constexpr ColumnFormat kEstimate{ColumnFormat::kFixed, 10, 4};
constexpr ColumnFormat kStatistic{ColumnFormat::kFixed, 8, 2};
constexpr ColumnFormat kPValue{ColumnFormat::kPValue, 6, 4};
constexpr ColumnFormat kCount{ColumnFormat::kBest, 8, 0};
constexpr ColumnFormat kValue{ColumnFormat::kBest, 12, 0};
constexpr ColumnFormat kCoefficient{ColumnFormat::kBest, 8, 0};
constexpr ColumnFormat kAlpha{ColumnFormat::kBest, 8, 0};  // 0.025 and 0.0487 as they are

// Shared by every template: the statistics columns of the result tables.
constexpr std::array kCommonRules{
    ColumnRule{"Estimate", kEstimate},  ColumnRule{"StdErr", kEstimate},   ColumnRule{"StdErrPred", kEstimate},
    ColumnRule{"Lower", kEstimate},     ColumnRule{"Upper", kEstimate},    ColumnRule{"tValue", kStatistic},
    ColumnRule{"FValue", kStatistic},
    ColumnRule{"ZValue", kStatistic},   ColumnRule{"ChiSq", kStatistic},   ColumnRule{"Alpha", kAlpha},
    ColumnRule{"Prob*", kPValue},       ColumnRule{"DF", kCount},          ColumnRule{"NumDF", kCount},
    ColumnRule{"DenDF", kCount},        ColumnRule{"Levels", kCount},      ColumnRule{"NObs*", kCount},
};

// Narrows the Row columns to 8 characters; without this rule a double column such as Row1 would
// fall through to the default of 12.
constexpr std::array kCoefRules{ColumnRule{"Row*", kCoefficient}};
// For double columns this equals the default. It matters for integer columns, which would
// otherwise get Best with 8.
constexpr std::array kMatrixRules{ColumnRule{"Col*", kValue}, ColumnRule{"Row*", kValue}};

}  // namespace

// Defined outside the unnamed namespace because the header declares it; callers hold just a
// pointer to it. Empty rules leave the choice to the common rules and the defaults.
struct TableTemplate {
  std::string_view name;
  std::span<const ColumnRule> rules;
};

namespace {

// Searched from the top, so a name should appear once. An entry with empty rules still counts: it
// makes findTemplate return a template instead of null.
constexpr TableTemplate kTemplates[] = {
    {"Stat.Quorvel.ClassLevels", {}},       {"Stat.Quorvel.CholR", kMatrixRules},
    {"Stat.Quorvel.Coef", kCoefRules},       {"Stat.Quorvel.Contrasts", {}},
    {"Stat.Quorvel.ConvergenceStatus", {}},  {"Stat.Quorvel.CovParms", {}},
    {"Stat.Quorvel.Diffs", {}},              {"Stat.Quorvel.Dimensions", {}},
    {"Stat.Quorvel.Estimates", {}},          {"Stat.Quorvel.FitStatistics", {}},
    {"Stat.Quorvel.InvCholR", kMatrixRules}, {"Stat.Quorvel.InvR", kMatrixRules},
    {"Stat.Quorvel.IterHistory", {}},        {"Stat.Quorvel.LSMeans", {}},
    {"Stat.Quorvel.MMEq", kMatrixRules},     {"Stat.Quorvel.MMEqSparsity", {}},
    {"Stat.Quorvel.ModelInfo", {}},          {"Stat.Quorvel.NObs", {}},
    {"Stat.Quorvel.OptInfo", {}},            {"Stat.Quorvel.OverallANOVA", {}},
    {"Stat.Quorvel.ParameterEstimates", {}}, {"Stat.Quorvel.ParmSearch", {}},
    {"Stat.Quorvel.R", kMatrixRules},        {"Stat.Quorvel.RCorr", kMatrixRules},
    {"Stat.Quorvel.Ranks", {}},              {"Stat.Quorvel.SimpleStatistics", {}},
    {"Stat.Quorvel.Slices", {}},             {"Stat.Quorvel.SolutionR", {}},
    {"Stat.Quorvel.Tests1", {}},             {"Stat.Quorvel.Tests2", {}},
    {"Stat.Quorvel.Tests3", {}},             {"Stat.Quorvel.Timing", {}},
    {"Stat.KVTSELECT.BSplineDetails", {}},   {"Stat.KVTSELECT.LagDesign", {}},
    {"Stat.KVTSELECT.LagDesignLevels", {}},  {"Stat.KVTSELECT.LagInfo", {}},
    {"Stat.KVTSELECT.LevelInfo", {}},        {"Stat.KVTSELECT.PolynomialDetails", {}},
    {"Stat.KVTSELECT.PolynomialScaling", {}}, {"Stat.KVTSELECT.SplineKnots", {}},
    {"Stat.KVTSELECT.TPFSplineDetails", {}}, {"Stat.KVT.Factoid", {}},
    {"Stat.KVT.SimResults", {}},             {"Stat.KVT.SubsetSim", {}},
    {"Stat.KVT.Subsets", {}},                
                    
          
            
};

// The comparison is case-sensitive. "Prob*" takes "ProbF" and also plain "Prob", while "DF" does
// not take "NumDF".
bool matches(std::string_view pattern, std::string_view text) {
  if (!pattern.empty() && pattern.back() == '*') return text.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == text;
}

// All rules are tried on the column's own name before any is tried on its template column, so the
// name wins when both would match. Among overlapping patterns the earlier rule wins. The result
// points into the rule array.
const ColumnFormat* findRule(std::span<const ColumnRule> rules, const TableColumn& column) {
  for (const auto& r : rules)
    if (matches(r.pattern, column.name)) return &r.format;
  if (!column.templateColumn.empty())
    for (const auto& r : rules)
      if (matches(r.pattern, column.templateColumn)) return &r.format;
  return nullptr;
}

}  // namespace

const TableTemplate* findTemplate(std::string_view name) {
  for (const auto& t : kTemplates)
    if (t.name == name) return &t;
  return nullptr;
}

// The kind is tested first, so a character column named "Estimate" still gets the character
// format. With the Stat.Quorvel.Coef template, a double column "Row3" gets Best 8 from the
// template, "StdErr" gets fixed 10.4 from the common rules, and a name and template column that
// match no rule give Best 12.
ColumnFormat templateFormat(const TableTemplate* tmpl, const TableColumn& column) {
  if (column.kind == ValueKind::kCharacter || column.kind == ValueKind::kMixed) return {ColumnFormat::kChar, 0, 0};
  const ColumnFormat* f = tmpl ? findRule(tmpl->rules, column) : nullptr;
  if (!f) f = findRule(kCommonRules, column);
  if (f) return *f;
  if (column.kind == ValueKind::kDouble) return kValue;
  // Both integer kinds end here.
  return kCount;
}

}  // namespace qrv::host
