// The external sort: sorted runs of the work buffer's size, merged through utility files.
#include "platform/sort.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <queue>
#include <vector>

#include "host/data/data_log.h"
#include "platform/datasets.h"
#include "platform/utilfiles.h"
#include "runtime/missing_value.h"

namespace qrv {

namespace {

// Stands in when the caller gives no work buffer or one smaller than a single record.
constexpr std::int64_t kDefaultRunRecords = 10000;

inline int sortFailure(unsigned code) { return static_cast<int>(makeFailure(kDataFacility, 64 + code)); }

// Keys are compared in order and the first difference decides. Zero means equal on every key,
// which is also the answer when there are no keys, so such records keep their input order.
int compareRecords(const SortRequest& r, const char* a, const char* b) {
  for (std::int32_t k = 0; k < r.keyCount; ++k) {
    const SortKey& key = r.keys[k];
    int c;
    if (key.type == kSortKeyDouble) {
      double x, y;
      // Copied out because a key may start at an offset that is not aligned for a double.
      std::memcpy(&x, a + key.offset, 8);
      std::memcpy(&y, b + key.offset, 8);
      c = compareWithMissing(x, y);
    } else {
      c = std::memcmp(a + key.offset, b + key.offset, static_cast<std::size_t>(key.length));
      // memcmp may return any int; reduced to -1, 0 or 1, it can be negated for a descending key
      // without overflow.
      c = (c > 0) - (c < 0);
    }
    if (c != 0) return key.order == kSortDescending ? -c : c;
  }
  return 0;
}

// Keeps compareRecords inside the record: with a length of 20, an 8-byte key may start at 12 but
// not at 13. A double key must be 8 bytes long because that many are copied whatever its length
// says. The length of at least 1 also guards the division in run().
bool validKeys(const SortRequest& r) {
  if (r.recordLength < 1 || r.keyCount < 0 || r.keyCount > kMaxSortKeys) return false;
  for (std::int32_t k = 0; k < r.keyCount; ++k) {
    const SortKey& key = r.keys[k];
    if (key.offset < 0 || key.length < 1 || key.offset + key.length > r.recordLength) return false;
    if (key.type == kSortKeyDouble && key.length != 8) return false;
    if (key.type != kSortKeyDouble && key.type != kSortKeyChars) return false;
  }
  return true;
}

// During the merge `record` holds the run's next record not yet put out. The file is closed by
// Sorter, not here.
struct RunFile {
  UtilFile* file = nullptr;
  std::vector<char> record;
};

class Sorter {
 public:
  Sorter(SortRequest& r, SortExit get, SortExit put) : r_(r), get_(get), put_(put) {}
  ~Sorter() {
    for (RunFile& run : runs_) {
      if (run.file) xcclose(run.file, 1);
    }
  }

  // Returns the number of records sorted, or a negative code from the step that failed. With room
  // for 100 records, an input of 250 becomes runs of 100, 100 and 50.
  std::int64_t run() {
    std::size_t len = static_cast<std::size_t>(r_.recordLength);
    // The work buffer only sets the size of a run; the records themselves are held in `chunk`.
    std::int64_t cap = r_.workBytes / r_.recordLength;
    if (r_.workBuffer == nullptr || cap < 1) cap = kDefaultRunRecords;
    std::vector<char> chunk(static_cast<std::size_t>(cap) * len);
    std::int64_t total = 0;
    for (;;) {
      // A full chunk leaves rc at 0, so the end shows only on the next pass: exactly 100 records
      // with room for 100 go to a run file, the next pass gets none, and the merge copies that one
      // run out.
      std::int64_t n = 0;
      int rc = 0;
      while (n < cap && (rc = get_(&r_, chunk.data() + static_cast<std::size_t>(n) * len, 0)) == 0) ++n;
      if (rc < 0) return rc;
      if (n > 0) {
        // Positions are sorted instead of records, whose length is known only at run time.
        std::vector<std::int64_t> order(static_cast<std::size_t>(n));
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
          return compareRecords(r_, chunk.data() + a * static_cast<std::int64_t>(len),
                                chunk.data() + b * static_cast<std::int64_t>(len)) < 0;
        });
        // All of the input in one run: straight to the output.
        if (rc == kUtilEnd && runs_.empty()) {
          for (std::int64_t i : order) {
            int p = put_(&r_, chunk.data() + i * static_cast<std::int64_t>(len), 0);
            if (p < 0) return p;
          }
          return total + n;
        }
        RunFile run;
        int o = xcopen(&run.file, nullptr);
        if (o < 0) return o;
        // Stored before anything is written, so that the destructor closes the file if a write
        // fails.
        runs_.push_back(std::move(run));
        for (std::int64_t i : order) {
          int w = xcwrite(runs_.back().file, chunk.data() + i * static_cast<std::int64_t>(len), r_.recordLength);
          if (w < 0) return w;
        }
        total += n;
      }
      if (rc == kUtilEnd) break;
    }
    return merge(total);
  }

