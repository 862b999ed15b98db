// EFFECT statements into constructed-effect records: a counting pass, then a filling pass.
#include "levelize/effect_statements.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "effects/poly.h"
#include "effects/spline.h"
#include "effects/statement_options.h"
#include "platform/messages.h"
#include "platform/parser.h"
#include "platform/supervisor.h"
#include "runtime/memory_budget.h"
#include "runtime/pool.h"
#include "shell/parse_driver.h"

namespace qrv {
namespace {

using namespace eftopt;

// Values of the kind slot that fill() switches on. Kind 0, which readStatement() uses when the
// slot is not given, and other values outside 1 to 5 take the default branch: one record holding
// just the common fields.
enum : std::int32_t { kMultimember = 1, kCollection = 2, kSpline = 3, kPoly = 4, kLag = 5 };

template <class T>
T* stepArray(std::int64_t n) {
  // At least one element is requested, so a count of 0, such as nLag with no qualifying LAG
  // statement, still asks for a real array.
  return poolArray<T>(stepPool(), static_cast<std::size_t>(std::max<std::int64_t>(n, 1)));
}

// Copies a name into step storage, for names built in a local string that dies before the record
// does. The extra byte is for the terminating null; it is not written here, so the code counts on
// the pool array coming zeroed.
char* stepText(std::string_view text) {
  char* out = stepArray<char>(static_cast<std::int64_t>(text.size()) + 1);
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  return out;
}

// Callers dereference the result without a null test, counting on xexit(1012) not to come back.
VarDescriptor* descriptor(DataSet* ds, std::int32_t number) {
  VarDescriptor* v = nullptr;
  if (xvname(ds, number, &v) != 0 || !v) xexit(1012);
  return v;
}

// One EFFECT statement as both passes read it.
struct Statement {
  StmtNode* node;
  std::string_view name;
  std::int32_t kind;
  std::int32_t* vars;
  int nVars;
};

Statement readStatement(StmtNode* node) {
  Statement s{node, {}, 0, nullptr, 0};
  const char* text = nullptr;
  int length = 0;
  if (node->slot(kSlotName) && zgetnmr(node->slot(kSlotName), 0, &text, &length) == 0)
    s.name = std::string_view(text, static_cast<std::size_t>(length));
  s.vars = stmt::list<std::int32_t>(node, kSlotVariables, &s.nVars);
  // A variable listed again is used once; the list keeps its order.
  int kept = 0;
  // Compacts the list in place: 5, 3, 5, 7 becomes 5, 3, 7 with kept = 3. The front part, up to
  // kept, is both the result and the set searched for duplicates.
  for (int i = 0; i < s.nVars; ++i)
    if (std::find(s.vars, s.vars + kept, s.vars[i]) == s.vars + kept) s.vars[kept++] = s.vars[i];
  // The shortened count goes back into the parse node because the spline and polynomial option
  // parsers are handed the node as well as nVars, and the two must agree.
  if (s.vars) node->options[kSlotVariables].value.list.count = kept;
  s.nVars = kept;
  s.kind = static_cast<std::int32_t>(number(node, kSlotKind, 0));
  return s;
}

// Reads each EFFECT statement once, in program order; both passes then work on this vector, so
// they see the same deduplicated lists. The blank in the seven compared characters keeps out
// longer statement names that merely begin with EFFECT.
std::vector<Statement> effectStatements() {
  std::vector<Statement> out;
  const ParseArea* area = currentParseArea();
  for (StmtNode* n = area ? area->firstStmt : nullptr; n; n = n->next)
    if (std::memcmp(n->stmtName, "EFFECT ", 7) == 0) out.push_back(readStatement(n));
  return out;
}

// Continuous positions of a kind whose variables must be numeric: a variable that is not is
// refused by name before the design changes.
bool continuousMembers(LevContext* d, DataSet* ds, const Statement& s, int n, const std::int32_t* numbers,
                       std::int32_t* positions) {
  // The scan below runs when the variables could not be added. It names each non-numeric one
  // instead of stopping at the first, and the return code is raised even if none is found. After
  // false, positions must not be used.
  if (zlevAddContVars(ds, d, n, numbers, positions) == 0) return true;
  for (int i = 0; i < n; ++i) {
    const VarDescriptor* v = descriptor(ds, numbers[i]);
    if (v->type != kNumericVar) {
      xpmlog(174, 98, v->nameView(), s.name);
      xvtypnote(ds, numbers[i]);
    }
  }
  raiseDesignRc(d, 1012);
  return false;
}

// The CLASS position of a LAG statement's PERIOD= or WITHIN= variable; one the CLASS statement
// does not list is appended, with reference coding.
std::int32_t classPosition(LevContext* d, DataSet* ds, std::int32_t number) {
  std::int32_t pos = zlevPosOnClassList(d, number);
  if (pos >= 0) return pos;
  zlevAddToClassList(ds, d, 1, &number);
  xffile(ds, 'F', &number, 1);
  // The variable was just appended, so it is the last entry. Coding and order options the CLASS
  // statement would have supplied are taken from the design-wide defaults instead.
  pos = d->nClass - 1;
  ClassVarRec& c = d->classVars[pos];
  c.orderLetter = 'U';
  c.classOption = d->classOption;
  c.refIndex = d->refDefault;
  c.descending = d->descending;
  c.namePrefixLen = c.labelPrefixLen = -1;
  c.paramCode = 2;
  return pos;
}

// Records one spline statement makes: per variable (and scale) one, or one per column under SPLIT.
std::int64_t splineRecords(const EftSplineRec& s, int nVars) {
  // Without SPLIT, 2 variables over scales 0 to 2 make 3 x 2 = 6 records. With SPLIT, the column
  // counts of the scales are added up first, then multiplied by nVars. A negative column count
  // adds nothing, matching the loop in spline(), which then makes no record.
  std::int64_t perVariable = 0;
  for (int scale = s.startScale; scale <= s.endScale; ++scale)
    perVariable += s.split ? std::max(splineColumnsPerScale(s, scale), 0) : 1;
  return perVariable * nVars;
}

// Holds the growing record array and the index r_ of the next free record. The per-kind methods
// write from r_ onward and return how many records they made; fill() alone advances r_, so a
// statement that fails is never counted.
class Filler {
 public:
  Filler(LevContext* d, DataSet* ds, std::int64_t capacity) : d_(d), ds_(ds), capacity_(std::max<std::int64_t>(capacity, 1)) {
    d_->efts = stepArray<EftRec>(capacity_);
  }

