/*
 * Describes the procedure's statements as constant tables and answers questions about keyword
 * spellings. Small builder functions produce the option entries, arrays of these are attached to
 * statements and EFFECT kinds, and one constant object ties it all together for callers. Slots
 * (values) and bits (flags) are numbered separately, so one number can stand for a slot and a bit
 * in the same statement without a clash. The spelling comparison ignores case and is the basis of
 * the check for covariance types that REPEATED refuses. No state changes at run time.
 */
#include "shell/grammar.h"

#include <algorithm>
#include <cctype>

#include "platform/formats.h"
#include "shell/effect_parser.h"

namespace qrv {
namespace grammar {
namespace {

// The low end itself is accepted and there is no upper limit; the trailing 0 is only a filler,
// since hasHigh is false.
constexpr Bounds atLeast(double low) { return Bounds{true, low, false, 0}; }
constexpr Bounds between(double low, double high) { return Bounds{true, low, true, high}; }
// Sets openLow, so the limit itself is refused: with above(0), INSTEP=0 is out of range while any
// positive number passes.
constexpr Bounds above(double low) { return Bounds{true, low, false, 0, true}; }
// Half-open range. The NLOPTIONS SINGULAR= uses aboveUpTo(0, 1) and so takes 1 but not 0, whereas
// the QUORVEL statement's SINGULAR= uses between(0, 1) and takes both ends.
constexpr Bounds aboveUpTo(double low, double high) { return Bounds{true, low, true, high, true}; }

// The casts here and in the other builders are required: brace initialization does not allow an
// int parameter to narrow to int16_t implicitly.
constexpr Option flag(std::string_view s, int bit) { return Option{s, Kind::Flag, -1, static_cast<std::int16_t>(bit)}; }
// The initializer is positional, so it must follow the field order of Option. The integer argument
// concerns the main number; slot2 receives an optional second integer, and -1 means the option
// takes none. The bit is fixed at -1, so an option that needs both a slot and a bit has to be
// written out as an Option.
constexpr Option number(std::string_view s, int slot, Bounds b = {}, bool integer = false, int slot2 = -1) {
  return Option{s, Kind::Number, static_cast<std::int16_t>(slot), -1, static_cast<std::int16_t>(slot2), b, {},
                SpecialOption::None, {}, integer};
}
constexpr Option numberList(std::string_view s, int slot) {
  return Option{s, Kind::NumberList, static_cast<std::int16_t>(slot)};
}
constexpr Option choice(std::string_view s, int slot, std::span<const Choice> c) {
  return Option{s, Kind::Choice, static_cast<std::int16_t>(slot), -1, -1, {}, c};
}
// Leaves bounds empty and integer false. That is why MAXITER of NLOPTIONS, a special option with a
// lower limit and a whole-number rule, is written out as an Option instead of using this builder.
constexpr Option special(std::string_view s, SpecialOption sp, int slot = -1, int bit = -1, int slot2 = -1,
                         std::span<const Choice> c = {}, std::span<const Option> sub = {}) {
  return Option{s, Kind::Special, static_cast<std::int16_t>(slot), static_cast<std::int16_t>(bit),
                static_cast<std::int16_t>(slot2), {}, c, sp, sub};
}
constexpr Option effects(std::string_view s, int slot) { return Option{s, Kind::Effects, static_cast<std::int16_t>(slot)}; }
constexpr Option dataSet(std::string_view s, int slot) { return Option{s, Kind::DataSet, static_cast<std::int16_t>(slot)}; }
constexpr Option text(std::string_view s, int slot) { return Option{s, Kind::Text, static_cast<std::int16_t>(slot)}; }
constexpr Option variables(std::string_view s, int slot) { return Option{s, Kind::Variables, static_cast<std::int16_t>(slot)}; }

// ---- QUORVEL -------------------------------------------------------------------------------
constexpr Choice kOrder[] = {{"DATA", 1}, {"FORMATTED", 2}, {"FREQ", 3}, {"INTERNAL", 4}};
constexpr Choice kInfoCrit[] = {{"NONE", 1}, {"PQ", 2}, {"Q", 3}};
constexpr Choice kMethod[] = {{"REML", 1}, {"EMREML$", 3}};
constexpr Choice kBlupMethod[] = {{"DIRECT", 1}, {"IOC", 2}, {"IOD", 3}};
// These sub-options fill slots 42 to 46 of the QUORVEL statement's own block, so their numbers
// must stay clear of those in kProcOptions. NLOPTIONS has options of the same names with other
// slots, because it has a block of its own: FCONV is slot 43 here and slot 12 there.
constexpr Option kEmremlSub[] = {
    number("ABSFCONV", 45, atLeast(0)), number("FCONV", 43, atLeast(0)), number("ABSXCONV", 46, atLeast(0)),
    number("XCONV", 44, atLeast(0)), number("MAXITER", 42, atLeast(0), true)};
// Sub-options of BLUP, in slots 49 to 52, directly after slot 48 of BLUP itself. Slot 51 (ITPRINT)
// is unrelated to bit 51, which BLUP uses.
constexpr Option kBlupSub[] = {
    choice("METHOD", 49, kBlupMethod), number("MAXITER", 50, atLeast(0), true),
    number("ITPRINT", 51, atLeast(0), true), number("TOL|TOLERANCE", 52, atLeast(0))};
// NOCLPRINT without a value stores 0 in slot 9, and a typed number must be at least 1, so a stored
// 0 cannot be confused with a number the user gave. New slots or bits added here must also avoid
// those of kClassOptions, which share this block.
constexpr Option kProcOptions[] = {
    dataSet("DATA", 11),
    choice("ORDER", 22, kOrder),
    Option{"NOCLPRINT", Kind::OptionalNumber, 9, -1, -1, atLeast(1), {}, SpecialOption::None, {}, true},
    number("MAXCLPRINT", 10, atLeast(0), true),
    flag("NOITPRINT", 2), flag("ITDETAILS", 13), flag("NLPRINT", 33), flag("NOPRINT", 71), flag("NOINFO", 72),
    flag("LOGNOTE|UPDATE", 34), flag("RANKS|RANK$", 35), flag("NOFIT", 15), flag("NOPROFILE", 8),
    choice("IC|INFOCRIT", 41, kInfoCrit),
    special("METHOD", SpecialOption::EmremlMethod, 6, -1, -1, kMethod, kEmremlSub),
    flag("MMEQ", 73), flag("SIMPLE", 74), flag("SPARSITY$", 75), flag("HESSFIDI$", 49), flag("DUD$", 50),
    number("SINGULAR", 14, between(0, 1)), number("SINGRES", 20, between(0, 1)), number("SINGCHOL", 19, between(0, 1)),
    number("NAMELEN", 12, between(20, 200), true),
    special("BLUP", SpecialOption::Blup, 48, 51, -1, {}, kBlupSub),
};

// ---- CLASS -----------------------------------------------------------------------------------
constexpr Choice kRef[] = {{"FIRST", 1}, {"LAST", 2}};
// CLASS has no block of its own, so slots 13 and 56 and bit 32 lie in the QUORVEL statement's
// block and must remain unused in kProcOptions. REF stores negated codes in a list: REF=LAST adds
// -2 to slot 56.
constexpr Option kClassOptions[] = {
    // No formatted value is wider than the widest format.
    Option{"TRUNCATE", Kind::FlagNumber, 13, 32, -1, between(0, kMaxFormatWidth), {}, SpecialOption::None, {}, true},
    Option{"REF", Kind::ChoiceList, 56, -1, -1, {}, kRef},
};

// ---- MODEL -----------------------------------------------------------------------------------
constexpr Choice kDdfm[] = {{"RESIDUAL|RES", 2}, {"NONE", 3}};
// DF takes a list of numbers in slot 23, the highest slot of this statement, which is what makes
// the MODEL block 24 slots long.
constexpr Option kModelOptions[] = {
    flag("NOINT", 1), flag("SOLUTION|S$", 12), flag("CL", 11),
    number("ALPHA", 15, between(0, 1)), number("ZETA", 22, between(0, 1)),
    choice("DDFM", 13, kDdfm), numberList("DF|DDF", 23),
};

// ---- RANDOM and REPEATED ---------------------------------------------------------------------
constexpr Choice kCovTypes[] = {
    {"SIMPLE|VC", 1}, {"CS|COMPOUND$", 2}, {"UN|UNSTRUCTURED$", 3}, {"AR|AUTOREG$", 4},
    {"TOEP$|TOEPLITZ$", 6}, {"CSH", 17}, {"CHOL|CHOLESKY$|ROOT$", 27}, {"UC", 30}, {"UCH", 31}};
// The types a REPEATED statement takes: VC, UN, AR(1) and CHOL.
constexpr double kRepeatedTypeCodes[] = {1, 3, 4, 27};
// TYPE stores the code of the structure in slot 4 and the order in parentheses in slot 8:
// TYPE=AR(1) gives 4 and 1. CL sets bit 13 and ALPHA fills slot 5, so asking for limits and
// choosing their level are recorded independently.
constexpr Option kRandomOptions[] = {
    special("TYPE", SpecialOption::CovType, 4, -1, 8, kCovTypes),
    effects("SUBJECT|SUB$", 2), effects("GROUP|GRP$", 3),
    flag("SOLUTION|S$", 6), flag("CL", 13), flag("NOFULLZ", 16),
    number("ALPHA", 5, between(0, 1)),
};
// TYPE offers the full kCovTypes list, as in RANDOM, although only the codes in kRepeatedTypeCodes
// are taken; keywordRefused() reports the rest. R and its companions set their bit even without
// numbers: R alone sets bit 1, and R=1 2 also puts the two numbers in slot 5.
constexpr Option kRepeatedOptions[] = {
    special("TYPE", SpecialOption::CovType, 4, -1, 8, kCovTypes),
    effects("SUBJECT|SUB$", 2), effects("GROUP|GRP$", 3),
    Option{"R", Kind::FlagNumberList, 5, 1}, Option{"RC", Kind::FlagNumberList, 6, 2},
    Option{"RCI", Kind::FlagNumberList, 7, 3}, Option{"RCORR", Kind::FlagNumberList, 10, 4},
    Option{"RI", Kind::FlagNumberList, 9, 5},
};

// ---- PARMS -----------------------------------------------------------------------------------
constexpr Option kParmsOptions[] = {
    flag("NOITER", 2), flag("MIVQUE$", 3), flag("NOBOUND$", 4),
    Option{"PNUMDER$", Kind::FlagNumber, 7, 5, -1, atLeast(0)},
    dataSet("PARMSDATA|PDATA$", 3), flag("HOLDALL$", 7),
    special("EQCONS|HOLD", SpecialOption::Hold, 4, 6, 7),
    numberList("LOWERB", 5), numberList("UPPERB", 6),
};

// ---- TEST ------------------------------------------------------------------------------------
constexpr Option kTestOptions[] = {
    flag("E|EST$", 1), flag("E3|EIII", 2), flag("CHISQ", 3),
    number("DF", 2, atLeast(0)), number("HTYPE", 3, between(3, 3), true),
};

// ---- CONTRAST and ESTIMATE -------------------------------------------------------------------
constexpr Option kContrastOptions[] = {
    flag("E|EST$", 1), flag("CHISQ", 3),
    number("SINGULAR|EPSILON$", 6, between(0, 1)), number("DF", 15, atLeast(0)),
    special("SUBJECT|SUB$", SpecialOption::SubjectCoefs, 7, -1, 8),
    special("GROUP|GRP$", SpecialOption::GroupCoefs, 16, -1, 17),
};
// E, CHISQ's neighbours aside, SINGULAR, DF, SUBJECT and GROUP keep the slots and bits they have
// in CONTRAST. SINGULAR's slot 6 and the UPPERTAILED bit 6 are different places.
constexpr Option kEstimateOptions[] = {
    flag("E|EST$", 1), flag("CL", 4), flag("LOWERTAILED|LOWER", 5), flag("UPPERTAILED|UPPER", 6),
    number("SINGULAR|EPSILON$", 6, between(0, 1)), numberList("DIVISOR", 9), number("DF", 15, atLeast(0)),
    number("ALPHA", 21, between(0, 1)),
    special("SUBJECT|SUB$", SpecialOption::SubjectCoefs, 7, -1, 8),
    special("GROUP|GRP$", SpecialOption::GroupCoefs, 16, -1, 17),
};

// ---- LSMEANS ---------------------------------------------------------------------------------
constexpr Choice kDiffKinds[] = {{"ALL", 1}, {"CONTROL", 2}, {"CONTROLU", 3}, {"CONTROLL", 4}, {"ANOM", 5}};
// DF is written out because it fills slot 4 and also sets bit 13, which number() cannot express.
constexpr Option kLsmeansOptions[] = {
    flag("E|EST$", 1),
    special("DIFF|DIFFS|PDIFF", SpecialOption::LsmDiff, 7, 2, 9, kDiffKinds),
    flag("CL", 3), number("ALPHA", 5, between(0, 1)), number("SINGULAR|EPSILON$", 3, between(0, 1)),
    Option{"DF", Kind::Number, 4, 13, -1, atLeast(0)},
    flag("COV", 8), flag("CORR", 9), effects("SLICE", 19),
};

// ---- OUTPUT ----------------------------------------------------------------------------------
constexpr Option kOutputOptions[] = {
    number("ALPHA", 34, between(0, 1)), flag("NOVAR", 10), flag("NOMISS", 11), flag("ALLSTATS", 12),
    flag("NOUNIQUE", 13),
};

// ---- PERFORMANCE -----------------------------------------------------------------------------
constexpr Option kPerformOptions[] = {flag("DETAILS", 1), flag("THREADLEVELIZE", 2), flag("LEVELIZEONLY", 3)};

// ---- NLOPTIONS -------------------------------------------------------------------------------
constexpr Choice kTechniques[] = {
    {"NONE|NON$|NO$", 1}, {"TRUREG|TR$", 2}, {"NEWRAP|NRA$", 3}, {"NRRIDG|NRR$", 4},
    {"OLDRAP$|ONR$", 6}, {"LEVMAR|LM$|MARQUARDT$", 8}, {"DBLDOG|DD$", 9}, {"QUANEW|QN$", 10},
    {"HYQUAN|HQN$", 12}, {"CONGRA|CG$", 13}, {"NMSIMP|NMS$", 14}, {"NMSIM2$|NM2$", 15},
    {"QUADAS|QAS$", 16}, {"LICOMP|LCP$", 20}, {"VMCWD$", 21}};
// The stored code is what counts, not the position in the list: UPDATE=PB puts 11 in slot 42.
// Entries can be reordered, but a changed code changes what is stored.
constexpr Choice kUpdates[] = {{"DBFGS", 1}, {"DDFP", 2}, {"BFGS", 6}, {"DFP", 7},
                               {"PB", 11}, {"FR", 12}, {"PR", 13}, {"CD", 14}};
// Options with a second integer keep it in slots 70 to 79, at the top of the 80-slot block:
// MAXSTEP puts its number in slot 32 and the integer in slot 78. ABSCONV and LCDEACT have no
// bounds, so they accept negative numbers. DAMPSTEP and INHESSIAN may stand alone, which sets only
// their bit.
constexpr Option kNlOptions[] = {
    choice("TECHNIQUE|TECH$|OMETHOD$|OM$", 41, kTechniques),
    choice("UPDATE|UPD$", 42, kUpdates),
    number("VERSION|VS$", 43, between(1, 3), true),
    number("LINESEARCH|LIS$|SMETHOD$|SM$", 40, between(1, 8), true),
    number("INSTEP|SALPHA_$|RADIUS$", 25, above(0)),
    number("LSPRECISION|LSP$|SPRECISION$|SP$", 29, above(0)),
    number("MAXSTEP", 32, above(0), false, 78),
    Option{"DAMPSTEP|DS$", Kind::FlagNumber, 10, 1, -1, above(0)},
    number("INFSTEP$", 23, above(0)),
    Option{"MAXITER|MAXIT$", Kind::Special, 31, -1, 77, atLeast(0), {}, SpecialOption::MaxIter, {}, true},
    number("MAXFUNC|MAXFU$", 30, atLeast(0), true),
    number("MAXTIME", 33, atLeast(0)),
    number("MINITER|MINIT$", 34, atLeast(0), true),
    number("ABSCONV|ABSTOL$", 1),
    number("ABSFCONV|ABSFTOL$", 2, atLeast(0), false, 70),
    number("ABSGCONV|ABSGTOL$", 3, atLeast(0), false, 71),
    number("ABSXCONV|ABSXTOL$", 4, atLeast(0), false, 72),
    number("FCONV|FTOL$", 12, atLeast(0), false, 74),
    number("FCONV2|FTOL2$", 11, atLeast(0), false, 73),
    number("GCONV|GTOL$", 20, atLeast(0), false, 76),
    number("GCONV2|GTOL2$", 19, atLeast(0), false, 75),
    number("XCONV|XTOL$", 45, atLeast(0), false, 79),
    number("FSIZE", 17, atLeast(0)),
    number("XSIZE", 46, atLeast(0)),
    number("RESTART|REST$|NRESTART$|NREST$", 37, atLeast(1), true),
    Option{"INHESSIAN|INHESS$|HESLOAD$", Kind::FlagNumber, 24, 6, -1, above(0)},
    number("SINGULAR|SING$", 39, aboveUpTo(0, 1)),
    number("HESCAL|HS$", 22, between(0, 3), true),
    number("ASINGULAR|ASING$", 5, atLeast(0)),
    number("MSINGULAR|MSING$", 35, atLeast(0)),
    number("VSINGULAR|VSING$", 44, atLeast(0)),
    flag("DIAHES", 2),
    number("LCEPSILON|LCEPS$|LCE$", 27, atLeast(0)),
    number("LCDEACT|LCD$|DEACTOL$", 26),
    number("LCSINGULAR|LCSING$|LCS$|LDCTOL$", 28, atLeast(0)),
    number("COVFUZZ", 47, atLeast(0)),
    flag("NOPRINT|NOP$", 8), flag("PALL|ALL", 9), flag("PHISTORY|HISTORY|PHIS$", 10), flag("PLONG|LONG", 12),
    flag("PSHORT|SHORT|PSH$", 13), flag("PSUMMARY|SUMMARY_$|PSUM$", 14), flag("PHISTPARMS", 17),
    flag("NOMISS", 7),
    number("RANDOM", 36, atLeast(1), true),
    Option{"SOCKET", Kind::Name, 48},
};

// ---- EFFECT ----------------------------------------------------------------------------------
// DETAILS sets bit 4; only a LAG takes DETAILS(LEVELS), in bit 1 (the bit of a spline's
// NATURALCUBIC), so the second bit is given for LAG alone.
constexpr Option kMultimemberOptions[] = {
    variables("WEIGHT", 4), flag("NOEFFECT", 8), flag("STDIZE", 9),
    special("DETAILS", SpecialOption::Details, -1, 4), text("DELIMITER", 14)};
constexpr Option kCollectionOptions[] = {special("DETAILS", SpecialOption::Details, -1, 4), text("DELIMITER", 14)};
// LAG's own values take slots 22 to 25, so a slot added after DESIGNROLE needs a larger EFFECT
// block in kStatements.
constexpr Option kLagOptions[] = {
    number("NLAG", 22, atLeast(1), true), variables("WITHIN", 23), variables("PERIOD", 24),
    variables("DESIGNROLE", 25), special("DETAILS", SpecialOption::Details, -1, 4, 1), text("DELIMITER", 14)};
constexpr Choice kBasis[] = {{"BSPLINE", 1}, {"TPF", 2}};
// PERCENTILES and PERCENTILELIST share code 5, so the code alone does not tell which of the two
// words was typed.
constexpr Choice kKnotMethods[] = {{"EQUAL", 1}, {"MULTISCALE", 2}, {"LIST", 3}, {"RANGEFRACTIONS", 4},
                                   {"PERCENTILES", 5}, {"PERCENTILELIST", 5}, {"LISTWITHBOUNDARY", 6}};
constexpr Option kMultiscaleSub[] = {number("STARTLEVEL|STARTSCALE$", 11, atLeast(0), true),
                                     number("ENDSCALE|ENDLEVEL$", 12, between(0, 15), true)};
// Any polynomial basis of a higher degree (powers, truncated powers, B-splines) has columns whose
// dependence is below the rounding of a double: no design could keep them apart.
constexpr double kMaxBasisDegree = 64;
// Degree 0 is allowed here, while POLY starts at 1. The KNOTMETHOD sub-options for MULTISCALE fill
// slots 11 and 12, between BASIS in slot 10 and KNOTMETHOD in slot 13.
constexpr Option kSplineOptions[] = {
    number("DEGREE", 5, between(0, kMaxBasisDegree), true),
    special("BASIS", SpecialOption::Basis, 10, -1, -1, kBasis),
    special("KNOTMETHOD", SpecialOption::KnotMethod, 13, -1, -1, kKnotMethods, kMultiscaleSub),
    number("KNOTMIN", 6), number("KNOTMAX", 7),
    flag("NATURALCUBIC|NATURAL|RESTRICTED", 1), flag("SEPARATE", 2), flag("SPLIT", 3),
    special("DETAILS", SpecialOption::Details, -1, 4), flag("DATABOUNDARY", 7), text("DELIMITER", 14)};
// CENTERSCALE's code 3 is the sum of CENTER (1) and SCALE (2), and NONE is 0.
constexpr Choice kStandardize[] = {{"NONE", 0}, {"CENTER", 1}, {"SCALE", 2}, {"CENTERSCALE", 3}};
constexpr Choice kMomentMethods[] = {{"MOMENTS", 1}, {"WMOMENTS", 2}, {"RANGE", 3}};
constexpr Option kStandardizeSub[] = {choice("METHOD", 20, kMomentMethods)};
// METHOD inside STANDARDIZE fills slot 20, while NOSEPARATE sets bit 20. MDEGREE has a lower limit
// only; the cap kMaxBasisDegree applies to DEGREE.
constexpr Option kPolyOptions[] = {
    number("DEGREE", 15, between(1, kMaxBasisDegree), true), number("MDEGREE|MONOMIALDEGREE", 21, atLeast(1), true),
    flag("NOSEPARATE", 20),
    special("STANDARDIZE", SpecialOption::Standardize, 16, 21, 17, kStandardize, kStandardizeSub),
    special("LABELSTYLE", SpecialOption::LabelStyle, 18, 23, 19),
    special("DETAILS", SpecialOption::Details, -1, 4), text("DELIMITER", 14)};
// All kinds write into the same 26-slot EFFECT block. DELIMITER (slot 14) and DETAILS (bit 4) are
// common to them; the other slots belong to one kind each, such as 15 to 21 for POLY, so a new
// option must not reuse a slot of another kind.
constexpr EffectKind kEffectKinds[] = {
    {"MULTIMEMBER|MM", 1, kMultimemberOptions}, {"COLLECTION|VARIABLES$|VARS$", 2, kCollectionOptions},
    {"SPLINE|SPL", 3, kSplineOptions}, {"POLY|POLYNOMIAL", 4, kPolyOptions}, {"LAG", 5, kLagOptions}};

// Effect-list modes: (needEffectStmt, chainMode, intercept allowed, single effects).
constexpr EffectListMode kModelMode{0, 0, false, false};
constexpr EffectListMode kRandomMode{0, 0, true, false};
constexpr EffectListMode kRepeatedMode{1, 0, true, false};
constexpr EffectListMode kTestMode{0, 1, true, false};
constexpr EffectListMode kLsmeansMode{1, 1, false, false};
// This mode and kSubjectMode belong to effect lists inside options, not to a statement, so they
// appear in kGrammar but in no entry of kStatements.
constexpr EffectListMode kSliceMode{1, 0, true, false};
constexpr EffectListMode kSubjectMode{0, 0, true, false};
constexpr EffectListMode kContrastFixedMode{0, 1, true, true};
// Differs from kContrastFixedMode only in its chain mode. The CONTRAST and ESTIMATE entries name
// the fixed mode; this one is reached through Grammar::contrastRandom.
constexpr EffectListMode kContrastRandomMode{0, kChainRandomPart, true, true};

// A block must be longer than the highest slot its options use: QUORVEL has 57 because REF of
// CLASS sits in slot 56, and NLOPTIONS has 80 because of slot 79. The statements with size 0 put
// their variables in slots 0, 2, 3 and 4 of the QUORVEL block. The last number of QUORVEL and
// OUTPUT is the data set slot handled when the statement ends.
constexpr Statement kStatements[] = {
    {"QUORVEL", 57, Shape::Options, kProcOptions, -1, {}, 11},
    {"BY", 0, Shape::By, {}, 0},
    {"CLASS", 0, Shape::Class, kClassOptions, 2},
    {"ID", 0, Shape::Variables, {}, 3},
    {"WEIGHT|WEIGHTS$", 0, Shape::Variables, {}, 4},
    {"MODEL", 24, Shape::Model, kModelOptions, 5, kModelMode},
    {"RANDOM", 14, Shape::Effects, kRandomOptions, 1, kRandomMode},
    {"REPEATED", 11, Shape::Effects, kRepeatedOptions, 1, kRepeatedMode},
    {"PARMS", 8, Shape::Parms, kParmsOptions, 1},
    {"NLOPTIONS", 80, Shape::Options, kNlOptions},
    {"CONTRAST", 27, Shape::Contrast, kContrastOptions, 1, kContrastFixedMode},
    {"ESTIMATE", 27, Shape::Estimate, kEstimateOptions, 1, kContrastFixedMode},
    {"LSMEANS|LSMEAN$", 24, Shape::Effects, kLsmeansOptions, 1, kLsmeansMode},
    {"TEST", 4, Shape::Effects, kTestOptions, 1, kTestMode},
    {"OUTPUT", 35, Shape::Output, kOutputOptions, -1, {}, 33},
    {"PERFORMANCE", 4, Shape::Options, kPerformOptions},
    {"EFFECT", 26, Shape::Effect, {}, 1},  // slots 0 .. 25 (DESIGNROLE= is slot 25)
};

// Keywords of the table that no option of this grammar spells, and the words the shapes use.
constexpr std::string_view kOtherKeywords =
    "CHAR|CLASSES$|REFERENCE|ROWSTD|DESCENDING|NOTSORTED|INTERCEPT|INT$|TO|BY|ALT|OUT|DATA|"
    "BLUP|NOBLUP|PRED|PREDICTED|P|STD|STDERR|RESID|RESIDUAL|LCL|UCL|STUDENT|PEARSON|VAR|VARIANCE|"
    "NUMERIC|CHARACTER|_ALL_|_NUMERIC_|_CHARACTER_|_CHAR_|LEVELS|ALL|NOINT|NOPOWERS|"
    "PREFIX|EXPONENT|EXPAND|INCLUDENAME|PRODUCTSYMBOL|NONE|REF|FIRST|LAST|MULTISCALE";

// Positional, so the order must follow struct Grammar. The data set slots 11, 48 and 3 repeat
// those of DATA, BLUP and PARMSDATA, and 33 repeats OUTPUT's default slot; change both places
// together. A first code of 2 marks an output data set, which also permits a default. DATA permits
// one through its second code, 1, while PARMSDATA (1, 0) does not.
constexpr Grammar kGrammar{
    kStatements,
    kEffectKinds,
    kOtherKeywords,
    DataSetCodes{11, {1, 1, 2, 2, 3, 0, 0, 0, 1}},
    DataSetCodes{48, {2, 0, 2, 2, 4, 0, 0, 0, 1}},
    DataSetCodes{33, {2, 0, 2, 2, 4, 0, 0, 0, 1}},
    DataSetCodes{3, {1, 0, 2, 2, 3, 0, 4, 0, 1}},
    kModelMode, kRandomMode, kRepeatedMode, kTestMode, kLsmeansMode, kSliceMode, kSubjectMode,
    kContrastFixedMode, kContrastRandomMode};

}  // namespace

// The reference stays valid for the whole run: the object and the arrays its spans point to are
// constants with static storage.
const Grammar& quorvelGrammar() { return kGrammar; }

// Looks for a covariance type that matches the keyword and whose code is absent from
// kRepeatedTypeCodes. For REPEATED, TOEP has code 6 and gives true; VC has code 1 and gives false.
bool keywordRefused(std::string_view statement, std::string_view keyword) {
  if (!matches("REPEATED", statement)) return false;
  // Exact comparison of the double codes is sound because they are small whole numbers taken from
  // literals.
  for (const Choice& c : kCovTypes)
    if (std::find(std::begin(kRepeatedTypeCodes), std::end(kRepeatedTypeCodes), c.code) == std::end(kRepeatedTypeCodes) &&
        matches(c.spellings, keyword))
      return true;
  // Reached both for types that REPEATED takes and for words that are no covariance type at all,
  // such as SUBJECT.
  return false;
}

// Compares whole words, without accepting abbreviations: against "SUBJECT|SUB$", sub matches and
// SUBJ does not. The argument order matters, since only the first argument is split at the bars
// and stripped of its "$".
bool matches(std::string_view spellings, std::string_view word) {
  bool found = false;
  forEachSpelling(spellings, [&](std::string_view s) {
    // Shortens only the local view, not the table text. The emptiness test must come first,
    // because back() on an empty view is undefined.
    if (!s.empty() && s.back() == '$') s.remove_suffix(1);
    // forEachSpelling() cannot be stopped early, so after a hit the remaining spellings are
    // skipped here; otherwise a later mismatch would overwrite found. The length test also keeps
    // std::equal, which gets no end for the word, from reading past it.
    if (found || s.size() != word.size()) return;
    found = std::equal(s.begin(), s.end(), word.begin(), [](char a, char b) {
      // The casts matter because toupper is undefined for negative values other than EOF, which a
      // plain char can hold for non-ASCII text.
      return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
    });
  });
  return found;
}

}  // namespace grammar

}  // namespace qrv