 private:
  // Holds one record per run in memory. A run is in the heap only while its record waits to be put
  // out; with no runs, nothing is put and the total is 0.
  std::int64_t merge(std::int64_t total) {
    std::size_t len = static_cast<std::size_t>(r_.recordLength);
    // A stable merge: equal keys come out in run order, and runs hold the input in order.
    auto greater = [&](std::size_t a, std::size_t b) {
      int c = compareRecords(r_, runs_[a].record.data(), runs_[b].record.data());
      // The queue keeps its greatest element on top, so the order is reversed to bring up the
      // smallest record.
      return c != 0 ? c > 0 : a > b;
    };
    std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(greater)> heap(greater);
    for (std::size_t k = 0; k < runs_.size(); ++k) {
      RunFile& run = runs_[k];
      run.record.resize(len);
      // Writing left the file at its end; it is read from the start.
      if (xcpoint(run.file, 0) < 0) return sortFailure(2);
      int rc = xcread(run.file, run.record.data(), r_.recordLength);
      if (rc < 0) return rc;
      if (rc == 0) heap.push(k);
    }
    while (!heap.empty()) {
      std::size_t k = heap.top();
      // Taken off before its record is overwritten: the heap compares through these buffers.
      heap.pop();
      int p = put_(&r_, runs_[k].record.data(), 0);
      if (p < 0) return p;
      int rc = xcread(runs_[k].file, runs_[k].record.data(), r_.recordLength);
      if (rc < 0) return rc;
      if (rc == 0) heap.push(k);
    }
    return total;
  }

  SortRequest& r_;
  SortExit get_;
  SortExit put_;
  std::vector<RunFile> runs_;
};

}  // namespace

// The order is init, sort, return, term. A failed init ends the call at once; after a failed sort
// the last two still run and are given its status. The first failure is the one returned.
std::int64_t zsortap(SortBlock* block) {
  if (block == nullptr || !validKeys(block->request)) {
    datalog::write(50, {});
    return sortFailure(1);
  }
  SortRequest& r = block->request;
  SortExit init = block->callableInit ? block->callableInit : block->initExit;
  if (init != nullptr) {
    int rc = init(&r, nullptr, 0);
    if (rc < 0) return rc;
  }
  auto exitAt = [&](int slot, SortExit fallback) {
    if (block->callableExits[slot] != nullptr) return block->callableExits[slot];
    return block->exits[slot] != nullptr ? block->exits[slot] : fallback;
  };
  SortExit get = exitAt(kSortGetExit, &zxcget);
  SortExit put = exitAt(kSortPutExit, &zxcput);
  SortExit ret = exitAt(kSortReturnExit, nullptr);
  std::int64_t result;
  {
    // The inner scope closes the run files before the return and term exits are called.
    Sorter sorter(r, get, put);
    result = sorter.run();
  }
  // Every negative result began as an int, so the narrowing loses nothing; a record count becomes
  // status 0.
  int status = result < 0 ? static_cast<int>(result) : 0;
  if (status < 0) datalog::write(51, {std::to_string(status)});
  if (ret != nullptr) {
    int rc = ret(&r, nullptr, status);
    if (rc < 0 && status == 0) status = rc;
  }
  SortExit term = block->callableTerm ? block->callableTerm : block->termExit;
  if (term != nullptr) {
    int rc = term(&r, nullptr, status);
    if (rc < 0 && status == 0) status = rc;
  }
  return status < 0 ? status : result;
}

int zsorxci(SortRequest*, void*, int) { return 0; }

// Hands the status back unchanged, so as a term exit it neither hides a failure nor adds one.
int zsorxct(SortRequest*, void*, int status) { return status; }

// The get exit used when the block names none. Its result steers run(): 0 for a record, kUtilEnd
// at the end, negative for a failure.
int zxcget(SortRequest* r, void* record, int) {
  if (r == nullptr || r->input == nullptr) return sortFailure(3);
  return xcread(r->input, record, r->recordLength);
}

int zxcput(SortRequest* r, void* record, int) {
  if (r == nullptr || r->output == nullptr) return sortFailure(3);
  return xcwrite(r->output, record, r->recordLength);
}

// Puts the output back at its start, whatever the status. It is no default: zsortap calls a return
// exit only if the block names one.
int zxcrtn(SortRequest* r, void*, int) {
  if (r == nullptr || r->output == nullptr) return sortFailure(3);
  return xcpoint(r->output, 0);
}

}  // namespace qrv