  // The records of one statement from index r on; returns the count, or -1 after a failure
  // (the parser's own code in `rc`).
  int fill(const Statement& s, int& rc);
  std::int32_t made() const { return r_; }
  bool needMoments = false, needWMoments = false;

 private:
  // A reference returned here dies when a later call grows the array, since the old block is
  // freed. Fetch the record again after any call that may reach a higher index.
  EftRec& record(std::int64_t i) {
    // The counting pass may count more records than a statement makes, never fewer; should a
    // statement make more, the array grows rather than overflow.
    if (i >= capacity_) {
      // Doubling is not enough when the index is far ahead: with capacity 4 and i = 9 the new size
      // is max(8, 10) = 10. The added records must start zeroed, as the filling code sets only the
      // fields it needs.
      const std::int64_t grown = std::max(capacity_ * 2, i + 1);
      EftRec* more = stepArray<EftRec>(grown);
      std::memcpy(more, d_->efts, sizeof(EftRec) * static_cast<std::size_t>(capacity_));
      vmfree_handler(stepPool(), d_->efts, -1, 4);
      d_->efts = more;
      capacity_ = grown;
    }
    return d_->efts[i];
  }
  int multimember(const Statement& s);
  int collection(const Statement& s);
  int spline(const Statement& s, int& rc);
  int poly(const Statement& s);
  int lag(const Statement& s);

