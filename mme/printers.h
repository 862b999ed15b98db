// Diagnostic printers of vectors and matrices through the supervisor's print service, and the
// packing of selected entries of a vector.
#pragma once

#include <cstdint>
#include <string_view>

namespace qrv {

// "<caption> =" and the n values on one line.
void qrvpvd(std::string_view caption, const double* v, std::int64_t n);
// A packed symmetric matrix (lower by rows) printed as full rows.
void qrvpsym(std::string_view caption, const double* packed, std::int64_t n);
// A rows x cols matrix stored by rows.
void qrvprec(std::string_view caption, const double* m, std::int64_t rows, std::int64_t cols);

// The same to the log between rule lines, each element with the caller's format.
void qrvshsq(std::string_view format, const double* m, std::int64_t n);
void qrvshsym(std::string_view format, const double* packed, std::int64_t packedLength);
void qrvshnp(std::string_view format, const double* m, std::int64_t rows, std::int64_t cols);

// Moves the entries of `full` selected by '1' in `select` into the compact vector (mode 'u':
// back into `full`), multiplied by scale, added when accumulate is set. Returns 0.
std::int32_t QrvPackUnPack(double* full, double* compact, const char* select, std::int64_t length, char mode,
                           bool accumulate, double scale);

}  // namespace qrv
