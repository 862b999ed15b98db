// Reports of the comparison extension's results: the subsets of a step-down comparison, the
// details and results of a simulation, and its progress.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "inference/mc_driver.h"
#include "numerics/prob_normal.h"
#include "platform/messages.h"
#include "platform/output.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"
#include "shell/table_output.h"

namespace qrv {

namespace {

constexpr int kCatalog = 183;
// Up to 2^53 a double holds every whole number exactly; larger hours or sample totals take another
// path.
constexpr double kTwo53 = 9007199254740992.0;

// Callers need no status check of their own: a negative status is logged and handed to xexit here,
// and any other is returned.
std::int32_t call(YdlObject* obj, std::int32_t method, std::vector<MethodArg> args) {
  const std::int32_t status =
      wobmth(obj, nullptr, method, static_cast<std::int32_t>(args.size()), args.empty() ? nullptr : args.data());
  if (status < 0) {
    xprrlog(0, static_cast<StatusCode>(status));
    xexit(status);
  }
  return status;
}

template <class... A>
std::string text(std::string_view format, const A&... values) {
  // The named list keeps the argument array alive until formatValues has returned.
  const std::initializer_list<MsgArg> args{MsgArg(values)...};
  return formatValues(format, MsgArgs(args.begin(), args.size()));
}

TextHandle literal(const std::string& s) { return ydltxt(s.c_str(), static_cast<std::int32_t>(s.size())); }

std::string message(int catalog, int number) {
  std::string text;
  int length = 0;
  wkread(catalog, number, text, length);
  return text;
}

// dest changes only when the query succeeds; otherwise it keeps its earlier value, which callers
// use as the default. T has to be the type the query writes for that number.
template <class T>
bool ask(McInstance* in, int number, T& dest) {
  if (!in || !in->ops || !in->ops->query) return false;
  T value{};
  if (in->ops->query(in, number, &value, 0) != 0) return false;
  dest = value;
  return true;
}

// One table under a parent: created, columns added, bound, rows emitted, closed.
struct Table {
  YdlObject* parent;
  YdlObject* table = nullptr;
  // Set by bind and needed by close, so a table must be bound before it is closed.
  YdlObject* output = nullptr;

