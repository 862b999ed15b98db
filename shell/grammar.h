// The procedure's statement grammar as data: statements, their option blocks, every keyword with
// its further spellings, the slot or bit each option fills, its value kind and bounds, and the
// statement shapes. tools/grammar_tables generates the parse tables of the control block from it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/parse_tables.h"
#include "platform/parser.h"

namespace qrv {

namespace grammar {

// How an option's value is written.
enum class Kind : std::uint8_t {
  Flag,            // KEYWORD                         bit
  Number,          // KEYWORD=number                  slot (number), optional second integer into slot2
  OptionalNumber,  // KEYWORD[=number]                slot (0 without a value)
  FlagNumber,      // KEYWORD[=number]                bit, and the number into slot when given
  FlagNumberList,  // KEYWORD[=numbers]               bit, and the numbers into slot when given
  NumberList,      // KEYWORD=numbers                 slot (number list)
  Choice,          // KEYWORD=CHOICE                  slot := code (several CHOICEs: the last counts)
  ChoiceList,      // KEYWORD=CHOICE ...              slot list of -code (variant codes)
  DataSet,         // KEYWORD=data set                slot
  Effects,         // KEYWORD=effect | (effects)      slot (effect list through the effect parser)
  Text,            // KEYWORD='text'                  slot (quoted text)
  Name,            // KEYWORD=name                    slot (name list)
  Variables,       // KEYWORD=variables               slot (variable list)
  Special,         // the statement's own syntax (see SpecialOption)
};

enum class SpecialOption : std::uint8_t {
  None,
  EmremlMethod,    // METHOD=REML | EMREML[(sub-options)]
  Blup,            // BLUP[(sub-options)]=data set
  CovType,         // TYPE=name[(n)] with the order into slot 8
  LsmDiff,         // DIFF[=kind[(values) ...]]
  Hold,            // EQCONS|HOLD[=ALL | numbers]
  SubjectCoefs,    // SUBJECT numbers (CONTRAST/ESTIMATE), a row each occurrence
  GroupCoefs,      // GROUP numbers
  MaxIter,         // MAXITER=n | MISSING [n]
  Standardize,     // POLY STANDARDIZE[=kind ...][(PREFIX=... METHOD=...)]
  LabelStyle,      // POLY LABELSTYLE=(EXPONENT[='t'] EXPAND INCLUDENAME PRODUCTSYMBOL=NONE|'t')
  KnotMethod,      // SPLINE KNOTMETHOD=kind[(...)]
  Basis,           // SPLINE BASIS=BSPLINE | TPF[(NOINT NOPOWERS)]
  Details,         // DETAILS[(LEVELS)]
};

// Spellings are written "FIRST|OTHER$|...": the first is the keyword's own, "$" marks a further
// spelling as the keyword table stores it (the "$" is not typed).
struct Choice {
  std::string_view spellings;
  double code;
};

struct Bounds {
  bool hasLow = false;
  double low = 0;
  bool hasHigh = false;
  double high = 0;
  bool openLow = false;  // the low end itself is refused
};

struct Option {
  std::string_view spellings;
  Kind kind;
  std::int16_t slot = -1;
  std::int16_t bit = -1;
  std::int16_t slot2 = -1;  // optional second integer ([n]) or the order of TYPE=
  Bounds bounds{};
  std::span<const Choice> choices{};
  SpecialOption special = SpecialOption::None;
  std::span<const Option> subOptions{};  // parenthesized sub-options
  bool integer = false;                  // the value must be a whole number
};

// The positional syntax of a statement, before its options.
enum class Shape : std::uint8_t {
  Options,      // options only (QUORVEL, NLOPTIONS, PERFORMANCE)
  By,           // [DESCENDING] variable ... [NOTSORTED]
  Class,        // variables [(REF=...)] ... [/ options]
  Variables,    // variables (ID, WEIGHT)
  Model,        // responses = effects [/ options]
  Effects,      // effects [/ options] (RANDOM, REPEATED, TEST, LSMEANS)
  Parms,        // values and (values) groups [/ options]
  Contrast,     // 'label' effect numbers ... [| ...] [, ...] [/ options]
  Estimate,     // 'label' effect numbers ... [(DIVISOR=n)] [, 'label' ...] [/ options]
  Output,       // [OUT=data set] statistic[(BLUP|NOBLUP)][=name] ... [/ options]
  Effect,       // name = kind(variables [/ options])
};

// Effect-list actions for one kind of effect list: action 8's and action 7's arguments.
struct EffectListMode {
  std::int16_t needEffectStmt;
  std::int16_t chainMode;
  bool interceptAllowed;
  bool singleEffects;  // CONTRAST/ESTIMATE: single effects ended by action 4
};

// Data-set slot codes of the statement routines 17 and 18.
struct DataSetCodes {
  std::int16_t slot;
  std::int16_t codes[9];
  bool output() const { return codes[0] == 2; }
  bool defaultAllowed() const { return codes[1] == 1 || codes[0] == 2; }
};

struct Statement {
  std::string_view spellings;
  std::int16_t blockSize;  // 0: writes into the procedure statement's block
  Shape shape;
  std::span<const Option> options;
  std::int16_t effectSlot = -1;  // slot of the statement's own effect list or variables
  EffectListMode effectMode{0, 0, false, false};
  std::int16_t defaultDataSetSlot = -1;  // routine 18 at statement end
};

// EFFECT statement kinds and their option tables.
struct EffectKind {
  std::string_view spellings;
  std::int16_t code;  // 1 MULTIMEMBER, 2 COLLECTION, 3 SPLINE, 4 POLY, 5 LAG
  std::span<const Option> options;
};

struct Grammar {
  std::span<const Statement> statements;
  std::span<const EffectKind> effectKinds;
  std::string_view otherKeywords;  // keywords that no option spells, "A|B|..."
  DataSetCodes procData, procBlup, outputOut, parmsData;
  EffectListMode modelEffects, randomEffects, repeatedEffects, testEffects, lsmeansEffects,
      sliceEffects, subjectEffects, contrastFixed, contrastRandom;
};

const Grammar& quorvelGrammar();

// Calls f(spelling) for each spelling of "A|B$|C".
template <class F>
void forEachSpelling(std::string_view spellings, F&& f) {
  while (!spellings.empty()) {
    auto bar = spellings.find('|');
    f(spellings.substr(0, bar));
    if (bar == std::string_view::npos) break;
    spellings.remove_prefix(bar + 1);
  }
}

// True when the typed word (any case) is one of the spellings.
bool matches(std::string_view spellings, std::string_view word);

// True when `statement` reads the keyword but refuses it once parsed (the covariance types that a
// REPEATED statement does not take): a syntax error there does not offer it.
bool keywordRefused(std::string_view statement, std::string_view keyword);

}  // namespace grammar

// Builds the control block for one parse (task pool; failure ends the step with 1016).
ParseControlBlock* quorvelg();

// Terminal texts in code order (1-based codes: index 0 is ENDJB).
std::span<const std::string_view> terminalTexts();
// Terminal code of a keyword text as stored in the table (with "$"), 0 when absent.
int terminalCode(std::string_view text);

}  // namespace qrv
