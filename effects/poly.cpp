// POLY statement options, term tables and labels.
#include "effects/poly.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "effects/statement_options.h"
#include "platform/messages.h"
#include "runtime/pool.h"

namespace qrv {
namespace {

using namespace eftopt;

// Doubles as the overflow answer of zlevBinCoef, which zlevPolyNefts tests for before it
// subtracts.
constexpr std::int32_t kIntMax = 2147483647;

// A quoted-text option: its characters and their count (the slot holds the length plus one).
bool text(const StmtNode* s, int k, const char** chars, std::int32_t* length) {
  // When the option was not given, both outputs stay untouched, so callers can set their defaults
  // after a false return. The count is held at 0 or above, so an empty quoted text gives length 0
  // and still returns true.
  if (!given(s, k)) return false;
  const OptionSlot* slot = s->slot(k);
  *chars = static_cast<const char*>(slot->items);
  *length = std::max(slot->value.list.count - 1, 0);
  return true;
}

template <class T>
T* stepCopy(const std::vector<T>& v) {
  T* out = poolArray<T>(stepPool(), std::max<std::size_t>(v.size(), 1));
  // The copy is skipped for an empty vector because its data pointer may be null, which memcpy
  // does not accept even for zero bytes.
  if (!v.empty()) std::memcpy(out, v.data(), sizeof(T) * v.size());
  return out;
}

std::string_view varName(const LevContext* d, std::int32_t v) { return d->contVars[v].var->nameView(); }

int decimalDigits(int p) { return static_cast<int>(std::floor(std::log10(p + 0.5))) + 1; }

}  // namespace

// Multiplies b fractions together after replacing b by a - b when that is smaller. For (5, 3), b
// becomes 2, r starts at 5/2 and the one pass multiplies by 4/1, giving 10.
std::int32_t zlevBinCoef(std::int32_t a, std::int32_t b) {
  if (b == 0 || a == b) return 1;
  if (b == 1 || a == b + 1) return a;
  if (a / 2 < b) b = a - b;
  double r = static_cast<double>(a) / b;
  for (std::int32_t i = b - 1; i >= 1; --i) {
    // Tested before the multiplication, so a result past the 32-bit range returns the limit and
    // never reaches the integer cast.
    if (r / i > std::floor(static_cast<double>(kIntMax) / (a + i - b))) return kIntMax;
    r = (r / i) * (a + i - b);
  }
  // Intermediate quotients such as 7/3 are inexact in floating point, so the product is rounded to
  // the nearest whole number, not truncated.
  return static_cast<std::int32_t>(std::floor(r + 0.5));
}

int polyTermDegree(const EftPolyRec* p, int t) {
  // degreeEnds[d] is the number of terms of degree d or lower, with 0 at index 0. Two variables at
  // degree 2 give ends 0, 2, 5, so term 1 has degree 1 and term 2 has degree 2. A t past the last
  // end still gets the highest degree.
  int d = 1;
  while (d < p->degree && t >= p->degreeEnds[d]) ++d;
  return d;
}

const std::int32_t* polyTermVars(const EftPolyRec* p, int t) {
  const int d = polyTermDegree(p, t);
  // A term of degree e fills e entries of termVars, so the lower degrees are skipped by entries,
  // not by terms. With two variables, term 3 starts at 1 * 2 + (3 - 2) * 2 = 4, behind x, y and x
  // x.
  std::int64_t offset = 0;
  for (int e = 1; e < d; ++e) offset += static_cast<std::int64_t>(e) * p->termsPerDegree[e - 1];
  return p->termVars + offset + static_cast<std::int64_t>(t - p->degreeEnds[d - 1]) * d;
}

int zlevParsePoly(LevContext* design, EftPolyRec* p, int n, const std::int32_t* vars, const StmtNode* stmt, const char*,
                  int) {
  p->nVars = n;
  p->degree = static_cast<std::int32_t>(number(stmt, kSlotPolyDegree, 1));
  // MDEGREE defaults to the degree itself, which excludes nothing: a term of the degree below
  // can't hold a variable that many times.
  p->mDegree = static_cast<std::int32_t>(number(stmt, kSlotMDegree, p->degree));
  const int degree = std::max(p->degree, 1);

  // Terms as list positions, degree by degree. A term of degree d is variable k times a term of
  // degree d - 1 from k's first factor on: the first term whose first variable is k or later and
  // in which k's power is below MDEGREE. Along that list k's power never rises, so the terms
  // made are exactly those within the MDEGREE limit.
  std::vector<std::vector<std::vector<std::int32_t>>> terms(static_cast<std::size_t>(degree) + 1);
  // Row d - 2 belongs to degree d and has one entry per variable; degree 1 needs no row because
  // its terms are the variables themselves.
  std::vector<std::int32_t> firstFactors(static_cast<std::size_t>(degree) * static_cast<std::size_t>(std::max(n, 1)));
  for (int k = 0; k < n; ++k) terms[1].push_back({k});
  std::vector<std::int32_t> ends(static_cast<std::size_t>(degree) + 1, 0);
  ends[1] = static_cast<std::int32_t>(terms[1].size());
  for (int d = 2; d <= degree; ++d) {
    const auto& below = terms[static_cast<std::size_t>(d - 1)];
    for (int k = 0; k < n; ++k) {
      // Starting at the end of the list means that a variable without a qualifying term adds none.
      // With two variables and MDEGREE=1, variable 0 starts at term {1} and makes {0, 1}, while
      // variable 1 finds no start.
      std::size_t first = below.size();
      for (std::size_t t = 0; t < below.size(); ++t) {
        const auto& term = below[t];
        const auto power = std::count(term.begin(), term.end(), k);
        if (term.front() >= k && power < p->mDegree) {
          first = t;
          break;
        }
      }
      // Adding the end of degree d - 2 turns the position within the degree below into an index
      // over all terms. If nothing qualified, the entry is the end of the degree below.
      firstFactors[static_cast<std::size_t>(d - 2) * static_cast<std::size_t>(n) + static_cast<std::size_t>(k)] =
          ends[static_cast<std::size_t>(d - 2)] + static_cast<std::int32_t>(first);
      for (std::size_t t = first; t < below.size(); ++t) {
        std::vector<std::int32_t> term{k};
        term.insert(term.end(), below[t].begin(), below[t].end());
        terms[static_cast<std::size_t>(d)].push_back(std::move(term));
      }
    }
    ends[static_cast<std::size_t>(d)] = ends[static_cast<std::size_t>(d - 1)] + static_cast<std::int32_t>(terms[static_cast<std::size_t>(d)].size());
  }
  // Up to here terms hold positions in the statement's list; the flat table holds design indexes,
  // which the label functions use to look up names.
  std::vector<std::int32_t> perDegree, termVars;
  for (int d = 1; d <= degree; ++d) {
    perDegree.push_back(static_cast<std::int32_t>(terms[static_cast<std::size_t>(d)].size()));
    for (const auto& term : terms[static_cast<std::size_t>(d)])
      for (std::int32_t k : term) termVars.push_back(vars[k]);
  }
  p->termsPerDegree = stepCopy(perDegree);
  p->degreeEnds = stepCopy(ends);
  p->termVars = stepCopy(termVars);
  p->firstFactors = stepCopy(firstFactors);
  p->nTerms = ends[static_cast<std::size_t>(degree)];

  p->noSeparate = stmt->bit(kBitNoSeparate);
  if (stmt->bit(kBitStandardize))
    p->standardize = static_cast<std::uint8_t>(number(stmt, kSlotStandardize, kStdCenterScale));
  // Without standardization the prefix members keep the zeros of the record handed over, so labels
  // show the bare variable names.
  if (p->standardize != kStdNone) {
    if (stmt->bit(kBitNoPrefix)) {
      p->prefixLen = 0;
    } else if (!text(stmt, kSlotPrefix, &p->prefix, &p->prefixLen)) {
      char* s = poolArray<char>(stepPool(), 2);
      // No terminator is stored, since labels are put together from pointer and length.
      std::memcpy(s, "s_", 2);
      p->prefix = s;
      p->prefixLen = 2;
    }
  }
  if (!text(stmt, kSlotExponent, &p->exponent, &p->exponentLen)) {
    p->exponent = "^";
    p->exponentLen = 1;
  }
  if (!stmt->bit(kBitNoProduct) && !text(stmt, kSlotProduct, &p->product, &p->productLen)) {
    p->product = "*";
    p->productLen = 1;
  }
  // Under NOSEPARATE the statement name goes into the labels only if the design joins constructed
  // names.
  p->includeName = stmt->bit(kBitIncludeName) && (!p->noSeparate || design->flags.joinConstructed);
  if (stmt->bit(kBitExpand)) p->labelStyle = 1;
  // EXPONENT wins over EXPAND; giving both only writes message 174/72.
  if (stmt->bit(kBitExponent)) {
    if (p->labelStyle == 1) xpmlog(174, 72);
    p->labelStyle = 0;
  }
  const auto nn = static_cast<std::size_t>(std::max(n, 1));
  // An array left null tells polyStandardization to skip that half, so CENTER alone computes no
  // scales and SCALE alone no centres.
  if (p->standardize == kStdCenter || p->standardize == kStdCenterScale) p->centers = poolArray<double>(stepPool(), nn);
  if (p->standardize == kStdScale || p->standardize == kStdCenterScale) p->scales = poolArray<double>(stepPool(), nn);
  if (p->standardize != kStdNone) {
    p->stdValues = poolArray<double>(stepPool(), nn);
    p->method = static_cast<std::uint8_t>(number(stmt, kSlotMethod, kStdRange));
  }
  return 0;
}

// Must agree character for character with zlevPolyTermLabel, whose output buffer is sized from
// this result. Each factor is counted with a product sign behind it and one sign is taken off at
// the end: x^2*y counts 4 + 2 - 1 = 5.
std::int32_t zlevPolyTermLen(const LevContext* d, const EftPolyRec* p, int c, const std::int32_t* vars) {
  std::int64_t length = 0;
  for (int i = 0; i < c;) {
    // A power is a run of equal neighbours. zlevParsePoly puts the factors of a term in list
    // order, so repeats of a variable stand together.
    int power = 1;
    while (i + power < c && vars[i + power] == vars[i]) ++power;
    const std::int64_t one = p->prefixLen + static_cast<std::int64_t>(varName(d, vars[i]).size()) + p->productLen;
    if (p->labelStyle == 1) {
      length += power * one;
    } else {
      length += one;
      if (power > 1) length += p->exponentLen + decimalDigits(power);
    }
    i += power;
  }
  return c > 0 ? static_cast<std::int32_t>(length - p->productLen) : 0;
}

// Writes no terminator, and advances its own copy of the output pointer piece by piece.
void zlevPolyTermLabel(const LevContext* d, const EftPolyRec* p, int c, const std::int32_t* vars, char* out) {
  bool first = true;
  auto put = [&out](const char* s, std::size_t n) {
    if (n) std::memcpy(out, s, n);
    out += n;
  };
  auto factor = [&](std::int32_t v) {
    if (!first) put(p->product, static_cast<std::size_t>(p->productLen));
    first = false;
    put(p->prefix, static_cast<std::size_t>(p->prefixLen));
    const std::string_view name = varName(d, v);
    put(name.data(), name.size());
  };
  for (int i = 0; i < c;) {
    int power = 1;
    while (i + power < c && vars[i + power] == vars[i]) ++power;
    if (p->labelStyle == 1) {
      for (int k = 0; k < power; ++k) factor(vars[i]);
    } else {
      factor(vars[i]);
      if (power > 1) {
        put(p->exponent, static_cast<std::size_t>(p->exponentLen));
        char digits[16];
        const int n = std::snprintf(digits, sizeof digits, "%d", power);
        put(digits, static_cast<std::size_t>(n));
      }
    }
    i += power;
  }
}

void zlevPolyLabel(const LevContext* d, EftRec* x, const char* name, int nameLen) {
  // The name pointer marks a separate term as done and the level name table marks a whole
  // polynomial, so a repeated call allocates nothing new.
  if (x->kind != 4 || !x->poly) return;
  const EftPolyRec* p = x->poly;
  const bool term = x->separated != 0;
  if (term ? x->name != nullptr : x->levelNames != nullptr) return;
  x->maxLevelNameLen = 0;
  if (term) {
    const std::int32_t label = zlevPolyTermLen(d, p, x->nCont, x->contPos);
    // The extra character is the underscore between the statement name and the term.
    const std::int32_t length = label + (p->includeName ? nameLen + 1 : 0);
    char* out = length > 0 ? poolArray<char>(stepPool(), static_cast<std::size_t>(length)) : nullptr;
    char* at = out;
    if (p->includeName) {
      std::memcpy(at, name, static_cast<std::size_t>(nameLen));
      at[nameLen] = '_';
      at += nameLen + 1;
    }
    if (label > 0) zlevPolyTermLabel(d, p, x->nCont, x->contPos, at);
    x->name = out;
    x->nameLen = length;
    return;
  }
  char* copy = nameLen > 0 ? poolArray<char>(stepPool(), static_cast<std::size_t>(nameLen)) : nullptr;
  if (copy) std::memcpy(copy, name, static_cast<std::size_t>(nameLen));
  x->name = copy;
  x->nameLen = nameLen;
  const auto nTerms = static_cast<std::size_t>(std::max(p->nTerms, 1));
  x->levelNameLens = poolArray<std::int32_t>(stepPool(), nTerms);
  x->levelNames = poolArray<char*>(stepPool(), nTerms);
  for (int t = 0; t < p->nTerms; ++t) {
    const int c = polyTermDegree(p, t);
    const std::int32_t* vars = polyTermVars(p, t);
    const std::int32_t length = zlevPolyTermLen(d, p, c, vars);
    x->levelNameLens[t] = length;
    x->maxLevelNameLen = std::max(x->maxLevelNameLen, length);
    if (length == 0) continue;
    x->levelNames[t] = poolArray<char>(stepPool(), static_cast<std::size_t>(length));
    zlevPolyTermLabel(d, p, c, vars, x->levelNames[t]);
  }
}

std::int32_t zlevPolyNefts(const StmtNode* stmt, int n) {
  if (stmt->bit(kBitNoSeparate)) return 1;
  const auto degree = static_cast<std::int32_t>(number(stmt, kSlotPolyDegree, 1));
  if (degree <= 0 || n <= 0) return 0;
  // The coefficient counts the terms of degree 0 up to DEGREE, and the constant is taken off: two
  // variables at degree 2 give 6 - 1 = 5, namely x, y, xx, xy and yy. An overflowed count is
  // passed on unchanged so that it stays recognizable.
  const std::int32_t all = zlevBinCoef(n + degree, degree);
  return all == kIntMax ? all : all - 1;
}

}  // namespace qrv