  // The order of use is constructor, column and dynamic, bind, one emit for each row, close.
  Table(YdlObject* p, const char* name, TextHandle label, bool streamed) : parent(p) {
    call(parent, kYdlCreate,
         {argCounted(kKeyFamily, "ydl"), argCounted(kKeyKind, "data"), argObjectSlot(kKeyCreated, &table),
          argInt(kKeyParent, -1), argText(kKeyName, ydltxt(name, -1)), argText(kKeyLabel, label)});
    // Streaming is set directly through the operation of the table's class. A class without that
    // operation is left as it is, while a negative status ends the run as in call.
    if (streamed) {
      const YdlDirectOp& attributes = table->cls->setAttributes;
      if (attributes.descriptor && attributes.descriptor->fn) {
        MethodArg a[] = {argInt(kKeyStreaming, 1)};
        const std::int32_t status = attributes.descriptor->fn(table, attributes.data, attributes.descriptor->word, 1, a);
        if (status < 0) {
          xprrlog(0, static_cast<StatusCode>(status));
          xexit(status);
        }
      }
    }
  }
  // The table is given the address of cell, so the variable must stay in place until close.
  // Callers store a row's values there and then call emit. The extra arguments follow the three
  // fixed ones.
  void column(std::int32_t type, const std::string& name, void* cell, std::vector<MethodArg> extra = {}) {
    std::vector<MethodArg> a{argInt(kKeyDataType, type), argCell(kKeyCell, cell), argText(kKeyName, literal(name))};
    a.insert(a.end(), extra.begin(), extra.end());
    call(table, kYdlAddColumn, a);
  }
  void dynamic(const char* name, MethodArg value) {
    // The key is overwritten here, so callers may build the value with key 0.
    value.key = kKeyDynamicValue;
    call(table, kYdlSetDynamics, {argText(kKeyDynamicName, ydltxt(name, -1)), value});
  }
  void bind(const char* templateName) {
    call(table, kYdlEndColumns, {});
    call(parent, kYdlBindTemplate,
         {argObjectSlot(kKeyObject, &output), argObject(kKeyObject, table), argText(kKeyTemplate, ydltxt(templateName, -1))});
  }
  void emit() { call(table, kYdlEmitRow, {}); }
  void close() {
    call(table, kYdlClose, {});
    call(parent, kYdlFinishOutput, {argObject(kKeyObject, output)});
  }
};

// The comparison columns "Cmp1".."Cmpn" over the template column "Cmp".
void comparisonColumns(Table& t, std::vector<std::int32_t>& cells) {
  // The addresses of the elements are handed out, so cells must not be resized while the table is
  // open. With no comparisons no column is added.
  const int n = static_cast<int>(cells.size());
  for (int j = 0; j < n; ++j) {
    const std::string name = text("Cmp%-d", j + 1);
    std::vector<MethodArg> extra{argText(kKeyTemplate, ydltxt("Cmp", -1)), argText(kKeyDynamicName, ydltxt("idx", -1)),
                                 argInt(kKeyDynamicValue, j + 1)};
    // The last column also carries the range of the whole group: with 3 comparisons StartCmp is
    // Cmp1 and EndCmp is Cmp3.
    if (j == n - 1) {
      extra.push_back(argText(kKeyDynamicName, ydltxt("StartCmp", -1)));
      extra.push_back(argText(kKeyDynamicValue, ydltxt("Cmp1", -1)));
      extra.push_back(argText(kKeyDynamicName, ydltxt("EndCmp", -1)));
      extra.push_back(argText(kKeyDynamicValue, literal(name)));
    }
    t.column(kColInt32, name, &cells[j], extra);
  }
}

// "%ld:%2ld:%2ld" with blanks turned into zeros; empty when the hours exceed 2^53.
std::string duration(double seconds) {
  // Missing, negative and NaN times count as zero. For example, 3725.6 seconds give 1 hour and a
  // rest of 125, hence "1: 2: 5" and finally "1:02:05".
  if (isMissing(seconds) || !(seconds >= 0.0)) seconds = 0.0;
  const double hours = std::floor(seconds / 3600.0);
  if (hours > kTwo53) return {};
  const auto h = static_cast<long>(hours);
  const auto rest = static_cast<long>(std::floor(seconds - hours * 3600.0));
  std::string out = text("%ld:%2ld:%2ld", h, rest / 60, rest % 60);
  std::replace(out.begin(), out.end(), ' ', '0');
  return out;
}

// The copy includes the closing NUL and belongs to the step pool; callers do not free it.
char* stepText(const std::string& s) {
  auto* out = poolArray<char>(stepPool(), s.size() + 1);
  std::memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

}  // namespace

// Writes one row for each subset of the step-down comparison. It returns without output when there
// is no parent, no step results, or subsetReport is off.
void DoStepRep(McInstance* in, YdlObject* parent) {
  McParmBlock* block = nullptr;
  McStepResults* res = nullptr;
  if (!parent || !ask(in, 16, block) || !block || !block->subsetReport || !ask(in, 18, res) || !res) return;
  std::int32_t n = 0;
  ask(in, 2, n);
  const int K = block->K;
  // The optional columns depend on these flags and on res->pEval; the row loop repeats the same
  // conditions, so a column and its filling must be changed together.
  const bool parts = block->requestedMethod == 0 && block->method == kMcAllPairs && K > 0 && res->partition;
  const bool withDf = block->requestedMethod == kMcControlLower && res->df;
  MemPool* pool = jzKernel().createPool(toKernelName("WORKPOOL"));
  // A failed query leaves n at 0, and a negative count is treated as 0 here.
  std::vector<std::int32_t> cmp(static_cast<std::size_t>(std::max(n, 0))), part(parts ? K : 0);
  std::int32_t subset = 0, step = 0, comparison = 0, size = 0, df = 0;
  double pEval = 0.0;
  Table t(parent, "Subsets", ydltxt("Subsets", -1), true);
  t.column(kColInt32, "Subset", &subset);
  t.column(kColInt32, "Step", &step);
  t.column(kColInt32, "Comparison", &comparison);
  t.column(kColInt32, "Size", &size);
  comparisonColumns(t, cmp);
  if (res->pEval) t.column(kColDouble, "pEval", &pEval);
  for (int k = 0; k < static_cast<int>(part.size()); ++k)
    t.column(kColInt32, text("Part%-d", k + 1), &part[k]);
  if (withDf) t.column(kColInt32, "DF", &df);
  t.bind("Stat.KVT.Subsets");
  for (int i = 0; i < res->nSubsets; ++i) {
    subset = i + 1;
    // Steps and comparisons are stored from 0 and shown from 1, but stepComparison is indexed with
    // the stored step.
    step = res->step[i] + 1;
    comparison = res->stepComparison[res->step[i]] + 1;
    size = 0;
    for (int j = 0; j < n; ++j) {
      // Membership is stored by rows of n, one row for each subset; the 64-bit product keeps large
      // tables from overflowing the index. Size counts the nonzero flags.
      cmp[j] = res->membership[static_cast<std::int64_t>(i) * n + j];
      size += cmp[j] != 0;
    }
    if (res->pEval) pEval = res->pEval[i];
    for (int k = 0; k < static_cast<int>(part.size()); ++k) part[k] = res->partition[static_cast<std::int64_t>(i) * K + k];
    if (withDf) df = res->df[i];
    t.emit();
  }
  t.close();
  jzKernel().destroyPool(pool);
}

// Writes the simulation figures of each subset under the request's own output parent. Returns 1
// when there is nothing to report or nowhere to put it, and 0 once the table is closed.
int SubsetReport(McInstance* in) {
  McParmBlock* block = nullptr;
  McStepResults* res = nullptr;
  if (!in || !in->ops || !in->ops->query) return 1;
  if (!ask(in, 16, block) || !block || !block->subsetReport || !ask(in, 18, res) || !res) return 1;
  auto* request = static_cast<McRequest*>(block->request);
  if (!request || !request->outputParent) return 1;
  std::int32_t n = 0;
  ask(in, 2, n);
  std::vector<std::int32_t> cmp(static_cast<std::size_t>(std::max(n, 0)));
  std::int32_t subset = 0, step = 0;
  double v[7] = {};
  Table t(request->outputParent, "SubsetSim", ydltxt("SubsetSim", -1), true);
  t.column(kColInt32, "Subset", &subset);
  t.column(kColInt32, "Step", &step);
  comparisonColumns(t, cmp);
  const char* names[7] = {"tObs", "Simple", "AvgCV", "AvgCV2", "pBon", "AdjP", "SEAdjP"};
  for (int c = 0; c < 7; ++c) t.column(kColDouble, names[c], &v[c]);
  t.bind("Stat.KVT.SubsetSim");
  for (int i = 0; i < res->nSubsets; ++i) {
    subset = i + 1;
    step = res->step[i] + 1;
    for (int j = 0; j < n; ++j) cmp[j] = res->membership[static_cast<std::int64_t>(i) * n + j];
    // The order must match names above, since both are walked with the same index. An array that
    // is absent fills its column with missing values.
    const double* src[7] = {res->statistic, res->pSimple, res->cvMean, res->cvMeanSquare,
                            res->pBonferroni, res->pAdjusted, res->pAdjustedSE};
    for (int c = 0; c < 7; ++c) v[c] = src[c] ? src[c][i] : missingValue();
    t.emit();
  }
  t.close();
  return 0;
}

// First updates the request from the instance, then writes two tables when there is a parent, or
// plain log lines when there is none and logFlag is set.
void DoSimDetails(McInstance* in, YdlObject* parent) {
  McParmBlock* block = nullptr;
  McSimResults* sim = nullptr;
  if (!ask(in, 16, block) || !block) return;
  auto* r = static_cast<McRequest*>(block->request);
  if (!r) return;
  // These write straight into the caller's request, even if no report follows; a query that fails
  // leaves the request's earlier value.
  ask(in, 7, r->gamma);
  ask(in, 8, r->accuracy);
  ask(in, 5, r->side);
  ask(in, 3, r->method);
  ask(in, 12, r->controlVariate);
  ask(in, 2, r->nComparisons);
  ask(in, 1, r->exact);
  ask(in, 10, r->samples);
  ask(in, 0, r->status);
  if (!ask(in, 17, sim) || !sim) return;
  const int n = r->nComparisons;
  // Two-sided normal quantile for confidence 1 - gamma: gamma 0.01 asks for the point at 0.995,
  // about 2.576. Multiplied by the standard error of the simulated p it gives the half width of
  // its interval.
  const double z = zprobit(1.0 - r->gamma / 2.0);
  const double halfWidth = z * std::sqrt(sim->variance);
  // From index n on, the entries hold the method's own value, then T, Bonferroni, Sidak, GT-2 and
  // Scheffe at n + 1 to n + 5. Without an entries array the rows still appear, with missing
  // figures.
  auto entry = [&](int k) { return sim->entries ? sim->entries[k] : McSimEntry{missingValue(), {}, missingValue(), {}, missingValue(), 0}; };

  if (parent) {
    YdlObject* f = nullptr;
    call(parent, kYdlCreate,
         {argCounted(kKeyFamily, "ydl"), argCounted(kKeyKind, "factoid"), argObjectSlot(kKeyCreated, &f),
          argInt(kKeyParent, -1), argText(kKeyName, ydltxt("SimDetails", -1)), argText(kKeyLabel, ydlmsg(kCatalog, 146))});
    auto row = [&](TextHandle label, MethodArg value) {
      value.key = kKeyDynamicValue;
      call(f, kYdlFactoidRow, {argText(kKeyLabel, label), value});
    };
    MethodArg samples{};
    samples.type = kArgInt32;  // the count as a 64-bit word
    samples.word2.i = sim->samples;
    row(ydlmsg(kCatalog, 147), samples);
    // The control methods have no branch of their own; they fall through to the last two texts,
    // chosen by side.
    const int methodText = r->method == kMcAverage ? 149 : r->method == kMcAllPairs ? 150 : r->method == kMcOther ? 189
                           : r->side == 'B'                                    ? 151
                                                                               : 152;
    row(ydlmsg(kCatalog, 148), argText(0, ydlmsg(kCatalog, methodText)));
    row(ydlmsg(kCatalog, 153), argText(0, literal(text("%.0f", r->samples))));
    row(ydlmsg(kCatalog, 154), argText(0, literal(text("%g", r->alpha))));
    // Without a control variate only the reached half width is shown; with one, the accuracy of
    // the request comes first.
    if (r->controlVariate == 0) {
      row(ydlmsg(kCatalog, 155), argText(0, literal(text("%g", halfWidth))));
    } else {
      row(ydlmsg(kCatalog, 156), argText(0, literal(text("%g", r->accuracy))));
      row(ydlmsg(kCatalog, 157), argText(0, literal(text("%g", halfWidth))));
    }
    row(ydlmsg(kCatalog, 158), argText(0, literal(text("%.0f%%", 100.0 * (1.0 - r->gamma)))));
    if (block->threaded)
      row(ydlmsg(172, 443), argText(0, literal(text("%6g", block->extra))));
    // The factoid is ended through the destroy operation of its class instead of call, so the
    // status check is repeated here.
    const YdlDirectOp& op = f->cls->destroy;
    const std::int32_t status =
        op.descriptor && op.descriptor->fn ? op.descriptor->fn(f, op.data, kYdlEndCode, 0, nullptr) : kYdlUnknownMethod;
    if (status < 0) {
      xprrlog(0, static_cast<StatusCode>(status));
      xexit(status);
    }

    // Simulation results: one row per critical value.
    struct Row {
      std::string method;
      McSimEntry e;
    };
    // The rows are collected before the table is made, because the Method column needs the length
    // of the longest text.
    std::vector<Row> rows;
    McSimEntry simulated{};
    simulated.quantile = sim->quantile;
    simulated.p = sim->p;
    simulated.variance = sim->variance;
    rows.push_back({message(kCatalog, 168), simulated});
    if (r->method != kMcOther) {
      // Stays 0 for a method that matches no branch, and then no row of its own is added.
      int own = 0;
      if (r->method == kMcAverage) own = 179;
      else if (r->method == kMcControl || r->method == kMcControlUpper || r->method == kMcControlLower)
        own = r->exact ? (r->side == 'B' ? 164 : 165) : (r->side == 'B' ? 166 : 167);
      else if (r->method == kMcAllPairs) own = r->exact ? 162 : 163;
      if (own) rows.push_back({message(kCatalog, own), entry(n)});
    }
    rows.push_back({message(kCatalog, 169), entry(n + 2)});
    rows.push_back({message(kCatalog, 170), entry(n + 3)});
    if (r->method != kMcOther) rows.push_back({message(kCatalog, 171), entry(n + 4)});
    rows.push_back({message(kCatalog, 172), entry(n + 5)});
    rows.push_back({message(kCatalog, isMissing(block->valueH) ? 59 : 173), entry(n + 1)});
    // The position of the requested quantiles depends on simDetails: with n = 3 the first is entry
    // 3 when it is 0, otherwise entry 9, just after the six fixed entries 3 to 8.
    for (int k = 1; k <= block->nQuantiles; ++k)
      rows.push_back({text("QEVAL %d", k), entry(block->simDetails == 0 ? n + k - 1 : n + 5 + k)});
    std::size_t width = 1;
    for (const Row& row : rows) width = std::max(width, row.method.size());
    // The column is bound to this buffer, so each row overwrites the characters in place and the
    // string must keep its size.
    std::string methodCell(width, ' ');
    double quantile = 0.0, alphaCell = 0.0, lower = 0.0, upper = 0.0;
    // When exact is nonzero the two limit columns are left out and the heading text changes with
    // them.
    const bool limits = r->exact == 0;
    Table t(parent, "SimResults", ydlmsg(kCatalog, 159), false);
    // Shown as percentages of confidence: alpha 0.05 becomes 95.
    t.dynamic("alphaval", argText(0, literal(text("%g", 100.0 * (1.0 - r->alpha)))));
    t.dynamic("acc", argText(0, literal(text("%g", 100.0 * (1.0 - r->gamma)))));
    t.dynamic("halpha", argText(0, ydlmsg(kCatalog, limits ? 161 : 160)));
    t.column(kColChar, "Method", methodCell.data(), {argInt(kKeyLength, static_cast<std::int32_t>(width))});
    t.column(kColDouble, "Quantile", &quantile);
    t.column(kColDouble, "Alpha", &alphaCell);
    if (limits) {
      t.column(kColDouble, "LowerCL", &lower);
      t.column(kColDouble, "UpperCL", &upper);
    }
    t.bind("Stat.KVT.SimResults");
    for (const Row& row : rows) {
      // The cell has a fixed length, so it is blanked first; otherwise the end of a longer earlier
      // name would remain.
      std::fill(methodCell.begin(), methodCell.end(), ' ');
      std::copy(row.method.begin(), row.method.end(), methodCell.begin());
      quantile = row.e.quantile;
      // A missing p blanks alpha and both limits but keeps the quantile. With p known and no
      // variance, both limits equal alpha.
      if (isMissing(row.e.p)) {
        alphaCell = lower = upper = missingValue();
      } else {
        alphaCell = 1.0 - row.e.p;
        const double h = isMissing(row.e.variance) ? 0.0 : z * std::sqrt(row.e.variance);
        // Limits are held within 0 and 1: p = 0.998 with h = 0.003 gives alpha 0.002, lower limit
        // 0 and upper limit 0.005.
        lower = std::clamp(alphaCell - h, 0.0, 1.0);
        upper = std::clamp(alphaCell + h, 0.0, 1.0);
      }
      t.emit();
    }
    t.close();
    return;
  }

  if (block->logFlag == 0) return;
  const char* test = "";
  // Stays null for methods outside these three branches, and the request then keeps the
  // displayName it had.
  const char* display = nullptr;
  if (r->method == kMcAverage) {
    test = "AOM";
    display = "Nelson";
  } else if (r->method == kMcAllPairs) {
    test = "MCA";
    display = r->exact ? "Tukey" : "Tukey-Kramer";
  } else if (r->method == kMcControl) {
    test = r->side == 'B' ? "MCC2" : "MCC1";
    display = r->exact ? (r->side == 'B' ? "Dunnett 2" : "Dunnett 1") : (r->side == 'B' ? "Hsu 2" : "Hsu 1");
  }
  if (display) {
    // The field is 12 characters, padded with blanks and without a closing NUL; "Tukey-Kramer"
    // fills it completely. That is why it is read below with an explicit length.
    std::fill(std::begin(r->displayName), std::end(r->displayName), ' ');
    std::memcpy(r->displayName, display, std::min<std::size_t>(12, std::strlen(display)));
  }
  if (block->controlVariate == 0) {
    xpslog("Test=%s, Simulated p = %6g +- %6g (%4g %%)", test, 1.0 - r->alpha, r->accuracy, 100.0 * (1.0 - r->gamma));
  } else {
    xpslog("Test=%s, CV simulated p = %6g +- %6g (%4g %%)", test, 1.0 - r->alpha, halfWidth, 100.0 * (1.0 - r->gamma));
    // Solves variance = alpha(1 - alpha) / N for the plain sample size with the same precision,
    // less 2. With alpha 0.05 and variance 0.000001 this is 47500 - 2 = 47498; over 10000 samples
    // the factor is 4.7498.
    const double m = r->alpha * (1.0 - r->alpha) / sim->variance - 2.0;
    xpslog("Equivalent unCV sample size = %d = %8g * %g", static_cast<std::int64_t>(m), m / r->samples, r->samples);
  }
  static const char* const kCorrelation[] = {"Means are uncorrelated and balanced.", "Means are uncorrelated but unbalanced.",
                                             "Means are correlated."};
  // A status outside 0 to 2 has no text and prints no line.
  if (r->status >= 0 && r->status <= 2) xpslog("%s", kCorrelation[r->status]);
  xpslog("%s", r->exact == 0 ? "                          Simulated" : "                            Exact");
  xpslog("%s", "                    Q         P");
  xpslog("   Simulated    %9.4f (%7.4f)", sim->quantile, sim->p);
  xpslog("   %12s %9.4f (%7.4f)", std::string(r->displayName, 12), entry(n).quantile, entry(n).p);
  xpslog("   Bonferroni   %9.4f (%7.4f)", entry(n + 2).quantile, entry(n + 2).p);
  xpslog("   Sidak        %9.4f (%7.4f)", entry(n + 3).quantile, entry(n + 3).p);
  xpslog("   GT-2         %9.4f (%7.4f)", entry(n + 4).quantile, entry(n + 4).p);
  xpslog("   Scheffe      %9.4f (%7.4f)", entry(n + 5).quantile, entry(n + 5).p);
  xpslog("   T            %9.4f (%7.4f)", entry(n + 1).quantile, entry(n + 1).p);
}

// Logs the time spent and an estimate of the time left. The return value is 0 on every path, also
// when a duration is too long to write and the message is skipped.
int TimingFunction(McInstance* in, double elapsed, double done) {
  double total = 0.0;
  ask(in, 10, total);
  const std::string spent = duration(elapsed);
  // Nothing is left to estimate before the first sample is done.
  const std::string left = done > 0.0 ? duration((total - done) * elapsed / done) : duration(0.0);
  if (spent.empty() || left.empty()) return 0;
  char* a = stepText(spent);
  char* b = stepText(left);
  // Smaller totals are passed as 64-bit integers, larger ones as doubles with another message;
  // each message must match the argument types it is given.
  if (total < kTwo53) xpmlog(kCatalog, 174, static_cast<std::int64_t>(done), static_cast<std::int64_t>(total), a, b);
  else xpmlog(kCatalog, 64, done, total, a, b);
  return 0;
}

// The text lives in the step pool; the result is null when duration has no text for so long a
// time.
char* TimeString(double seconds) {
  const std::string text = duration(seconds);
  return text.empty() ? nullptr : stepText(text);
}

}  // namespace qrv
