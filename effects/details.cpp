/*
 * Prints the tables that describe constructed effects: levels, knots and basis columns, polynomial
 * scaling and lag designs. The entry point at the end walks the design's effect records, opens an
 * output group for each statement that asked for details, and picks the printers by the record's
 * kind. The printers mostly stream rows through a small table class: they bind the addresses of
 * local variables as column cells, bind a template, then change the variables and emit a row.
 * Cells must therefore stay at the same address until the table is finished. Output calls go
 * through helpers that pass negative statuses to zydlexit.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "effects/constructed.h"
#include "effects/spline.h"
#include "platform/messages.h"
#include "platform/output.h"
#include "runtime/missing_value.h"
#include "shell/table_output.h"

namespace qrv {

namespace {

constexpr int kDetailCatalog = 848;
// Column labels of the spline tables (catalog 848).
enum SplineLabel {
  kLabelKnotNumber = 5100,
  kLabelScale = 5101,
  kLabelScaleKnotNumber = 5102,
  kLabelBoundary = 5103,
  kLabelVariable = 5104,
  kLabelColumn = 5105,
  kLabelScaleColumn = 5106,
  kLabelSupportingKnots = 5107,
  kLabelStartKnot = 5108,
  kLabelEndKnot = 5109,
  kLabelPower = 5110,
  kLabelNewScale = 5111,
};

// Copies the argument list because wobmth takes a mutable array; an empty list is passed as a null
// pointer. A negative status goes to zydlexit, and other statuses are returned to the caller.
std::int32_t call(YdlObject* obj, std::int32_t method, std::initializer_list<MethodArg> args) {
  std::vector<MethodArg> a(args);
  const std::int32_t status = wobmth(obj, nullptr, method, static_cast<std::int32_t>(a.size()), a.empty() ? nullptr : a.data());
  return status < 0 ? zydlexit(status) : status;
}

std::int32_t call(YdlObject* obj, std::int32_t method, std::int32_t argc, MethodArg* args) {
  const std::int32_t status = wobmth(obj, nullptr, method, argc, args);
  return status < 0 ? zydlexit(status) : status;
}

// Objects are ended through the destroy operation of their class record, not through wobmth. A
// class without such an operation is handled as an unknown method.
void end(YdlObject* obj) {
  const YdlDirectOp& op = obj->cls->destroy;
  const std::int32_t status = op.descriptor && op.descriptor->fn ? op.descriptor->fn(obj, op.data, kYdlEndCode, 0, nullptr) : kYdlUnknownMethod;
  if (status < 0) zydlexit(status);
}

TextHandle text(std::string_view s) { return ydltxt(s.data(), static_cast<std::int32_t>(s.size())); }

// A catalog-848 message with the statement name as its insert, as a text object.
TextHandle named(int number, std::string_view name) {
  std::array<char, 512> buffer{};
  const int length = xpmstr(buffer, kDetailCatalog, number, name);
  // A negative length becomes 0, an empty text, because -1 is what this code passes along with
  // null-terminated strings.
  return ydltxt(buffer.data(), std::max(length, 0));
}

// The new object comes back through the address given as kKeyCreated, so `table` must not be read
// before the call has returned.
YdlObject* create(YdlObject* manager, const char* kind, const char* name, TextHandle label, TextHandle second) {
  YdlObject* table = nullptr;
  call(manager, kYdlCreate,
       {argCounted(kKeyFamily, "ydl"), argCounted(kKeyKind, kind), argObjectSlot(kKeyCreated, &table), argInt(kKeyParent, -1),
        argText(kKeyName, ydltxt(name, -1)), argText(kKeyLabel, label), argText(kKeySecondText, second)});
  return table;
}

// One streaming data table: columns bound to the caller's cells, dynamics, then rows.
class DetailTable {
 public:
  // The table is created at once. Columns have to be added before bind, rows emitted after it, and
  // finish called last; the label is kept because bind shows it again as the header.
  DetailTable(YdlObject* manager, const char* name, TextHandle label, TextHandle second)
      : manager_(manager), table_(create(manager, "data", name, label, second)), label_(label) {}

  // A column; `label`, when given, is the catalog-848 message of its label.
  void column(std::initializer_list<MethodArg> args, int label = 0) {
    std::vector<MethodArg> a(args);
    // The label goes last in the argument list, and a label of 0 means that the column gets none
    // from the catalog.
    if (label) a.push_back(argText(kKeyLabel, ydlmsg(kDetailCatalog, label)));
    call(table_, kYdlAddColumn, static_cast<std::int32_t>(a.size()), a.data());
  }
  void integer(const char* name, std::int32_t* cell, int label = 0) {
    column({argInt(kKeyDataType, kColInt32), argCell(kKeyCell, cell), argText(kKeyName, ydltxt(name, -1))}, label);
  }
  void number(const char* name, double* cell) {
    column({argInt(kKeyDataType, kColDouble), argCell(kKeyCell, cell), argText(kKeyName, ydltxt(name, -1))});
  }
  void characters(const char* name, char* cell, std::int32_t length, int label = 0) {
    column({argInt(kKeyDataType, kColChar), argCell(kKeyCell, cell), argInt(kKeyLength, length),
            argText(kKeyName, ydltxt(name, -1))},
           label);
  }
  void control(char* cell, int label = 0) {
    column({argInt(kKeyDataType, kColChar1), argCell(kKeyCell, cell), argText(kKeyName, ydltxt("Control", -1))}, label);
  }
  void text(const char* name, TextHandle* cell, int label = 0) {
    column({argInt(kKeyDataType, kColText), argCell(kKeyCell, cell), argText(kKeyName, ydltxt(name, -1))}, label);
  }
  // A cell named, labelled and formatted like the data-set variable; with `ownName` a double cell
  // in the variable's format under the column's own name and label.
  void likeVariable(const char* name, const OutputVariable& var, void* cell, const char* templateColumn, bool ownName = false) {
    // The own-name case comes first because its cell is a double whatever the type of the
    // variable. Otherwise that type decides whether the cell is a double or characters of the
    // variable's length.
    if (ownName)
      column({argInt(kKeyDataType, kColDouble), argCell(kKeyCell, cell), argText(kKeyName, ydltxt(name, -1)),
              argText(kKeyLabel, ydltxt(name, -1)), argVariable(kKeyVariable, &var),
              argText(kKeyTemplate, ydltxt(templateColumn, -1))});
    else if (var.numeric)
      column({argInt(kKeyDataType, kColDouble), argCell(kKeyCell, cell), argText(kKeyName, ydltxt(name, -1)),
              argVariable(kKeyVariable, &var), argText(kKeyTemplate, ydltxt(templateColumn, -1))});
    else
      column({argInt(kKeyDataType, kColChar), argCell(kKeyCell, cell), argText(kKeyName, ydltxt(name, -1)),
              argVariable(kKeyVariable, &var), argInt(kKeyLength, var.length),
              argText(kKeyTemplate, ydltxt(templateColumn, -1))});
  }
  void dynamic(const char* name, MethodArg value) {
    call(table_, kYdlSetDynamics, {argText(kKeyDynamicName, ydltxt(name, -1)), value});
  }
  // Ends the columns and binds the table with its "Header".
  void bind(const char* templateName) {
    // Ending the columns closes the column list, so no column may be added afterwards. The bind
    // call then fills output_, which finish needs.
    call(table_, kYdlEndColumns, {});
    dynamic("Header", argText(kKeyDynamicValue, label_));
    call(manager_, kYdlBindTemplate,
         {argObjectSlot(kKeyObject, &output_), argObject(kKeyObject, table_), argText(kKeyTemplate, ydltxt(templateName, -1))});
  }
  void emit() { call(table_, kYdlEmitRow, {}); }
  YdlObject* tableObject() const { return table_; }
  void finish() {
    // The table is closed before the output object built on it is finished.
    call(table_, kYdlClose, {});
    call(manager_, kYdlFinishOutput, {argObject(kKeyObject, output_)});
  }

 private:
  YdlObject* manager_;
  YdlObject* table_;
  // Null until bind has run.
  YdlObject* output_ = nullptr;
  TextHandle label_;
};

// The levels of a multimember or collection effect: their count and their names joined by the
// delimiter, cut after 253 characters with the delimiter and "...".
void levelInfo(YdlObject* manager, const EftRec& x) {
  const bool mm = x.kind == 1;
  DetailTable t(manager, mm ? "MMLevelInfo" : "CollectionLevelInfo", named(mm ? 906 : 908, eftStatementName(x)),
                ydlmsg(kDetailCatalog, 907));
  std::string values;
  const char delimiter = x.delimiter ? x.delimiter : ' ';
  for (int c = 0; c < x.nColumns && x.levelNames; ++c) {
    const std::string name(x.levelNames[c] ? x.levelNames[c] : "", static_cast<std::size_t>(x.levelNameLens ? x.levelNameLens[c] : 0));
    if (c == 0) {
      values = name;
      // A first name longer than 253 characters is dropped whole, and the later names are then
      // appended to an empty text.
      if (values.size() > 253) values.clear();
    } else if (values.size() + 1 + name.size() < 253) {
      values += delimiter + name;
    } else {
      values += delimiter;
      values += "...";
      break;
    }
  }
  std::int32_t levels = x.nColumns;
  t.integer("Levels", &levels);
  const auto a = static_cast<std::int32_t>(values.size());
  // The column is bound to the string's buffer, so the text must be complete by now. An empty text
  // gets no column at all.
  if (a > 0) t.characters("Values", values.data(), a);
  // The width given to the template is capped at 50, even when the text is longer.
  t.dynamic("WD", argInt(kKeyDynamicValue, std::min(a, 50)));
  t.bind("Stat.KVTSELECT.LevelInfo");
  t.emit();
  t.finish();
}

void factoidRow(YdlObject* factoid, int number, MethodArg value) {
  call(factoid, kYdlFactoidRow, {argText(kKeyLabel, ydlmsg(kDetailCatalog, number)), value});
}

void polynomialDetails(YdlObject* manager, const EftRec& x) {
  const EftPolyRec* p = x.poly;
  const TextHandle label = named(950, eftStatementName(x));
  YdlObject* f = create(manager, "factoid", "PolynomialDetails", label, ydlmsg(kDetailCatalog, 963));
  factoidRow(f, 951, argInt(kKeyDynamicValue, p->nVars));
  factoidRow(f, 952, argInt(kKeyDynamicValue, p->degree));
  // The second degree gets a row only when it differs from the first.
  if (p->mDegree != p->degree) factoidRow(f, 953, argInt(kKeyDynamicValue, p->mDegree));
  factoidRow(f, 954, argInt(kKeyDynamicValue, p->nTerms));
  if (p->standardize != kStdNone) {
    const int method = p->method == kStdMoments ? 956 : p->method == kStdWMoments ? 957 : 958;
    factoidRow(f, 955, argText(kKeyDynamicValue, ydlmsg(kDetailCatalog, method)));
    // The message number is computed from the standardization code, so the messages after 959 have
    // to follow the order of those codes.
    factoidRow(f, 959, argText(kKeyDynamicValue, ydlmsg(kDetailCatalog, 959 + p->standardize)));
  }
  end(f);
}

void lagInfo(YdlObject* manager, const LevContext* d, const EftRec& x) {
  const EftLagRec* lag = x.lag;
  // A variable without a descriptor shows an empty name.
  auto name = [&](const VarDescriptor* v) { return v ? text(v->nameView()) : ydltxt("", 0); };
  YdlObject* f = create(manager, "factoid", "LagInfo", named(980, eftStatementName(x)), ydlmsg(kDetailCatalog, 981));
  factoidRow(f, 982, argInt(kKeyDynamicValue, lag->nLag));
  factoidRow(f, 983, argText(kKeyDynamicValue, name(d->classVars[lag->periodVar].var)));
  factoidRow(f, 984, argText(kKeyDynamicValue, name(d->classVars[lag->lagVar].var)));
  if (lag->roleVar >= 0) factoidRow(f, 985, argText(kKeyDynamicValue, name(d->contVars[lag->roleVar].var)));
  // A single WITHIN variable gets an unnumbered label; several get labels numbered from 1, and
  // none gives no row.
  if (lag->nWithin == 1) {
    factoidRow(f, 986, argText(kKeyDynamicValue, name(d->classVars[lag->within[0]].var)));
  } else {
    for (int i = 0; i < lag->nWithin; ++i)
      call(f, kYdlFactoidRow, {argText(kKeyLabel, ydlmsgs(kDetailCatalog, 987, i + 1)),
                               argText(kKeyDynamicValue, name(d->classVars[lag->within[i]].var))});
  }
  end(f);
}

// A catalog-848 message with two inserts, as a text object.
TextHandle named2(int number, std::string_view first, std::string_view second) {
  std::array<char, 512> buffer{};
  const int length = xpmstr(buffer, kDetailCatalog, number, first, second);
  return ydltxt(buffer.data(), std::max(length, 0));
}

std::string stripped(const char* text, std::int32_t width) {
  std::string s(text ? text : "", text ? static_cast<std::size_t>(std::max(width, 0)) : 0);
  // For a text of blanks alone the search returns npos, and adding 1 wraps it to 0, so the whole
  // text is erased.
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

std::string_view variableName(const VarDescriptor* v) { return v ? v->nameView() : std::string_view(); }

// Where the knots of one variable at one scale are: the records of a statement are consecutive,
// variable by variable, each variable's scales in order, and under SPLIT one record per column.
struct SplineKnotSource {
  const EftRec* first;
  const EftRec* records;  // the design's records, from the statement's first

  // The record and knot list of variable v at scale s.
  std::pair<const EftRec*, int> at(int v, int s) const {
    const EftSplineRec& sp = *first->spline;
    // A statement with a single record keeps one knot list per variable in it, so the list index
    // is v. With several records, each one is read through its list 0.
    if (first->nStmtRecords < 2) return {first, v};
    const int nVars = std::max(first->nVars, 1);
    std::int64_t offset = static_cast<std::int64_t>(v) * (first->nStmtRecords / nVars);
    // Six unsplit records for 2 variables are 3 per variable, so with startScale 0, variable 1 at
    // scale 2 is record 3 + 2 = 5. Under SPLIT a scale advances by its number of columns instead
    // of 1.
    for (int scale = sp.startScale; scale < s; ++scale) offset += sp.split ? std::max(splineColumnsPerScale(sp, scale), 0) : 1;
    // An offset past the statement's records gives a null record, so that the records of the next
    // statement are not read.
    if (offset >= first->nStmtRecords) return {nullptr, 0};
    return {records + offset, 0};
  }
  int knotCount(int v, int s) const {
    // No record or no knot counts reads as 0 knots, which makes the loops over knots and columns
    // run empty.
    const auto [x, k] = at(v, s);
    return x && x->spline && x->spline->knotCounts ? x->spline->knotCounts[k] : 0;
  }
  double knot(int v, int s, int i) const {
    // Has no checks of its own: i must be below knotCount(v, s), which also ensures that the
    // record exists.
    const auto [x, k] = at(v, s);
    return x->spline->knots[k][i];
  }
};

int splineVariables(const EftRec& x) { return std::max(x.nVars, 1); }

const VarDescriptor* splineVariable(const LevContext* d, const EftRec& x, int v) {
  return x.contPos ? d->contVars[x.contPos[v]].var : nullptr;
}

void splineKnots(YdlObject* manager, const LevContext* d, const EftRec& x, const SplineKnotSource& src) {
  const EftSplineRec& sp = *x.spline;
  const bool multiscale = sp.knotMethod == kKnotMultiscale;
  const bool bspline = sp.basis == kBasisBSpline;
  const int nVars = splineVariables(x);
  DetailTable t(manager, "SplineKnots", named(900, eftStatementName(x)), ydlmsg(kDetailCatalog, 903));
  std::int32_t number = 0, scale = 0, scaleKnot = 0, boundary = 0;
  // Both vectors get their full size here because the columns keep pointers to their elements.
  std::vector<double> knots(static_cast<std::size_t>(nVars));
  std::vector<OutputVariable> vars(static_cast<std::size_t>(nVars));
  char control = ' ';
  t.integer("KnotNumber", &number, kLabelKnotNumber);
  if (multiscale) {
    t.integer("Scale", &scale, kLabelScale);
    t.integer("ScaleKnotNumber", &scaleKnot, kLabelScaleKnotNumber);
  }
  if (bspline) t.integer("Boundary", &boundary, kLabelBoundary);
  for (int v = 0; v < nVars; ++v) {
    vars[v] = outputVariable(splineVariable(d, x, v));
    const std::string name(vars[v].name);
    t.likeVariable(name.c_str(), vars[v], &knots[v], "Variable");
  }
  t.control(&control, kLabelNewScale);
  t.bind("Stat.KVTSELECT.SplineKnots");
  // Without multiscale knots the loop runs once, at scale 0, and the scale columns are not
  // defined.
  const int first = multiscale ? sp.startScale : 0, last = multiscale ? sp.endScale : 0;
  const int degree = sp.degree;
  for (int s = first; s <= last; ++s) {
    // Variable 0 sets the number of rows; a variable with fewer knots shows missing values in the
    // rest.
    const int nk = src.knotCount(0, s);
    for (int k = 0; k < nk; ++k) {
      ++number;
      scale = s;
      scaleKnot = k + 1;
      for (int v = 0; v < nVars; ++v) knots[v] = k < src.knotCount(v, s) ? src.knot(v, s, k) : missingValue();
      // The outer `degree` knots on either side are boundary knots: for degree 3 and 10 knots
      // these are rows 0 to 2 and 7 to 9. Degree 0 marks just the last knot.
      boundary = k < degree || k >= nk - degree || (degree == 0 && k == nk - 1) ? 1 : 0;
      // A '-' goes on the first row of every scale after the first, to set the scales apart.
      control = s > first && k == 0 ? '-' : ' ';
      t.emit();
    }
  }
  t.finish();
}

TextHandle basisLabel(const LevContext* d, const EftRec& x, int v) {
  // With a single variable the label needs no more than the statement name; with several it names
  // the variable too.
  if (splineVariables(x) == 1) return named(901, eftStatementName(x));
  return named2(902, variableName(splineVariable(d, x, v)), eftStatementName(x));
}

// The basis columns of one variable of a B-spline: their supporting knots, scale by scale.
void bsplineDetails(YdlObject* manager, const LevContext* d, const EftRec& x, const SplineKnotSource& src, int v) {
  const EftSplineRec& sp = *x.spline;
  const bool multiscale = sp.knotMethod == kKnotMultiscale;
  const int first = multiscale ? sp.startScale : 0, last = multiscale ? sp.endScale : 0;
  const int degree = sp.degree, r = std::max(degree, 1);
  const VarDescriptor* desc = splineVariable(d, x, v);
  const OutputVariable var = outputVariable(desc);
  // Degree 3 with 10 knots gives 10 - 3 + 1 = 8 columns. For degree 0, r is 1 and there are as
  // many columns as knots.
  auto columns = [&](int s) { return std::max(src.knotCount(v, s) - r + 1, 0); };
  auto supporting = [](int start, int end) { return start == 0 ? " -1" : std::to_string(start) + "-" + std::to_string(end); };
  // Wide enough for the usual count of columns, and for every text this table shows.
  const int c = columns(last);
  // Adding 0.5 keeps the logarithm finite when there are no columns. For 12 columns this gives
  // floor(5.19) = 5; the loop below then widens it to the longest text.
  std::int32_t width = static_cast<std::int32_t>(std::floor(2 * std::log10(c + 0.5) + 3));
  for (int s = first; s <= last; ++s)
    for (int j = 0; j < columns(s); ++j) {
      const int start = degree == 0 ? j : std::max(j, 1);
      // Knot numbers start at 1. For degree 3 with 8 columns, column 0 spans 1-4, column 1 spans
      // 1-5, and the last one 7-10, where the end is held back by one so that it stays at the 10th
      // knot.
      const int end = degree == 0 ? j + 1 : (j == columns(s) - 1 ? j + degree : j + degree + 1);
      width = std::max(width, static_cast<std::int32_t>(supporting(start, end).size()));
    }
  width = std::max(width, 1);

  DetailTable t(manager, "BSplineDetails", basisLabel(d, x, v), text(variableName(desc)));
  TextHandle variable = text(variableName(desc));
  std::int32_t column = 0, scale = 0, scaleColumn = 0, startKnot = 0, endKnot = 0;
  double left = 0, right = 0;
  // Gets its final size before its buffer is bound; rows overwrite the characters and never resize
  // it.
  std::string knots(static_cast<std::size_t>(width), ' ');
  char control = ' ';
  t.text("Variable", &variable, kLabelVariable);
  t.integer("Column", &column, kLabelColumn);
  if (multiscale) {
    t.integer("Scale", &scale, kLabelScale);
    t.integer("ScaleColumn", &scaleColumn, kLabelScaleColumn);
  }
  t.likeVariable("Left", var, &left, "Left", true);
  t.likeVariable("Right", var, &right, "Right", true);
  t.characters("SupportingKnots", knots.data(), width, kLabelSupportingKnots);
  t.integer("StartKnot", &startKnot, kLabelStartKnot);
  t.integer("EndKnot", &endKnot, kLabelEndKnot);
  t.control(&control, kLabelNewScale);
  t.bind("Stat.KVTSELECT.BSplineDetails");
  const ContVarRec& range = d->contVars[x.contPos[v]];
  for (int s = first; s <= last; ++s) {
    const int cs = columns(s);
    for (int j = 0; j < cs; ++j) {
      ++column;
      scale = s;
      scaleColumn = j + 1;
      if (degree == 0) {
        startKnot = j;
        endKnot = j + 1;
        // The first column of degree 0 has no knot on its left, so it starts at the variable's
        // minimum, and its knots are shown as " -1".
        left = j == 0 ? range.midpoint - range.halfRange : src.knot(v, s, j - 1);
      } else {
        startKnot = std::max(j, 1);
        endKnot = j == cs - 1 ? j + degree : j + degree + 1;
        left = src.knot(v, s, startKnot - 1);
      }
      // Knot numbers start at 1 and stored knots at 0, hence the - 1.
      right = endKnot - 1 < src.knotCount(v, s) ? src.knot(v, s, endKnot - 1) : missingValue();
      const std::string shown = supporting(degree == 0 && j == 0 ? 0 : startKnot, endKnot);
      // Blanks the cell first, so that a shorter text does not keep the tail of the previous row's
      // text.
      std::fill(knots.begin(), knots.end(), ' ');
      std::copy_n(shown.begin(), std::min(shown.size(), knots.size()), knots.begin());
      control = s > first && j == 0 ? '-' : ' ';
      t.emit();
    }
  }
  t.finish();
}

// The columns of one variable of a truncated-power spline: the power columns, then one per knot.
void tpfDetails(YdlObject* manager, const LevContext* d, const EftRec& x, const SplineKnotSource& src, int v) {
  const EftSplineRec& sp = *x.spline;
  const VarDescriptor* desc = splineVariable(d, x, v);
  const OutputVariable var = outputVariable(desc);
  DetailTable t(manager, "TPFSplineDetails", basisLabel(d, x, v), text(variableName(desc)));
  TextHandle variable = text(variableName(desc));
  std::int32_t column = 0, power = 0;
  double knot = 0;
  t.text("Variable", &variable, kLabelVariable);
  t.integer("Column", &column, kLabelColumn);
  t.integer("Power", &power, kLabelPower);
  t.likeVariable("BreakKnot", var, &knot, "BreakKnot", true);
  t.bind("Stat.KVTSELECT.TPFSplineDetails");
  // The lambda stores the row in the bound cells and emits it. The cells keep these values
  // afterwards, and the knot loop relies on that.
  auto row = [&](std::int32_t p, double k) {
    ++column;
    power = p;
    knot = k;
    t.emit();
  };
  // The rows follow the column order of GetTPFSplineVals and its natural cubic counterpart:
  // intercept, powers, knots. Keep them in step, since Column is just a running count.
  if (sp.powerColumns == kPowersAndIntercept) row(0, missingValue());
  if (sp.powerColumns != kPowersNone)
    for (int p = 1; p <= (sp.naturalCubic ? 1 : sp.degree); ++p) row(p, missingValue());
  const int nk = src.knotCount(v, 0);
  // A natural cubic spline has no column for its last two knots: 5 knots give 3 rows.
  const int shown = sp.naturalCubic ? std::max(nk - 2, 0) : nk;
  for (int k = 0; k < shown; ++k) {
    const double value = src.knot(v, 0, k);
    const bool repeated = k > 0 && value == src.knot(v, 0, k - 1);
    // For a repeated knot, `power` still holds the previous row's value and goes down by one:
    // knots 2, 2, 5 with degree 3 show the powers 3, 2, 3, as in forKnotPowers.
    row(repeated ? std::max(power - 1, 0) : sp.degree, value);
  }
  t.finish();
}

void splineDetails(YdlObject* manager, const LevContext* d, const EftRec& x) {
  if (!x.spline) return;
  // The record is passed as the start of an array, so x has to be the statement's first record
  // inside the design's list; a copy would break the offsets.
  const SplineKnotSource src{&x, &x};
  splineKnots(manager, d, x, src);
  YdlObject* basis = nullptr;
  call(manager, kYdlCreateGroup,
       {argObjectSlot(kKeyCreated, &basis), argText(kKeyName, ydltxt("BasisDetails", -1)), argInt(kKeyGroupFlag, 0),
        argText(kKeyLabel, ydlmsg(kDetailCatalog, 904))});
  for (int v = 0; v < splineVariables(x); ++v) {
    if (x.spline->basis == kBasisBSpline) bsplineDetails(manager, d, x, src, v);
    else tpfDetails(manager, d, x, src, v);
  }
  // Ends the group after the last table of the basis columns, since those tables are created while
  // it is open.
  end(basis);
}

// The range, the moment sums and the centre and scale of every variable of a standardized
// polynomial.
void polynomialScaling(YdlObject* manager, const LevContext* d, const EftRec& x) {
  const EftPolyRec* p = x.poly;
  if (!p || p->standardize == kStdNone) return;
  const bool moments = p->method == kStdMoments || p->method == kStdWMoments;
  const bool centers = (p->standardize & kStdCenter) != 0, scales = (p->standardize & kStdScale) != 0;
  // Weighted and unweighted moments live in separate accumulators; other methods have none, and
  // their moment columns are not defined.
  const EftMomentSums* sums = p->method == kStdMoments ? d->momentsAcc : p->method == kStdWMoments ? d->wMomentsAcc : nullptr;
  std::int32_t width = 1;
  // The name cell is sized to the longest variable name, and at least 1, before it is bound.
  for (int k = 0; k < p->nVars; ++k)
    width = std::max(width, static_cast<std::int32_t>(variableName(d->contVars[x.contPos[k]].var).size()));
  DetailTable t(manager, "PolynomialScaling", named(940, eftStatementName(x)), ydlmsg(kDetailCatalog, 941));
  std::string name(static_cast<std::size_t>(width), ' ');
  double minimum = 0, maximum = 0, nObs = 0, freqs = 0, weights = 0, sum = 0, sumSq = 0, center = 0, scale = 0;
  t.characters("Variable", name.data(), width);
  t.number("Minimum", &minimum);
  t.number("Maximum", &maximum);
  if (moments) {
    t.number("nObs", &nObs);
    t.number("SumFreqs", &freqs);
    if (p->method == kStdWMoments) t.number("SumWeights", &weights);
    if (centers) t.number("Sum", &sum);
    if (scales) t.number("SumSq", &sumSq);
  }
  if (centers) t.number("Center", &center);
  if (scales) t.number("Scale", &scale);
  t.bind("Stat.KVTSELECT.PolynomialScaling");
  for (int k = 0; k < p->nVars; ++k) {
    const std::int32_t v = x.contPos[k];
    const ContVarRec& c = d->contVars[v];
    const std::string_view shown = variableName(c.var);
    std::fill(name.begin(), name.end(), ' ');
    std::copy_n(shown.begin(), std::min<std::size_t>(shown.size(), name.size()), name.begin());
    minimum = c.midpoint - c.halfRange;
    maximum = c.midpoint + c.halfRange;
    if (sums) {
      const double m = c.midpoint, W = sums->weightSum;
      nObs = sums->nObs;
      freqs = sums->freqSum;
      weights = W;
      // The stored sums are taken about the midpoint m and are shifted back here. Values 1, 2, 6
      // with unit weights have m = 3.5, W = 3, and stored sums -1.5 and 14.75: the sum is 10.5 -
      // 1.5 = 9, the sum of squares 7.5 * 3.5 + 14.75 = 41.
      sum = m * W + sums->sums[v];
      sumSq = (m * W + 2 * sums->sums[v]) * m + sums->squares[v];
    }
    center = p->centers ? p->centers[k] : missingValue();
    scale = p->scales ? p->scales[k] : missingValue();
    t.emit();
  }
  t.finish();
}

// The WITHIN groups of a lag design in row order: each group's key, or none without a group tree.
std::vector<const LagGroupNode*> lagGroups(const LagDesignTable& table) {
  // The result has one entry per group, indexed by ordinal. An entry stays null when there is no
  // tree or no node carries that ordinal.
  std::vector<const LagGroupNode*> nodes(static_cast<std::size_t>(std::max(table.nGroups, 0)), nullptr);
  if (!table.groupTree) return nodes;
  // ztreord hands out the next node on each call, so the walk has to go on until it returns null.
  for (TreeNode* n = ztreord(table.groupTree); n; n = ztreord(table.groupTree)) {
    // The cast relies on the tree node sitting at the start of LagGroupNode.
    const auto* node = reinterpret_cast<const LagGroupNode*>(n);
    if (node->ordinal >= 0 && node->ordinal < table.nGroups) nodes[static_cast<std::size_t>(node->ordinal)] = node;
  }
  return nodes;
}

// The level of WITHIN variable m of group g.
std::int32_t withinLevel(const std::vector<const LagGroupNode*>& nodes, std::size_t g, int m) {
  // Without a key the group number itself serves as the level, whatever m is.
  return nodes[g] ? nodes[g]->key[m] : static_cast<std::int32_t>(g);
}

std::string_view labelOrName(const VarDescriptor* v) {
  if (!v) return {};
  if (v->labelLength > 0) return {v->label, static_cast<std::size_t>(v->labelLength)};
  return v->nameView();
}

// The raw value of one CLASS level, into a numeric cell or a blank-padded character cell.
void rawLevel(const ClassVarRec& c, std::int32_t level, double* number, char* text, std::int32_t length) {
  // A CLASS variable without a descriptor counts as numeric, so its number pointer must be valid.
  const bool numeric = !c.var || c.var->type == kNumericVar;
  if (numeric) {
    *number = level >= 0 && c.rawValues ? c.rawValues[level].number : missingValue();
    return;
  }
  // Blanks the whole cell first: a level below 0 or without bytes shows blank, and a short value
  // leaves nothing of the previous row behind. The copy is cut to the cell's length.
  std::memset(text, ' ', static_cast<std::size_t>(length));
  if (level >= 0 && c.rawValues && c.rawValues[level].bytes)
    std::memcpy(text, c.rawValues[level].bytes, static_cast<std::size_t>(std::clamp(c.rawValues[level].length, 0, length)));
}

// The lag design of one lag effect, group by period: level numbers (LagDesignLevels) or the raw
// values (LagDesign) of the lagged variable, the ordinary groups first, then with DESIGNROLE= the
// role-0 groups.
void lagDesign(YdlObject* manager, const LevContext* d, const EftRec& x, bool levels) {
  const EftLagRec& lag = *x.lag;
  const ClassVarRec& period = d->classVars[lag.periodVar];
  const ClassVarRec& lagged = d->classVars[lag.lagVar];
  const bool role = lag.roleVar >= 0;
  const std::string_view laggedName = variableName(lagged.var);
  DetailTable t(manager, levels ? "LagDesignLevels" : "LagDesign",
                named2(levels ? 970 : 972, laggedName, eftStatementName(x)), ydlmsg(kDetailCatalog, 971));
  char control = ' ';
  std::int32_t roleValue = 1;
  if (role) {
    // The Role column and its separator exist only with a role variable, but the cells are still
    // set in every row.
    t.control(&control);
    t.integer("Role", &roleValue);
  }
  const int W = lag.nWithin, P = lag.nPeriods;
  std::vector<OutputVariable> withinVars(static_cast<std::size_t>(W));
  std::vector<double> withinNumbers(static_cast<std::size_t>(W));
  std::vector<std::string> withinTexts(static_cast<std::size_t>(W));
  auto widthAndJust = [&](const VarDescriptor* v, const char* widthName, const char* justName) {
    // A variable with a format uses the format's width and "l"; one without uses its length, or 8
    // when there is no descriptor, and "r".
    const bool formatted = v && v->format.width > 0;
    t.dynamic(widthName, argInt(kKeyDynamicValue, formatted ? v->format.width : (v ? v->length : 8)));
    t.dynamic(justName, argText(kKeyDynamicValue, ydltxt(formatted ? "l" : "r", -1)));
  };
  for (int m = 0; m < W; ++m) {
    const ClassVarRec& c = d->classVars[lag.within[m]];
    withinVars[m] = outputVariable(c.var);
    const std::string name(withinVars[m].name);
    if (levels) {
      // Level numbers are doubles, so a character variable is marked numeric to get a double cell
      // in likeVariable.
      withinVars[m].numeric = true;
      t.likeVariable(name.c_str(), withinVars[m], &withinNumbers[m], "Subject");
    } else if (withinVars[m].numeric) {
      t.likeVariable(name.c_str(), withinVars[m], &withinNumbers[m], "WithinNumVar");
      widthAndJust(c.var, "withinWidth", "withinJust");
    } else {
      // The cell has at least one character, so its buffer is valid to bind and to blank.
      withinTexts[m].assign(static_cast<std::size_t>(std::max(withinVars[m].length, 1)), ' ');
      t.column({argInt(kKeyDataType, kColChar), argCell(kKeyCell, withinTexts[m].data()),
                argText(kKeyName, ydltxt(name.c_str(), -1)), argVariable(kKeyVariable, &withinVars[m]),
                argInt(kKeyLength, withinVars[m].length), argInt(kKeyFormatWidth, std::max(c.labelWidth, 1)),
                argText(kKeyTemplate, ydltxt("WithinCharVar", -1))});
    }
  }
  OutputVariable laggedVar = outputVariable(lagged.var);
  const bool laggedNumeric = levels || laggedVar.numeric;
  const std::int32_t laggedLength = std::max(laggedVar.length, 1);
  std::vector<double> periodNumbers(static_cast<std::size_t>(P));
  // All periods share one buffer, and period p starts at p * laggedLength: with length 8 the third
  // period starts at 16. It is sized once because every column points into it.
  std::string periodTexts(static_cast<std::size_t>(P) * static_cast<std::size_t>(laggedLength), ' ');
  const std::string firstName = "Period1", lastName = "Period" + std::to_string(std::max(P, 1));
  for (int p = 0; p < P; ++p) {
    const std::string name = "Period" + std::to_string(p + 1);
    const std::string label = levels ? std::to_string(p + 1)
                                     : stripped(period.levels[p], period.width);
    std::vector<MethodArg> args = {argText(kKeyName, ydltxt(name.c_str(), -1)), argText(kKeyLabel, text(label))};
    if (levels) {
      args.insert(args.end(), {argInt(kKeyDataType, kColDouble), argCell(kKeyCell, &periodNumbers[p]),
                               argText(kKeyTemplate, ydltxt("Period", -1))});
    } else if (laggedNumeric) {
      args.insert(args.end(), {argInt(kKeyDataType, kColDouble), argCell(kKeyCell, &periodNumbers[p]),
                               argVariable(kKeyVariable, &laggedVar), argText(kKeyTemplate, ydltxt("PeriodNumVar", -1))});
    } else {
      args.insert(args.end(), {argInt(kKeyDataType, kColChar), argCell(kKeyCell, periodTexts.data() + static_cast<std::size_t>(p) * laggedLength),
                               argVariable(kKeyVariable, &laggedVar), argInt(kKeyLength, laggedLength),
                               argInt(kKeyFormatWidth, std::max(lagged.labelWidth, 1)),
                               argText(kKeyTemplate, ydltxt("PeriodCharVar", -1))});
    }
    // The first period column also carries the names of the first and last period columns, as the
    // dynamics spans and spane.
    if (p == 0)
      args.insert(args.end(), {argText(kKeyDynamicName, ydltxt("spans", -1)), argText(kKeyDynamicValue, text(firstName)),
                               argText(kKeyDynamicName, ydltxt("spane", -1)), argText(kKeyDynamicValue, text(lastName))});
    // Calls the table directly because the arguments are collected in a vector, while
    // DetailTable::column takes an initializer list.
    call(t.tableObject(), kYdlAddColumn, static_cast<std::int32_t>(args.size()), args.data());
  }
  if (!levels && laggedVar.numeric) widthAndJust(lagged.var, "periodWidth", "periodJust");
  t.dynamic("PeriodVarLabel", argText(kKeyDynamicValue, text(labelOrName(period.var))));
  t.bind(levels ? "Stat.KVTSELECT.LagDesignLevels" : "Stat.KVTSELECT.LagDesign");

  // Both designs go through the same bound cells, so a single table holds the ordinary groups
  // followed by the role-0 groups.
  auto pass = [&](const LagDesignTable& table, bool roleZero) {
    const std::vector<const LagGroupNode*> nodes = lagGroups(table);
    for (std::size_t g = 0; g < nodes.size(); ++g) {
      // The '-' separates the two blocks at the first role-0 group.
      control = roleZero && g == 0 ? '-' : ' ';
      roleValue = roleZero ? 0 : 1;
      for (int m = 0; m < W; ++m) {
        const std::int32_t level = withinLevel(nodes, g, m);
        // Levels are stored from 0 and shown from 1.
        if (levels) withinNumbers[m] = level + 1;
        else rawLevel(d->classVars[lag.within[m]], level, &withinNumbers[m], withinTexts[m].data(),
                      static_cast<std::int32_t>(withinTexts[m].size()));
      }
      for (int p = 0; p < P; ++p) {
        // The cells are stored row by row with P periods to a group: with P = 4, group 2 and
        // period 1 is cell 9. A cell holds a level number from 1, or 0 for none; without a table
        // every cell reads as 0.
        const std::int32_t cell = table.table ? table.table[static_cast<std::int64_t>(g) * P + p] : 0;
        if (levels) periodNumbers[p] = cell == 0 ? missingValue() : cell;
        else rawLevel(lagged, cell - 1, &periodNumbers[p], periodTexts.data() + static_cast<std::size_t>(p) * laggedLength, laggedLength);
      }
      t.emit();
    }
  };
  pass(lag.lagDesign, false);
  // The role-0 block is written only when there is a role variable and that design was built.
  if (role && lag.roleZeroDesign) pass(*lag.roleZeroDesign, true);
  t.finish();
}

}  // namespace

void zlevPrintEftDetails(YdlObject* manager, const LevContext* d) {
  bool any = false;
  // Looks through all records before creating anything, so that no empty group appears when no
  // statement asked for details.
  for (int k = 0; k < d->nEft; ++k) any |= d->efts[k].details != 0;
  if (!any) return;
  YdlObject* info = nullptr;
  call(manager, kYdlCreateGroup,
       {argObjectSlot(kKeyCreated, &info), argText(kKeyName, ydltxt("ConstructedEffectInfo", -1)), argInt(kKeyGroupFlag, 0),
        argText(kKeyLabel, ydlmsg(kDetailCatalog, 905))});
  for (int k = 0; k < d->nEft; ++k) {
    const EftRec& x = d->efts[k];
    // A statement can own several records; the others are skipped because the printers work from
    // the first.
    if (!x.details || !x.stmtFirst) continue;
    const std::string_view name = eftStatementName(x);
    YdlObject* group = nullptr;
    // The name is passed with its length, since a string_view need not end in a null character.
    call(manager, kYdlCreateGroup,
         {argObjectSlot(kKeyCreated, &group), argText(kKeyName, ydltxts("%*s", 3, static_cast<std::int32_t>(name.size()), name.data())),
          argInt(kKeyGroupFlag, 1), argText(kKeySecondText, ydltxt("ConstructedEffect", -1))});
    switch (x.kind) {
      case 1:
      case 2: levelInfo(manager, x); break;
      case 3: splineDetails(manager, d, x); break;
      case 4:
        polynomialDetails(manager, x);
        polynomialScaling(manager, d, x);
        break;
      case 5:
        if (!x.lag) break;
        lagInfo(manager, d, x);
        // The lag design itself needs hasLag; without it just the LagInfo rows appear. The
        // record's detailsLevels chooses level numbers over raw values.
        if (d->hasLag) lagDesign(manager, d, x, x.lag->detailsLevels != 0);
        break;
      default: break;
    }
    // Ends the statement's group before the next one is created; the enclosing group is ended
    // last.
    end(group);
  }
  end(info);
}

}  // namespace qrv
