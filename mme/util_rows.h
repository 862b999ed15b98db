// Utility rows: the sparse design row of one observation as the data pass writes it to the
// step's utility files, UTDATA (the used observations) and UTOUT (every observation, for the
// OUTPUT data set), and as every later pass reads it back.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/utilfiles.h"

namespace qrv {

struct QrvContext;

// Row types. 0 to 3, each plus 4 when the weight is missing or not positive.
inline constexpr std::int64_t kRowUsed = 0;
inline constexpr std::int64_t kRowRandomProblem = 1;    // a RANDOM, SUBJECT=, GROUP= or REPEATED value is missing or unknown
inline constexpr std::int64_t kRowResponseMissing = 2;  // 3: both reasons
inline constexpr std::int64_t kRowBadWeight = 4;        // added to types 0 to 3
inline constexpr std::int64_t kRowHeaderOnly = 9;       // level combination not among the MODEL design's
inline constexpr std::int64_t kRowOutputOnly = 11;      // a MODEL design value is missing; kept for OUTPUT

// Whether rows of the type carry index and value arrays behind their header.
constexpr bool rowHasArrays(std::int64_t type) { return (type >= 0 && type <= 8) || type == kRowOutputOnly; }

// One row: a 16-byte header {type, n}; then, unless the row is a header alone, n + 2 indices and
// n + 2 values, in the machine's byte order. The arrays belong to the caller and hold at least
// n + 2 entries.
struct UtilRow {
  std::int64_t type = 0;
  std::int64_t n = 0;          // stored design entries
  std::int64_t* index = nullptr;  // n columns (strictly increasing), the fixed-entry count, the REPEATED position or -1
  double* value = nullptr;        // n values, the response, the weight (1.0 without WEIGHT, missing when bad)

  std::int64_t fixedCount() const { return index[n]; }
  std::int64_t repeatedPosition() const { return index[n + 1]; }
  double response() const { return value[n]; }
  double weight() const { return value[n + 1]; }
};

// The step's utility files and their open request (shared by both files).
struct UtilFileSet {
  UtilFile* data;  // UTDATA, null until opened
  UtilFile* out;   // UTOUT, null until opened (only with an OUTPUT statement)
  UtilRequest request;
};

enum class UtilFileKind { Data, Out };

// Makes the file ready to be written from its first row: an open file is emptied, else it is
// opened with a request naming it in the WORK library. 0, or 7 when it cannot be opened
// (logged) or emptied.
int prepareUtilFile(UtilFileSet* files, UtilFileKind kind);

// Appends a row; a failed write is logged and ends the step with its status.
void writeUtilRow(UtilFile* file, const UtilRow& row);

// Appends rows through a buffer that is written in one piece whenever it fills, and by flush().
class UtilRowWriter {
 public:
  explicit UtilRowWriter(UtilFile* file) : file_(file) {}
  void add(const UtilRow& row);
  void flush();

 private:
  UtilFile* file_;
  std::vector<char> buffer_;
};

// The origin that a reader takes the response of each row about. The fit works with the response
// less the group's shift (fitOrigin: the right-hand side, y'Py, residuals of every pass over
// UTDATA); a reader that wants the response as read says so (asRead). There is no default: every
// reader states which response it works with.
//
// The fit also takes the random covariates of some blocks about their means
// (mme/covariate_centering.h): `centredIn` names the group whose centres a reader applies to the
// random entries, null for the columns as read. fitOrigin applies them; a reader of the response
// as read that combines rows with the fit's solution or equations asks for fitColumns.
struct ResponseOrigin {
  double value;
  const QrvContext* centredIn = nullptr;
  // Where the fit works about a fixed-effects fit (ResponseShift::fitted): b0 over the fixed
  // columns, which a row's fixed entries (those below `fixedColumns`) take off its response too.
  const double* fitted = nullptr;
  std::int64_t fixedColumns = 0;
  // Where the fit takes fixed covariates about their means (ResponseShift::columnCentre): each
  // fixed entry less its column's, after the response has been taken about `fitted`.
  const double* fixedCentre = nullptr;

  void centreFixed(const std::int64_t* index, double* value, std::int64_t n) const {
    for (std::int64_t k = 0; k < n && index[k] < fixedColumns; ++k) value[k] -= fixedCentre[index[k]];
  }

  // The response of a row with these n entries (value[n]) less what it is taken about, the shift
  // plus x'b0, summed in double-double: where the fixed effects dominate the response (y = 7 +
  // 1e10 x + e), a sum rounded to double would leave each residual an error of ulp(y), which
  // y'Py then carries into -2 l_R.
  void takeOff(const std::int64_t* index, double* value, std::int64_t n) const {
    double hi = this->value, lo = 0;
    if (fitted)
      for (std::int64_t k = 0; k < n && index[k] < fixedColumns; ++k) {
        const double product = value[k] * fitted[index[k]];
        const double sum = hi + product, back = sum - hi;
        lo += (hi - (sum - back)) + (product - back) + std::fma(value[k], fitted[index[k]], -product);
        hi = sum;
      }
    const double y = value[n], rest = y - hi, back = rest - y;
    value[n] = rest + (((y - (rest - back)) + (-hi - back)) - lo);
  }
};
ResponseOrigin fitOrigin(const QrvContext* ctx);
ResponseOrigin fitColumns(const QrvContext* ctx);
inline constexpr ResponseOrigin asRead{0.0};

// Reads the next row of `file` at its current position into the caller's arrays (at least n + 2
// entries each; the row buffers of the group hold any row), stores n and returns the type. The
// response comes back less `origin`. A read failure, or a row past the end of the file, is logged
// and ends the step.
std::int32_t QrvReadData(UtilFile* file, ResponseOrigin origin, std::int64_t* n, std::int64_t* index, double* value);

// Reads the rows of a pass in large blocks and hands them out where they lie in its buffer, so a
// row costs neither a read of its own nor a copy. A block never reaches past the rows the file
// is known to hold: the bytes still owed by a row whose header has been read, and the 16 bytes
// of a header for every row not yet begun. Failures as QrvReadData.
class UtilRowReader {
 public:
  // `rows`: the rows from the file's current position on that the pass reads; each comes with its
  // response less `origin`.
  UtilRowReader(UtilFile* file, std::int64_t rows, ResponseOrigin origin);
  // The next rows, every one whole in the buffer (arrays point into it, set only where the type
  // carries them), valid until the next call; empty once `rows` rows have been handed out.
  const std::vector<UtilRow>& next();

 private:
  std::size_t rowWords(std::size_t at) const;
  void refill();

  UtilFile* file_;
  std::int64_t left_;  // rows not yet handed out
  ResponseOrigin origin_;
  std::vector<std::int64_t> words_;
  std::size_t begin_ = 0, end_ = 0;  // the words read and not yet handed out: whole rows first
  std::vector<UtilRow> rows_;
};

// The same into a UtilRow whose arrays are set.
inline std::int32_t readUtilRow(UtilFile* file, ResponseOrigin origin, UtilRow& row) {
  const std::int32_t type = QrvReadData(file, origin, &row.n, row.index, row.value);
  row.type = type;
  return type;
}

}  // namespace qrv
