// The statement pass and the statement routines: after the whole step is parsed, each routine
// finds its statements, checks their options and writes them into the procedure context or into a
// request record. They run in a fixed order (see QrvParse); a failure ends the step through xexit.
#pragma once

#include <cstdint>

#include "shell/context.h"

namespace qrv {

struct StmtNode;
struct EffectRec;
struct OutputName;  // a name record of an OUTPUT statistic (shell/requests.h)

// ----- the statement pass -----
// Parses the step's statements and runs every statement routine.
int QrvParse(QrvContext* ctx);
// The statement callbacks of the parser: keep the effect-list parser in step with the statements.
int QrvBeforeRoutine();
int QrvAfterRoutine();

// ----- procedure, MODEL, NLOPTIONS and PERFORMANCE statements -----
int ParseProc(QrvContext* ctx);
int ParseModel(QrvContext* ctx);
int ParseNLOptions(QrvContext* ctx);
int ParsePerform(QrvContext* ctx);
// Merges the numbers of `node`'s slot k into the count-prefixed list *list (count first, then
// 0-based positions in ascending order); no numbers add position 0. A number below 1 or not a
// whole number is refused (message, step code 3000).
int QrvSortList(StmtNode* node, int k, std::int32_t** list);

// ----- RANDOM, REPEATED, PARMS and TEST statements -----
int ParseRandom(QrvContext* ctx);
int ParseRepeated(QrvContext* ctx);
int ParseParms(QrvContext* ctx);
int ParseTest(QrvContext* ctx);

// ----- CONTRAST, ESTIMATE and LSMEANS statements -----
int ParseContrast(QrvContext* ctx);
int ParseEstimate(QrvContext* ctx);
int ParseLSMeans(QrvContext* ctx);

// ----- OUTPUT statement and the post-parse set-up -----
int ParseOutput(QrvContext* ctx);
// The nodes of OUTPUT statistic type t (1 to 8).
int CheckOutputType(QrvContext* ctx, int t, StmtNode* node);
// Appends one statistic node (form 1 conditional, 0 marginal); `user` nonzero counts it as the
// statement's, zero as added by the procedure.
int AddToOutputList(QrvContext* ctx, int t, int form, int ordinal, OutputName* name, int user);
// Warns (856/689 with `warnSwitch` set, 856/690 without) when `name` is a variable of the input
// data set; returns the look-up result otherwise.
int WarnNameCollision(QrvContext* ctx, const char* name, int length, int warnSwitch);
// Constructed-effect references of an effect record's CLASS list: counted, or moved (move 1) to
// its `parts` list. Returns 1 when move is 0 and some exist, else 0.
int CheckEft(EffectRec* effect, int move);
// 1 when some effect of the effect list in `node`'s slot k refers to constructed effects.
int CheckEftList(StmtNode* node, int k);
int PostParseInit(QrvContext* ctx);

}  // namespace qrv