  LevContext* d_;
  DataSet* ds_;
  std::int64_t capacity_;
  std::int32_t r_ = 0;
};

// Members must all be on the CLASS list and weights must be numeric. Everything is checked before
// the member lists are stored and the CLASS variables are flagged, so a refused statement leaves
// no mmMember mark.
int Filler::multimember(const Statement& s) {
  EftRec& x = record(r_);
  x.noEffect = s.node->bit(kBitNoEffect);
  x.stdize = s.node->bit(kBitStdize);
  x.name = s.name.data();
  x.nameLen = static_cast<std::int32_t>(s.name.size());
  int nWeights = 0;
  std::int32_t* weights = stmt::list<std::int32_t>(s.node, kSlotWeight, &nWeights);
  // Either no weights or one per distinct member: three members with two weights are refused.
  // Weight i belongs to member i, so the order of both lists matters.
  if (nWeights != 0 && nWeights != s.nVars) {
    xpmlog(174, 23, s.name);
    raiseDesignRc(d_, 1012);
    return -1;
  }
  std::vector<std::int32_t> classPos(static_cast<std::size_t>(s.nVars));
  bool bad = false;
  // The loop goes on after a bad member so that one run reports every variable missing from the
  // CLASS list.
  for (int i = 0; i < s.nVars; ++i) {
    classPos[static_cast<std::size_t>(i)] = zlevPosOnClassList(d_, s.vars[i]);
    if (classPos[static_cast<std::size_t>(i)] < 0) {
      xpmlog(174, 24, descriptor(ds_, s.vars[i])->nameView(), s.name);
      bad = true;
    }
  }
  if (bad) {
    raiseDesignRc(d_, 1012);
    return -1;
  }
  std::int32_t* contPos = nWeights > 0 ? stepArray<std::int32_t>(nWeights) : nullptr;
  if (nWeights > 0 && !continuousMembers(d_, ds_, s, nWeights, weights, contPos)) return -1;
  EftRec& y = record(r_);
  y.nClass = s.nVars;
  y.classPos = stepArray<std::int32_t>(s.nVars);
  std::copy(classPos.begin(), classPos.end(), y.classPos);
  for (std::int32_t p : classPos) d_->classVars[p].mmMember = 1;
  y.nCont = nWeights;
  y.contPos = contPos;
  y.levelMaps = stepArray<std::int32_t*>(s.nVars);
  return 1;
}

// Sorts the variables into two lists by whether the CLASS list has them, each keeping statement
// order: A x B y with A and B in CLASS gives A, B and x, y. A variable outside CLASS must be
// numeric, and all offenders are reported before the design is touched.
int Filler::collection(const Statement& s) {
  std::vector<std::int32_t> classPos, contNumbers;
  for (int i = 0; i < s.nVars; ++i) {
    const std::int32_t p = zlevPosOnClassList(d_, s.vars[i]);
    if (p >= 0) classPos.push_back(p);
    else contNumbers.push_back(s.vars[i]);
  }
  bool bad = false;
  for (std::int32_t number : contNumbers) {
    const VarDescriptor* v = descriptor(ds_, number);
    if (v->type != kNumericVar) {
      xpmlog(174, 25, v->nameView(), s.name);
      xvtypnote(ds_, number);
      bad = true;
    }
  }
  if (bad) {
    raiseDesignRc(d_, 1012);
    return -1;
  }
  const int nCont = static_cast<int>(contNumbers.size());
  std::int32_t* contPos = nCont > 0 ? stepArray<std::int32_t>(nCont) : nullptr;
  if (nCont > 0) zlevAddContVars(ds_, d_, nCont, contNumbers.data(), contPos);
  EftRec& x = record(r_);
  x.name = s.name.data();
  x.nameLen = static_cast<std::int32_t>(s.name.size());
  x.nClass = static_cast<std::int32_t>(classPos.size());
  x.classPos = stepArray<std::int32_t>(x.nClass);
  std::copy(classPos.begin(), classPos.end(), x.classPos);
  x.nCont = nCont;
  x.contPos = contPos;
  return 1;
}

int Filler::spline(const Statement& s, int& rc) {
  std::int32_t* contPos = stepArray<std::int32_t>(s.nVars);
  if (!continuousMembers(d_, ds_, s, s.nVars, s.vars, contPos)) return -1;
  auto* spline = poolRecord<EftSplineRec>(stepPool());
  // The full option parse; its code travels through rc to the caller of
  // zlevProcessEffectStatements(). A failure before this point leaves rc at the 1 set by fill().
  rc = zlevParseSpline(d_, spline, s.nVars, s.node, s.name.data(), static_cast<int>(s.name.size()));
  if (rc != 0) return -1;
  const std::int32_t first = r_;
  {
    EftRec& x = record(first);
    x.nCont = s.nVars;
    x.contPos = contPos;
    x.spline = spline;
    x.nVars = s.nVars;
  }
  // Joined form: one record covers all variables and scales and carries the plain statement name.
  if (!spline->separate || d_->flags.joinConstructed) {
    EftRec& x = record(first);
    x.name = s.name.data();
    x.nameLen = static_cast<std::int32_t>(s.name.size());
    return 1;
  }

  const int nScales = spline->endScale - spline->startScale + 1;
  const auto count = static_cast<std::int32_t>(splineRecords(*spline, s.nVars));
  const bool multiscale = spline->knotMethod == kKnotMultiscale;
  std::int32_t next = first;
  for (int v = 0; v < s.nVars; ++v) {
    const std::string_view var = descriptor(ds_, s.vars[v])->nameView();
    for (int scale = spline->startScale; scale <= spline->endScale; ++scale) {
      const int columns = spline->split ? splineColumnsPerScale(*spline, scale) : 1;
      // Columns of one variable and scale form a group; groupFirst is the index of the group's
      // first record, while nSiblings counts the records of the whole statement.
      const std::int32_t groupFirst = next;
      for (int c = 1; c <= columns; ++c, ++next) {
        EftRec& x = record(next);
        x.kind = kSpline;
        x.nCont = 1;
        x.separated = 1;
        x.nSiblings = count;
        x.groupFirst = groupFirst;
        // Each suffix appears only when it is needed to tell records apart. Statement spl with
        // variables x1 and x2, several scales and SPLIT yields names such as spl_x1_S2:3; with one
        // variable, one scale and no split it stays spl.
        std::string name(s.name);
        if (s.nVars >= 2) name += "_" + std::string(var);
        if (nScales >= 2) name += "_S" + std::to_string(scale);
        if (spline->split && columns >= 2) name += ":" + std::to_string(c);
        x.name = stepText(name);
        x.nameLen = static_cast<std::int32_t>(name.size());
        EftSplineRec* own = spline;
        // The first record keeps the parsed spline itself. The others get a shallow copy with
        // knotCounts and knots of their own, one entry each for their single variable; remaining
        // pointers, such as knotList, are still shared with the first.
        if (next != first) {
          x.contPos = record(first).contPos + v;
          own = poolRecord<EftSplineRec>(stepPool());
          *own = *spline;
          own->knotCounts = stepArray<std::int32_t>(1);
          own->knots = stepArray<double*>(1);
          x.spline = own;
          if (c > 1) x.sharesValues = 1;
        }
        // Each record needs its own scale cell. Later copies inherit the first record's pointer,
        // so writing through it without a new allocation would change the scale of the first
        // record too.
        if (multiscale) {
          own->scale = stepArray<std::int32_t>(1);
          *own->scale = scale;
        }
      }
    }
  }
  return next - first;
}

// Makes one record for the whole polynomial or one per term. In both forms all records use one
// poly record and one values array.
int Filler::poly(const Statement& s) {
  for (int i = 0; i < s.nVars; ++i) {
    if (zlevPosOnClassList(d_, s.vars[i]) >= 0) {
      xpmlog(174, 69, s.name);
      raiseDesignRc(d_, 1012);
      return -1;
    }
  }
  std::int32_t* contPos = stepArray<std::int32_t>(s.nVars);
  if (!continuousMembers(d_, ds_, s, s.nVars, s.vars, contPos)) return -1;
  auto* poly = poolRecord<EftPolyRec>(stepPool());
  zlevParsePoly(d_, poly, s.nVars, contPos, s.node, s.name.data(), static_cast<int>(s.name.size()));
  double* values = stepArray<double>(poly->nTerms);
  // The method counts only when a standardization mode is set. The flags gather over all
  // statements, and the sums are set up once after the last one.
  if (poly->standardize != kStdNone) {
    needMoments |= poly->method == kStdMoments;
    needWMoments |= poly->method == kStdWMoments;
  }
  const int nameLen = static_cast<int>(s.name.size());
  if (poly->noSeparate || d_->flags.joinConstructed) {
    EftRec& x = record(r_);
    x.nCont = s.nVars;
    x.contPos = contPos;
    x.poly = poly;
    x.nVars = s.nVars;
    x.values = values;
    x.nColumns = x.nValues = poly->nTerms;
    zlevPolyLabel(d_, &x, s.name.data(), nameLen);
    return 1;
  }
  for (int t = 0; t < poly->nTerms; ++t) {
    EftRec& x = record(r_ + t);
    x.kind = kPoly;
    x.separated = 1;
    x.groupFirst = r_;
    x.nSiblings = poly->nTerms;
    x.nVars = s.nVars;
    x.nCont = polyTermDegree(poly, t);
    // The list lies inside the term tables of the shared poly record, with one entry per power, so
    // x*x*y has three entries. The cast drops const only to fit the field; writing through it
    // would alter the term itself.
    x.contPos = const_cast<std::int32_t*>(polyTermVars(poly, t));
    x.poly = poly;
    x.nColumns = x.nValues = 1;
    // Term t sees just its own slot of the common array. sharesValues marks the records whose
    // pointer leads into storage that starts at the first term's record.
    x.values = values + t;
    x.stmtFirst = t == 0;
    x.sharesValues = t > 0;
    zlevPolyLabel(d_, &x, s.name.data(), nameLen);
  }
  return poly->nTerms;
}

int Filler::lag(const Statement& s) {
  auto* lag = poolRecord<EftLagRec>(stepPool());
  {
    EftRec& x = record(r_);
    x.name = s.name.data();
    x.nameLen = static_cast<std::int32_t>(s.name.size());
    x.lag = lag;
  }
  lag->nLag = static_cast<std::int32_t>(number(s.node, kSlotNLag, 1));
  int nWithin = 0, nPeriod = 0, nRole = 0;
  std::int32_t* within = stmt::list<std::int32_t>(s.node, kSlotWithin, &nWithin);
  std::int32_t* period = stmt::list<std::int32_t>(s.node, kSlotPeriod, &nPeriod);
  std::int32_t* role = stmt::list<std::int32_t>(s.node, kSlotDesignRole, &nRole);
  lag->nWithin = nWithin;
  if (nPeriod == 0) {
    xpmlog(174, 76, s.name);
    raiseDesignRc(d_, 1012);
    return -1;
  }
  if (nWithin == 0) {
    xpmlog(174, 75, s.name);
    raiseDesignRc(d_, 1012);
    return -1;
  }
  // PERIOD= and WITHIN= variables may be appended to the CLASS list here. The lagged variable, the
  // first one of the statement, is looked up afterwards and never appended; if absent it is
  // refused.
  lag->periodVar = classPosition(d_, ds_, period[0]);
  lag->within = stepArray<std::int32_t>(nWithin);
  for (int i = 0; i < nWithin; ++i) lag->within[i] = classPosition(d_, ds_, within[i]);
  // The array was sized in the first pass with this same condition. Change both together, or the
  // list can overrun.
  if (nWithin > 1 || nRole > 0) d_->lagDesigns[d_->nLagDesigns++] = lag;
  const std::int32_t lagged = zlevPosOnClassList(d_, s.vars[0]);
  if (lagged < 0) {
    xpmlog(174, 74, descriptor(ds_, s.vars[0])->nameView(), s.name);
    raiseDesignRc(d_, 1012);
    return -1;
  }
  // Position 0 is a valid continuous variable, so -1 stands for no design role.
  lag->roleVar = -1;
  if (nRole > 0) {
    if (!continuousMembers(d_, ds_, s, 1, role, &lag->roleVar)) return -1;
    lag->roleZeroDesign = poolRecord<LagDesignTable>(stepPool());
  }
  lag->detailsLevels = s.node->bit(kBitLevels);
  lag->lagVar = lagged;
  EftRec& x = record(r_);
  x.nClass = 1;
  x.classPos = stepArray<std::int32_t>(1);
  x.classPos[0] = lagged;
  return 1;
}

// Sets the common fields of the first record, lets the method for the kind add the rest, then
// completes delimiter and labels and moves r_ past the new records. On failure r_ stays put and rc
// is nonzero.
int Filler::fill(const Statement& s, int& rc) {
  rc = 1;
  {
    EftRec& x = record(r_);
    x.kind = s.kind;
    x.stmtFirst = 1;
    x.nStmtRecords = 0;
    x.details = s.node->bit(kBitDetails);
  }
  int count = -1;
  switch (s.kind) {
    case kMultimember: count = multimember(s); break;
    case kCollection: count = collection(s); break;
    case kSpline: count = spline(s, rc); break;
    case kPoly: count = poly(s); break;
    case kLag: count = lag(s); break;
    default: count = 1; break;
  }
  if (count < 0) return -1;
  if (count == 0) {
    record(r_) = EftRec{};  // nothing made: the next statement starts from a clean record
    return 0;
  }

  EftRec& x = record(r_);
  x.delimiter = ' ';
  if (x.details && given(s.node, kSlotDelimiter)) {
    const OptionSlot* slot = s.node->slot(kSlotDelimiter);
    // The length is one less than the stored count. Count 2 gives the single delimiter character;
    // count 1 is reported and keeps the blank; count 4 is reported too, but its first character is
    // used.
    const int length = std::max(slot->value.list.count - 1, 0);
    const std::string_view recordName(x.name ? x.name : "", static_cast<std::size_t>(x.nameLen));
    if (length == 0) xpmlog(174, 65, recordName);
    else x.delimiter = static_cast<const char*>(slot->items)[0];
    if (length > 1) xpmlog(174, 64, recordName);
  }
  x.nStmtRecords = count;
  // With several records the names differ, so the label is a separate copy of the statement name
  // that all of them share. A polynomial gets one even for a single record, because poly() does
  // not assign the statement name as the record name.
  const bool ownLabel = count >= 2 || s.kind == kPoly;
  x.label = ownLabel ? stepText(s.name) : x.name;
  x.labelLen = ownLabel ? static_cast<std::int32_t>(s.name.size()) : x.nameLen;
  for (int k = 1; k < count; ++k) {
    EftRec& y = record(r_ + k);
    y.label = x.label;
    y.labelLen = x.labelLen;
  }
  r_ += count;
  return count;
}

// Lists the continuous positions used by any constructed effect, ascending and without repeats, by
// marking them first. Call it after the last record is made: nCont must be final and every contPos
// filled. The sums themselves are indexed by position, hence nCont long.
EftMomentSums* momentSums(LevContext* d) {
  auto* m = poolRecord<EftMomentSums>(stepPool());
  std::vector<char> used(static_cast<std::size_t>(std::max(d->nCont, 1)), 0);
  for (int k = 0; k < d->nEft; ++k)
    for (int j = 0; j < d->efts[k].nCont; ++j) used[static_cast<std::size_t>(d->efts[k].contPos[j])] = 1;
  m->sums = stepArray<double>(d->nCont);
  m->squares = stepArray<double>(d->nCont);
  m->used = stepArray<std::int32_t>(d->nCont);
  for (int v = 0; v < d->nCont; ++v)
    if (used[static_cast<std::size_t>(v)]) m->used[m->nUsed++] = v;
  return m;
}

// What one constructed column costs at least while the design is built (its knot or term, its
// name, its records): a lower bound, so nothing that could be held is refused.
constexpr double kBytesPerConstructedColumn = 64.0;
// Design columns are counted in 32 bits.
constexpr double kMostDesignColumns = 2147483647.0;

// Columns of a spline statement from its raw options, before any count is narrowed to 32 bits:
// EQUAL(n) and PERCENTILES(n) take any n, and the knots are made per variable.
double splineColumns(const Statement& s) {
  // EQUAL(5) with degree 3 and 2 variables gives (5 + 3 + 1) x 2 = 18 columns. Working in double
  // keeps a huge knot count from wrapping before it is tested.
  const double degree = number(s.node, kSlotSplineDegree, 3);
  const auto method = static_cast<int>(number(s.node, kSlotKnotMethod, kKnotEqual));
  double knots = 3;
  if (method == kKnotEqual) knots = number(s.node, kSlotKnotCount, 3);
  else if (method == kKnotPercentiles && kSlotKnotCount < s.node->nOptions &&
           s.node->options[kSlotKnotCount].present == kPercentileCount)
    knots = s.node->options[kSlotKnotCount].value.number;
  else if (method == kKnotMultiscale) knots = 65536;  // at most 2^15 knots on each of 16 scales
  else knots = 0;                                     // lists are as long as the program text
  return (knots + degree + 1) * s.nVars;
}

// Terms of a polynomial of the given degree in n variables: C(n + degree, degree) - 1, in double
// so that no count wraps.
double polyTerms(int n, double degree) {
  // For n = 2 and degree 2, c goes 1, 3, 6 and the result is 5: x, y, x*x, x*y, y*y. The constant
  // term is the one taken off.
  double c = 1;
  for (double k = 1; k <= degree; ++k) c = c * (n + k) / k;
  return c - 1;
}

// Refuses a statement whose columns could never be held, before anything of it is allocated.
bool constructedColumnsFit(LevContext* d, const Statement& s, double columns, double bytesPerColumn) {
  const double bytes = columns * bytesPerColumn;
  double budget = 0;
  if (columns <= kMostDesignColumns && !overMemoryBudget(bytes, &budget)) return true;
  // When the column limit already fails, the memory test is skipped and budget is still 0, so it
  // is fetched here for the message. The cap at 9e18 keeps the conversion to 64 bits in range.
  if (budget <= 0) budget = memoryBudgetBytes();
  xpmlog(174, 5600, s.name, static_cast<std::int64_t>(std::min(columns, 9e18)), byteText(bytes), byteText(budget));
  raiseDesignRc(d, 1012);
  return false;
}

}  // namespace

int zlevProcessEffectStatements(LevContext* d, DataSet* ds, EftStmtRange** eftStmts) {
  std::vector<Statement> stmts = effectStatements();
  // Without EFFECT statements the step counts as done, and *eftStmts and nEftStmts stay as the
  // caller left them.
  if (stmts.empty()) {
    d->eftDone = 1;
    return 0;
  }

  // Pass 1: how many records each statement makes at most.
  std::int64_t total = 0;
  int nLag = 0;
  for (Statement& s : stmts) {
    if (s.nVars == 0) {
      xpmlog(174, 67, s.name);
      raiseDesignRc(d, 3000);
      return 1;
    }
    std::int64_t count = 1;
    if (s.kind == kSpline) {
      // The size test comes first because it works on the raw option values; the parsers that
      // follow narrow counts and allocate.
      if (!constructedColumnsFit(d, s, splineColumns(s), kBytesPerConstructedColumn)) return 1;
      // The scratch record serves only to learn the scales and the separate and split choices
      // needed for counting; the second pass parses again into a pool record.
      EftSplineRec scratch{};
      const int rc = zlevPartialParseSpline(d, &scratch, s.nVars, s.node, s.name.data(), static_cast<int>(s.name.size()));
      if (rc == kSplineFailed) xpmlog(174, 73, s.name);
      else if (rc == kSplineBadScales) xpmlog(174, 81, scratch.startScale, scratch.endScale, s.name);
      if (rc != 0) {
        raiseDesignRc(d, 1012);
        return 1;
      }
      if (scratch.separate && !d->flags.joinConstructed) count = splineRecords(scratch, s.nVars);
    } else if (s.kind == kPoly) {
      // The term tables hold every term's variables, one 32-bit entry per power.
      const double degree = number(s.node, kSlotPolyDegree, 1);
      if (!constructedColumnsFit(d, s, polyTerms(s.nVars, degree), kBytesPerConstructedColumn + 4 * degree)) return 1;
      // An upper bound: poly() makes a single record when the parsed options ask for no
      // separation.
      if (!d->flags.joinConstructed) count = zlevPolyNefts(s.node, s.nVars);
    } else if (s.kind == kLag) {
      int nWithin = 0, nRole = 0;
      stmt::list<std::int32_t>(s.node, kSlotWithin, &nWithin);
      stmt::list<std::int32_t>(s.node, kSlotDesignRole, &nRole);
      if (nWithin > 1 || nRole > 0) ++nLag;
    }
    total += count;
  }

  // Pass 2: the records.
  *eftStmts = stepArray<EftStmtRange>(static_cast<std::int64_t>(stmts.size()));
  d->nEftStmts = static_cast<std::int32_t>(stmts.size());
  d->lagDesigns = stepArray<EftLagRec*>(nLag);
  d->nLagDesigns = 0;
  Filler filler(d, ds, total);
  for (std::size_t k = 0; k < stmts.size(); ++k) {
    const std::int32_t first = filler.made();
    int rc = 1;
    const int count = filler.fill(stmts[k], rc);
    // nEft is updated before the failure test, so after an early return it covers exactly the
    // statements completed so far. eftDone then stays unset by this call.
    d->nEft = filler.made();
    if (count < 0) return rc;
    (*eftStmts)[k] = EftStmtRange{first, count};
  }
  d->nEft = filler.made();
  if (filler.needMoments) d->momentsAcc = momentSums(d);
  if (filler.needWMoments) d->wMomentsAcc = momentSums(d);
  d->eftDone = 1;
  return 0;
}

}  // namespace qrv
