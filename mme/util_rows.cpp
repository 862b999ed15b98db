#include "mme/util_rows.h"

#include <cstring>

#include "platform/messages.h"
#include "platform/supervisor.h"

namespace qrv {

namespace {

constexpr int kCatalog = 856;
constexpr int kMsgUtilityFileEnded = 1313;
constexpr int kOpenFailed = 7;
constexpr std::size_t kFlushBytes = std::size_t{1} << 20;

void blankPadded(char* field, std::size_t size, const char* text) {
  std::memset(field, ' ', size);
  std::memcpy(field, text, std::strlen(text));
}

void writeOrEnd(UtilFile* file, const void* data, std::int64_t bytes) {
  const int status = xcwrite(file, data, bytes);
  if (status < 0) {
    xprrlog(0, static_cast<StatusCode>(status));
    xexit(status);
  }
}

void readOrEnd(UtilFile* file, void* data, std::int64_t bytes) {
  const int status = xcread(file, data, bytes);
  if (status == 0) return;
  if (status < 0) {
    xprrlog(0, static_cast<StatusCode>(status));
    xexit(status);
  }
  // A pass that asks for more rows than the file holds would go on with stale values.
  xpmlog(kCatalog, kMsgUtilityFileEnded);
  xexit(1012);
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

std::int32_t QrvReadData(QrvContext*, UtilFile* file, std::int64_t* n, std::int64_t* index, double* value) {
  std::int64_t header[2];
  readOrEnd(file, header, sizeof header);
  const auto type = static_cast<std::int32_t>(header[0] & 0xFFFFFFFF);
  *n = header[1];
  if (rowHasArrays(type)) {
    const std::int64_t bytes = 8 * (header[1] + 2);
    readOrEnd(file, index, bytes);
    readOrEnd(file, value, bytes);
  }
  return type;
}

void readUtilRowHeader(UtilFile* file, std::int64_t header[2]) { readOrEnd(file, header, 2 * sizeof(std::int64_t)); }

std::int32_t readUtilRowChained(UtilFile* file, std::int64_t header[2], bool last, std::vector<char>& bytes) {
  const auto type = static_cast<std::int32_t>(header[0] & 0xFFFFFFFF);
  const std::size_t arrays = rowHasArrays(type) ? 16 * static_cast<std::size_t>(header[1] + 2) : 0;
  const std::size_t at = bytes.size(), next = last ? 0 : 2 * sizeof(std::int64_t);
  bytes.resize(at + 2 * sizeof(std::int64_t) + arrays + next);
  std::memcpy(bytes.data() + at, header, 2 * sizeof(std::int64_t));
  char* to = bytes.data() + at + 2 * sizeof(std::int64_t);
  if (arrays + next > 0) readOrEnd(file, to, static_cast<std::int64_t>(arrays + next));
  if (!last) std::memcpy(header, to + arrays, next);
  bytes.resize(bytes.size() - next);
  return type;
}

}  // namespace qrv
