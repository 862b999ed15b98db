// SPLINE statement options: defaults, conflicts, and the clean-up of knot and percentile lists.
#include <algorithm>
#include <string_view>

#include "effects/spline.h"
#include "effects/statement_options.h"
#include "platform/messages.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"

namespace qrv {
namespace {

using namespace eftopt;

// Drops the copies of a knot beyond degree + 1 from the sorted list; returns the new count.
int dropRepeatedKnots(double* list, int n, int degree) {
  if (n < 2) return n;
  bool dropped = false;
  int kept = 1;
  int repeats = 0;
  double runValue = list[0];
  for (int i = 1; i < n; ++i) {
    // Equality is exact, so two knots that differ in the last digit start separate runs.
    if (list[i] == runValue) {
      // The first copy of a run leaves repeats at 0, so degree + 1 copies pass. With degree 1, the
      // list 2 2 2 5 loses its third 2 and becomes 2 2 5, count 3.
      if (++repeats > degree) {
        dropped = true;
        continue;
      }
    } else {
      runValue = list[i];
      repeats = 0;
    }
    // Compacting in place works because kept never exceeds i: a slot is overwritten only after it
    // has been read. Entries past the returned count keep stale values.
    list[kept++] = list[i];
  }
  return dropped ? kept : n;
}

// Repeated-knot rule with its message; returns the cleaned count.
int cleanKnots(LevContext* d, double* list, int n, int degree, std::string_view name) {
  const int kept = dropRepeatedKnots(list, n, degree);
  if (kept != n) {
    // The message gives the number of copies allowed, degree + 1, not the number dropped.
    xpmlog(174, 62, name, degree + 1);
    raiseDesignRc(d, 4);
  }
  return kept;
}

// Sets the flags that both parses need. SPLIT, from the statement or from the context, implies
// separate.
void commonFlags(const LevContext* d, EftSplineRec* s, const StmtNode* stmt) {
  s->naturalCubic = stmt->bit(kBitNaturalCubic);
  s->split = stmt->bit(kBitSplit) || d->flags.splitSplines;
  s->separate = s->split || stmt->bit(kBitSeparate);
  s->powerColumns = kPowersAndIntercept;
  if (stmt->bit(kBitNoInt)) s->powerColumns = kPowersOnly;
  // Tested after NOINT so that NOPOWERS wins when both are given.
  if (stmt->bit(kBitNoPowers)) s->powerColumns = kPowersNone;
}

// PERCENTILES(n) or PERCENTILELIST: knot count, form and cleaned list. `firstPass` stores the
// cleaned length back into the statement's option.
int percentileOption(LevContext* d, EftSplineRec* s, StmtNode* stmt, std::string_view name, bool firstPass) {
  // An option block too short to hold this slot leaves the record's knot count and percentile form
  // as they were.
  if (kSlotKnotCount >= stmt->nOptions) return kSplineOk;
  OptionSlot* slot = &stmt->options[kSlotKnotCount];
  if (slot->present == kPercentileCount) {
    s->percentileForm = kPercentileCount;
    s->nKnots = static_cast<std::int32_t>(slot->value.number);
    return kSplineOk;
  }
  s->percentileForm = slot->present;
  int n = 0;
  double* list = stmt::list<double>(stmt, kSlotKnotCount, &n);
  if (n == 0 || !list) {
    // An empty list stands for PERCENTILES(3), and the option says so from now on: no list is
    // ever read behind it.
    xpmlog(174, 95);
    raiseDesignRc(d, 4);
    // Presence code, item type and value change together, so a later call with this statement
    // takes the count branch above and does not report the empty list again.
    slot->present = kPercentileCount;
    slot->itemType = kItemNumber;
    slot->value.number = 3;
    slot->items = nullptr;
    s->percentileForm = kPercentileCount;
    s->nKnots = 3;
    return kSplineOk;
  }
  for (int i = 0; i < n; ++i) {
    // Both ends are allowed: 0 and 100 pass. One bad entry refuses the whole list before anything
    // is sorted or dropped.
    if (isMissing(list[i]) || list[i] < 0 || list[i] > 100) {
      xpmlog(174, 96, list[i]);
      raiseDesignRc(d, 1012);
      return kSplineBadPercent;
    }
  }
  // Sorting has to come first, since the repeat check only compares neighbours.
  zlevQSort(list, n);
  n = cleanKnots(d, list, n, s->degree, name);
  if (firstPass) slot->value.list.count = n;
  s->nKnots = n;
  s->percentileList = list;
  return kSplineOk;
}

// The knot count, scales and lists of the knot method. The first pass reads the lists as given
// (the percentile list excepted), and checks the scales; the second sorts and cleans them.
int knotOptions(LevContext* d, EftSplineRec* s, StmtNode* stmt, std::string_view name, bool firstPass) {
  switch (s->knotMethod) {
    case kKnotEqual:
      s->nKnots = static_cast<std::int32_t>(number(stmt, kSlotKnotCount, 3));
      return kSplineOk;
    case kKnotMultiscale:
      s->startScale = static_cast<std::int32_t>(number(stmt, kSlotStartScale, 0));
      s->endScale = static_cast<std::int32_t>(number(stmt, kSlotEndScale, 7));
      s->separate = 1;
      // Equal scales are accepted and mean a single scale; only an end below the start is refused.
      return firstPass && s->endScale < s->startScale ? kSplineBadScales : kSplineOk;
    case kKnotList:
    case kKnotRangeFractions:
    case kKnotListWithBoundary: {
      int n = 0;
      s->knotList = stmt::list<double>(stmt, kSlotKnotList, &n);
      s->nKnots = n;
      // The count kept here still includes excess repeats, so the second pass may end with fewer
      // knots than the first reported.
      if (firstPass) return kSplineOk;
      zlevQSort(s->knotList, n);
      s->nKnots = cleanKnots(d, s->knotList, n, s->degree, name);
      // Tested on the cleaned count, so dropped copies do not help to reach the minimum. Degree 3
      // needs at least 6 knots.
      if (s->knotMethod == kKnotListWithBoundary && s->basis == kBasisBSpline && s->nKnots < 2 * s->degree) {
        xpmlog(174, 61, s->degree, 2 * s->degree);
        raiseDesignRc(d, 1012);
        return kSplineFailed;
      }
      return kSplineOk;
    }
    case kKnotPercentiles:
      return percentileOption(d, s, stmt, name, firstPass);
    default:
      return kSplineOk;
  }
}

}  // namespace

// Sorts ascending in place by a Shell sort whose gaps are powers of two. The gap starts at the
// first power not below n and is halved before use, so n = 5 runs gaps 4, 2 and 1. The last pass,
// with gap 1, is a plain insertion sort and guarantees the order.
void zlevQSort(double* values, int n) {
  if (n < 2) return;
  int g = 1;
  while (g < n) g *= 2;
  while (g > 1) {
    g /= 2;
    for (int i = 0; i + g < n; ++i)
      for (int j = i; j >= 0 && values[j] > values[j + g]; j -= g) std::swap(values[j], values[j + g]);
  }
}

// Cleans a list already stored in the record, the knot list for which == 1 and the percentile list
// otherwise. The list must be sorted, and nKnots must be the length of the list chosen, as both
// share that field. Returns 1 when copies were dropped; unlike cleanKnots it raises no return
// code.
int zlevRepeatedKnotCheck(EftSplineRec* spline, int which, const char* name, int nameLen) {
  double* list = which == 1 ? spline->knotList : spline->percentileList;
  if (!list || spline->nKnots < 2) return 0;
  const int kept = dropRepeatedKnots(list, spline->nKnots, spline->degree);
  if (kept == spline->nKnots) return 0;
  spline->nKnots = kept;
  xpmlog(174, 62, std::string_view(name, static_cast<std::size_t>(nameLen)), spline->degree + 1);
  return 1;
}

// Full parse of one spline. Basis, knot method and degree must be settled before knotOptions runs,
// because its choice of branch, the repeat limit and the boundary-knot minimum depend on them.
int zlevParseSpline(LevContext* d, EftSplineRec* s, int nVars, StmtNode* stmt, const char* name, int nameLen) {
  const std::string_view stmtName(name, static_cast<std::size_t>(nameLen));
  commonFlags(d, s, stmt);
  s->degree = static_cast<std::int32_t>(number(stmt, kSlotSplineDegree, 3));
  s->knotMin = number(stmt, kSlotKnotMin, missingValue());
  s->knotMax = number(stmt, kSlotKnotMax, missingValue());
  s->knotMethod = static_cast<std::uint8_t>(number(stmt, kSlotKnotMethod, kKnotEqual));

  // The default 0 marks a basis that was not given, which keeps an implied choice from being
  // reported as a conflict.
  const int basisGiven = static_cast<int>(number(stmt, kSlotBasis, 0));
  if (basisGiven == kBasisBSpline && s->naturalCubic) {
    xpmlog(174, 88, stmtName);
    raiseDesignRc(d, 4);
    s->basis = kBasisTPF;
  } else if (basisGiven == 0) {
    s->basis = s->naturalCubic ? kBasisTPF : kBasisBSpline;
  } else {
    s->basis = static_cast<std::uint8_t>(basisGiven);
  }
  s->dataBoundary = stmt->bit(kBitDataBoundary);

  const bool minOrMax = !isMissing(s->knotMin) || !isMissing(s->knotMax);
  if (s->basis == kBasisTPF) {
    if (s->knotMethod == kKnotMultiscale) {
      xpmlog(174, 26);
      raiseDesignRc(d, 4);
      s->knotMethod = kKnotEqual;
    }
    if (minOrMax) {
      xpmlog(174, 27);
      raiseDesignRc(d, 4);
    }
    if (s->dataBoundary) {
      xpmlog(174, 28);
      raiseDesignRc(d, 4);
    }
    // Once turned into a plain list, the knots are no longer held to the 2 * degree minimum in
    // knotOptions.
    if (s->knotMethod == kKnotListWithBoundary) {
      xpmlog(174, 60);
      raiseDesignRc(d, 4);
      s->knotMethod = kKnotList;
    }
  } else if (minOrMax) {
    if (s->dataBoundary) {
      xpmlog(174, 29);
      raiseDesignRc(d, 4);
      s->knotMin = s->knotMax = missingValue();
    } else if (s->knotMethod == kKnotListWithBoundary) {
      xpmlog(174, 68);
      raiseDesignRc(d, 4);
      s->knotMin = s->knotMax = missingValue();
    }
  }
  // Done before the knots are cleaned, so the repeat limit follows degree 3 and not the degree
  // asked for.
  if (s->naturalCubic && s->degree != 3) {
    raiseDesignRc(d, 4);
    xpmlog(174, 87, stmtName);
    s->degree = 3;
  }

  // One knot array per variable, or one for a record that is a variable of its own (a statement
  // kept whole keeps all its variables in one record).
  const int m = (s->separate && !d->flags.joinConstructed) ? 1 : nVars;
  if (m > 0) {
    s->knotCounts = poolArray<std::int32_t>(stepPool(), static_cast<std::size_t>(m));
    s->knots = poolArray<double*>(stepPool(), static_cast<std::size_t>(m));
  }

  // Any nonzero code ends the parse here and goes to the caller unchanged.
  if (const int rc = knotOptions(d, s, stmt, stmtName, false)) return rc;

  // Cleaning still lets up to four equal knots through at degree 3, but a natural cubic spline
  // accepts no repeats in an explicit list. The list is sorted by now, so comparing neighbours
  // finds every one.
  if (s->naturalCubic && s->knotList && s->nKnots >= 2) {
    for (int i = 1; i < s->nKnots; ++i) {
      if (s->knotList[i] == s->knotList[i - 1]) {
        xpmlog(174, 90, stmtName);
        raiseDesignRc(d, 1012);
        return kSplineFailed;
      }
    }
  }
  return kSplineOk;
}

// Early parse that only establishes whether the spline yields at least one column per variable. It
// does not resolve conflicts between basis, method and bounds; zlevParseSpline does that.
int zlevPartialParseSpline(LevContext* d, EftSplineRec* s, int, StmtNode* stmt, const char* name, int nameLen) {
  const std::string_view stmtName(name, static_cast<std::size_t>(nameLen));
  commonFlags(d, s, stmt);
  s->degree = static_cast<std::int32_t>(number(stmt, kSlotSplineDegree, 3));
  s->knotMethod = static_cast<std::uint8_t>(number(stmt, kSlotKnotMethod, kKnotEqual));
  s->basis = static_cast<std::uint8_t>(number(stmt, kSlotBasis, kBasisBSpline));

  if (const int rc = knotOptions(d, s, stmt, stmtName, true)) return rc;

  // Columns of one variable: a natural cubic spline has max(K - 2, 0) knot columns besides its
  // power columns, whatever degree was asked for.
  std::int64_t h;
  if (s->naturalCubic) {
    // Only a message: with 2 knots the two power columns remain and the parse succeeds, while
    // under NOPOWERS nothing is left and it fails below.
    if (s->nKnots < 3) xpmlog(174, 86);
    h = std::max(s->nKnots - 2, 0) + (s->powerColumns >= kPowersOnly ? 1 : 0) +
        (s->powerColumns == kPowersAndIntercept ? 1 : 0);
  } else {
    // Widened to 64 bits before adding, so a huge knot count cannot overflow. With 5 knots and
    // degree 3 this gives 9 columns, 8 under NOINT and 5 under NOPOWERS.
    h = static_cast<std::int64_t>(s->nKnots) + s->degree + 1;
    if (s->powerColumns == kPowersNone) h -= s->degree + 1;
    else if (s->powerColumns == kPowersOnly) h -= 1;
  }
  return h < 1 ? kSplineFailed : kSplineOk;
}

std::int32_t splineColumnsPerScale(const EftSplineRec& s, int scale) {
  // A natural cubic spline counts as degree 3 even if the record still holds another degree.
  const std::int32_t g = s.naturalCubic ? 3 : s.degree;
  const std::int32_t K = s.nKnots;
  const std::int32_t powers = (s.powerColumns >= kPowersOnly ? 1 : 0);
  const std::int32_t intercept = (s.powerColumns == kPowersAndIntercept ? 1 : 0);
  // The clamp keeps the shift within 32 bits. Degree 3 at scale 4 gives 3 + 1 + 16 = 20 columns.
  if (s.knotMethod == kKnotMultiscale) return g + 1 + (std::int32_t{1} << std::clamp(scale, 0, 30));
  // The listed knots include the boundary ones, so they add fewer columns than interior knots: 8
  // knots of degree 3 give 6. At degree 0 the count is K itself.
  if (s.knotMethod == kKnotListWithBoundary && s.basis == kBasisBSpline) return g == 0 ? K : K - g + 1;
  if (s.basis == kBasisTPF) {
    if (s.naturalCubic) return std::max(K - 2, 0) + powers + intercept;
    // With 5 knots and degree 3: 5 + 3 + 1 = 9 columns, the same total as the early parse finds.
    return K + (powers ? g : 0) + intercept;
  }
  if (s.naturalCubic) return std::max(K - 2, 0) + 4;
  return K + g + 1;
}

}  // namespace qrv
