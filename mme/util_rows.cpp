#include "mme/util_rows.h"

#include <algorithm>
#include <cstring>

#include "mme/covariate_centering.h"
#include "platform/messages.h"
#include "platform/supervisor.h"
#include "shell/context.h"

namespace qrv {

namespace {

constexpr int kCatalog = 856;
constexpr int kMsgUtilityFileEnded = 1313;
constexpr int kOpenFailed = 7;
// A utility file that cannot be written or read ends the step as a failed computation does: its
// status is the file service's, not a step code (a negative one would read as a failed table).
constexpr int kUtilityFailure = 1012;
constexpr std::size_t kFlushBytes = std::size_t{1} << 20;
// A pass reads this many words at a time (a row larger than that in one piece).
constexpr std::size_t kReadWords = std::size_t{1} << 15;

void blankPadded(char* field, std::size_t size, const char* text) {
  std::memset(field, ' ', size);
  std::memcpy(field, text, std::strlen(text));
}

void writeOrEnd(UtilFile* file, const void* data, std::int64_t bytes) {
  const int status = xcwrite(file, data, bytes);
  if (status < 0) {
    xprrlog(0, static_cast<StatusCode>(status));
    xexit(kUtilityFailure);
  }
}

void readOrEnd(UtilFile* file, void* data, std::int64_t bytes) {
  const int status = xcread(file, data, bytes);
  if (status == 0) return;
  if (status < 0) {
    xprrlog(0, static_cast<StatusCode>(status));
    xexit(kUtilityFailure);
  }
  // A pass that asks for more rows than the file holds would go on with stale values.
  xpmlog(kCatalog, kMsgUtilityFileEnded);
  xexit(kUtilityFailure);
}

}  // namespace

int prepareUtilFile(UtilFileSet* files, UtilFileKind kind) {
  const bool data = kind == UtilFileKind::Data;
  UtilFile*& handle = data ? files->data : files->out;
  if (handle) return xcpntd(handle, -2.0) < 0 ? kOpenFailed : 0;
  UtilRequest& r = files->request;
  std::memset(&r, 0, sizeof r);
  blankPadded(r.library, sizeof r.library, "WORK");
  r.fileNumber = data ? 7 : 6;
  blankPadded(r.member, sizeof r.member, data ? "UTDATA" : "UTOUT");
  blankPadded(r.memberType, sizeof r.memberType, "UTILITY");
  r.attributes = static_cast<std::int32_t>(0x82000008u);
  r.version = 1;
  UtilFile* opened = nullptr;
  const int status = xcopen(&opened, &r);
  if (status < 0) {
    xprrlog(0, static_cast<StatusCode>(status));
    return kOpenFailed;
  }
  handle = opened;
  return 0;
}

void writeUtilRow(UtilFile* file, const UtilRow& row) {
  UtilRowWriter writer(file);
  writer.add(row);
  writer.flush();
}

void UtilRowWriter::add(const UtilRow& row) {
  const bool arrays = rowHasArrays(row.type);
  const std::int64_t header[2] = {row.type, arrays ? row.n : 0};
  const std::size_t arrayBytes = arrays ? 8 * static_cast<std::size_t>(row.n + 2) : 0;
  const std::size_t at = buffer_.size();
  buffer_.resize(at + sizeof header + 2 * arrayBytes);
  char* to = buffer_.data() + at;
  std::memcpy(to, header, sizeof header);
  if (arrays) {
    std::memcpy(to + sizeof header, row.index, arrayBytes);
    std::memcpy(to + sizeof header + arrayBytes, row.value, arrayBytes);
  }
  if (buffer_.size() >= kFlushBytes) flush();
}

void UtilRowWriter::flush() {
  if (!buffer_.empty()) writeOrEnd(file_, buffer_.data(), static_cast<std::int64_t>(buffer_.size()));
  buffer_.clear();
}

ResponseOrigin fitColumns(const QrvContext* ctx) { return ResponseOrigin{0.0, qrvAnyCentredColumn(ctx) ? ctx : nullptr}; }

ResponseOrigin fitOrigin(const QrvContext* ctx) {
  const ResponseShift& shift = ctx->yShift;
  return ResponseOrigin{shift.value, fitColumns(ctx).centredIn, shift.fitted, ctx->nFixedColumns,
                        shift.centring ? shift.columnCentre : nullptr};
}

std::int32_t QrvReadData(UtilFile* file, ResponseOrigin origin, std::int64_t* n, std::int64_t* index, double* value) {
  std::int64_t header[2];
  readOrEnd(file, header, sizeof header);
  const auto type = static_cast<std::int32_t>(header[0] & 0xFFFFFFFF);
  *n = header[1];
  if (rowHasArrays(type)) {
    const std::int64_t bytes = 8 * (header[1] + 2);
    readOrEnd(file, index, bytes);
    readOrEnd(file, value, bytes);
    if (origin.value != 0.0 || origin.fitted) origin.takeOff(index, value, *n);
    if (origin.fixedCentre) origin.centreFixed(index, value, *n);
    if (origin.centredIn) qrvCentreRandomEntries(origin.centredIn, *n, index, value);
  }
  return type;
}

UtilRowReader::UtilRowReader(UtilFile* file, std::int64_t rows, ResponseOrigin origin)
    : file_(file), left_(std::max<std::int64_t>(rows, 0)), origin_(origin), words_(kReadWords) {}

// Words of the row whose header is at `at`.
inline std::size_t UtilRowReader::rowWords(std::size_t at) const {
  const auto type = static_cast<std::int32_t>(words_[at] & 0xFFFFFFFF);
  // A negative count (never written) is read as the fewest arrays the format allows, none.
  return rowHasArrays(type) ? 2 + 2 * static_cast<std::size_t>(std::max<std::int64_t>(words_[at + 1] + 2, 0)) : 2;
}

// Moves the part of a row left in the buffer to its front and reads behind it as much as the
// file surely holds, the rest of that row at least.
void UtilRowReader::refill() {
  const std::size_t have = end_ - begin_;
  std::memmove(words_.data(), words_.data() + begin_, 8 * have);
  begin_ = 0;
  end_ = have;
  const std::size_t first = have >= 2 ? rowWords(0) : 2;  // the row begun, or its header
  const std::size_t owed = first - have + 2 * static_cast<std::size_t>(left_ - 1);
  if (first > words_.size()) words_.resize(first);
  const std::size_t want = std::max(first - have, std::min(owed, words_.size() - have));
  readOrEnd(file_, words_.data() + have, static_cast<std::int64_t>(8 * want));
  end_ = have + want;
}

const std::vector<UtilRow>& UtilRowReader::next() {
  rows_.clear();
  if (left_ == 0) return rows_;
  while (end_ - begin_ < 2 || end_ - begin_ < rowWords(begin_)) refill();
  for (std::size_t size; left_ > 0 && end_ - begin_ >= 2 && end_ - begin_ >= (size = rowWords(begin_));) {
    std::int64_t* at = words_.data() + begin_;
    UtilRow& row = rows_.emplace_back();
    row.type = static_cast<std::int32_t>(at[0] & 0xFFFFFFFF);
    row.n = at[1];
    if (size > 2) {
      row.index = at + 2;
      row.value = reinterpret_cast<double*>(at + 2 + row.n + 2);
      if (origin_.value != 0.0 || origin_.fitted) origin_.takeOff(row.index, row.value, row.n);
      if (origin_.fixedCentre) origin_.centreFixed(row.index, row.value, row.n);
      if (origin_.centredIn) qrvCentreRandomEntries(origin_.centredIn, row.n, row.index, row.value);
    }
    begin_ += size;
    --left_;
  }
  return rows_;
}

}  // namespace qrv
