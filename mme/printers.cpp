/*
 * Matrix printing is split between layout and storage. Each public matrix printer hands a lambda
 * that maps (i, j) to an element to one of two shared loops: captioned, with a fixed number
 * format, or ruled, which takes the caller's format and a length for each row. The vector printer
 * and the packing routine at the end stand apart from these loops.
 */
#include "mme/printers.h"

#include <cmath>

#include "platform/messages.h"

namespace qrv {
namespace {

// Swaps the indices when j > i, so both triangles read the one stored: (1, 2) and (2, 1) both give
// 2 * 3 / 2 + 1 = 4.
double symAt(const double* p, std::int64_t i, std::int64_t j) {
  const std::int64_t hi = i > j ? i : j, lo = i > j ? j : i;
  return p[hi * (hi + 1) / 2 + lo];
}

template <class At>
void captioned(std::string_view caption, std::int64_t rows, std::int64_t cols, At at) {
  xps("%s =%n     ", caption);
  for (std::int64_t i = 0; i < rows; ++i) {
    for (std::int64_t j = 0; j < cols; ++j) xps(" %10.6f ", at(i, j));
    xps(i + 1 < rows ? "%n     " : "%n");
  }
  // With no rows the loop never ends the caption's line, so it is ended here.
  if (rows == 0) xps("%n");
  xpoflsh();
}

void rule() {
  xps(" -------------------------------------------------------------------- %n");
  xpoflsh();
}

// The format must consume exactly one double, as it is applied to one element at a time.
template <class RowLength, class At>
void ruled(std::string_view format, std::int64_t rows, RowLength rowLength, At at) {
  xpselec(0, -1);
  rule();
  for (std::int64_t i = 0; i < rows; ++i) {
    xps(" ");
    for (std::int64_t j = 0; j < rowLength(i); ++j) xps(format, at(i, j));
    xps("%n");
    xpoflsh();
  }
  rule();
  xpselec(0, 0);
}

}  // namespace

void qrvpvd(std::string_view caption, const double* v, std::int64_t n) {
  xps("%s =", caption);
  for (std::int64_t i = 0; i < n; ++i) xps(" %10.6f ", v[i]);
  xps("%n");
  xpoflsh();
}

void qrvpsym(std::string_view caption, const double* packed, std::int64_t n) {
  captioned(caption, n, n, [&](std::int64_t i, std::int64_t j) { return symAt(packed, i, j); });
}

void qrvprec(std::string_view caption, const double* m, std::int64_t rows, std::int64_t cols) {
  captioned(caption, rows, cols, [&](std::int64_t i, std::int64_t j) { return m[i * cols + j]; });
}

void qrvshsq(std::string_view format, const double* m, std::int64_t n) {
  ruled(format, n, [&](std::int64_t) { return n; }, [&](std::int64_t i, std::int64_t j) { return m[i * n + j]; });
}

void qrvshsym(std::string_view format, const double* packed, std::int64_t packedLength) {
  // Solves n(n + 1) / 2 = packedLength for n; adding 0.5 before the cast rounds, so a root
  // slightly low does not lose a row. Length 6 gives (7 - 1) / 2 + 0.5 = 3.5, hence 3.
  const auto n = static_cast<std::int64_t>((std::sqrt(8.0 * static_cast<double>(packedLength) + 1.0) - 1.0) / 2.0 + 0.5);
  ruled(format, n, [](std::int64_t i) { return i + 1; },
        [&](std::int64_t i, std::int64_t j) { return packed[i * (i + 1) / 2 + j]; });
}

void qrvshnp(std::string_view format, const double* m, std::int64_t rows, std::int64_t cols) {
  ruled(format, rows, [&](std::int64_t) { return cols; },
        [&](std::int64_t i, std::int64_t j) { return m[i * cols + j]; });
}

std::int32_t QrvPackUnPack(double* full, double* compact, const char* select, std::int64_t length, char mode,
                           bool accumulate, double scale) {
  std::int64_t k = 0;
  for (std::int64_t i = 0; i < length; ++i) {
    // k advances only on selected entries: "101" pairs full[0] with compact[0] and full[2] with
    // compact[1]. Unselected entries of full stay as they were.
    if (select[i] != '1') continue;
    double& to = mode == 'u' ? full[i] : compact[k];
    const double from = scale * (mode == 'u' ? compact[k] : full[i]);
    to = accumulate ? to + from : from;
    ++k;
  }
  return 0;
}

}  // namespace qrv
