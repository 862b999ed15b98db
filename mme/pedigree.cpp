#include "mme/pedigree.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <queue>
#include <utility>

#include "mme/matrix_status.h"
#include "platform/matrix_service.h"
#include "platform/messages.h"
#include "runtime/large_blocks.h"
#include "runtime/missing_value.h"

namespace qrv {
namespace {

constexpr std::int32_t kPedigreeFault = 1012;

// A value of the data set as an identifier; missing counts as 0 (not given).
std::int64_t keyOf(double v) { return isMissing(v) ? 0 : static_cast<std::int64_t>(v); }

// Identifiers are integers that a double holds exactly: 3.5 would become animal 3, and a value
// beyond 2^53 no integer at all.
bool exactKey(double v) { return isMissing(v) || (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0); }

// Sorts the non-zero keys of slot by a least-significant-digit radix sort of (key, slot) pairs,
// linear in their number, and returns the distinct keys in ascending order; each slot then holds
// its key's position among them, or -1 for 0 (not given).
std::vector<std::int64_t> sortedKeyPositions(LargeVector<std::int64_t>& slot) {
  struct Entry {
    std::uint64_t key;  // key - smallest key: the order of the keys as an unsigned number
    std::int64_t slot;
  };
  std::int64_t lo = 0, hi = 0;
  std::size_t count = 0;
  for (std::int64_t v : slot)
    if (v != 0) {
      lo = count == 0 ? v : std::min(lo, v);
      hi = count == 0 ? v : std::max(hi, v);
      ++count;
    }
  LargeVector<Entry> entries(count), spare(count);
  count = 0;
  for (std::size_t k = 0; k < slot.size(); ++k) {
    if (slot[k] != 0)
      entries[count++] = Entry{static_cast<std::uint64_t>(slot[k]) - static_cast<std::uint64_t>(lo),
                               static_cast<std::int64_t>(k)};
    else
      slot[k] = -1;
  }
  // Digits of at most 11 bits, as few passes as the range of the keys needs.
  const int bits = std::bit_width(static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo));
  const int passes = (bits + 10) / 11;
  const int width = passes ? (bits + passes - 1) / passes : 0;
  std::vector<std::size_t> start(std::size_t{1} << width);
  for (int pass = 0; pass < passes; ++pass) {
    const int shift = pass * width;
    const std::uint64_t mask = (std::uint64_t{1} << width) - 1;
    std::fill(start.begin(), start.end(), 0);
    for (const Entry& e : entries) ++start[(e.key >> shift) & mask];
    std::size_t sum = 0;
    for (std::size_t& s : start) sum += std::exchange(s, sum);
    for (const Entry& e : entries) spare[start[(e.key >> shift) & mask]++] = e;
    entries.swap(spare);
  }
  LargeVector<Entry>().swap(spare);
  std::size_t distinct = 0;
  for (std::size_t k = 0; k < count; ++k) distinct += k == 0 || entries[k].key != entries[k - 1].key;
  std::vector<std::int64_t> keys;
  keys.reserve(distinct);
  for (std::size_t k = 0; k < count; ++k) {
    if (k == 0 || entries[k].key != entries[k - 1].key)
      keys.push_back(static_cast<std::int64_t>(entries[k].key + static_cast<std::uint64_t>(lo)));
    slot[entries[k].slot] = static_cast<std::int64_t>(keys.size()) - 1;
  }
  return keys;
}

}  // namespace

std::int64_t Pedigree::numberOf(std::int64_t key) const {
  auto it = std::lower_bound(keys.begin(), keys.end(), key);
  if (it == keys.end() || *it != key) return -1;
  // keys are in key order; records were renumbered, so map the key position to its new number.
  return records[static_cast<std::size_t>(it - keys.begin())].number;
}

void qrvqsort(PedigreeRecord* records, std::int64_t n) {
  std::sort(records, records + n,
            [](const PedigreeRecord& a, const PedigreeRecord& b) { return a.number < b.number; });
}

std::int32_t QrvBioRenum(std::vector<PedigreeRecord>& records, const std::vector<std::int64_t>& keys) {
  // Generations by a topological pass over the parent links: exact for any depth, and an
  // animal that is its own ancestor is found by name instead of after a pass limit.
  const std::int64_t n = static_cast<std::int64_t>(records.size());
  LargeVector<std::int32_t> pending(n, 0);
  LargeVector<std::int64_t> childStart(n + 1, 0), children;
  for (const auto& r : records) {
    for (std::int64_t p : {r.sire, r.dam})
      if (p >= 0) {
        ++pending[r.number];
        ++childStart[p + 1];
      }
  }
  for (std::int64_t i = 0; i < n; ++i) childStart[i + 1] += childStart[i];
  children.resize(static_cast<std::size_t>(childStart[n]));
  // Filling advances each start to the next one's; shifting back restores them.
  for (const auto& r : records)
    for (std::int64_t p : {r.sire, r.dam})
      if (p >= 0) children[childStart[p]++] = r.number;
  for (std::int64_t i = n; i > 0; --i) childStart[i] = childStart[i - 1];
  childStart[0] = 0;

  LargeVector<std::int64_t> generation(n, 0), queue;
  queue.reserve(n);
  for (std::int64_t i = 0; i < n; ++i)
    if (pending[i] == 0) queue.push_back(i);
  std::int64_t last = 0;
  for (std::size_t q = 0; q < queue.size(); ++q) {
    const std::int64_t i = queue[q];
    last = std::max(last, generation[i]);
    for (std::int64_t c = childStart[i]; c < childStart[i + 1]; ++c) {
      const std::int64_t k = children[c];
      generation[k] = std::max(generation[k], generation[i] + 1);
      if (--pending[k] == 0) queue.push_back(k);
    }
  }
  if (static_cast<std::int64_t>(queue.size()) < n) {
    for (std::int64_t i = 0; i < n; ++i)
      if (pending[i] != 0) {
        xpslog("biological order failed: Pedigree problem");
        xpslog("animal %ld is its own ancestor", keys[i]);
        return kPedigreeFault;
      }
  }
  // Numbers by generation, the current order within one: a counting sort.
  std::vector<std::int64_t> next(static_cast<std::size_t>(last) + 2, 0);
  for (std::int64_t g : generation) ++next[g + 1];
  for (std::int64_t g = 0; g <= last; ++g) next[g + 1] += next[g];
  LargeVector<std::int64_t>& renumber = generation;  // each animal's generation is read once, first
  for (std::int64_t i = 0; i < n; ++i) renumber[i] = next[generation[i]]++;
  for (auto& r : records) {
    r.number = renumber[r.number];
    if (r.sire >= 0) r.sire = renumber[r.sire];
    if (r.dam >= 0) r.dam = renumber[r.dam];
  }
  return 0;
}

std::vector<double> QrvInbreeding(const std::vector<PedigreeRecord>& records) {
  // Row i of L in A = L D L' traced through the ancestors, largest number first (an ancestor's
  // contributions are complete before it is expanded); F_i = sum_j L_ij^2 d_j - 1. What a visit
  // reads and writes of an ancestor shares one node: ancestors lie anywhere in a large pedigree,
  // and separate arrays would cost a cache miss each.
  struct Node {  // 32 bytes: large blocks are page-aligned, so a node never straddles two lines
    std::int64_t sire, dam;
    double d, l;
  };
  const std::int64_t n = static_cast<std::int64_t>(records.size());
  std::vector<double> f(n, 0.0);
  LargeVector<Node> node(n);
  for (const auto& r : records) node[r.number] = Node{r.sire, r.dam, 0.0, 0.0};
  std::priority_queue<std::int64_t> heap;
  std::vector<std::int64_t> touched;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t s = node[i].sire, m = node[i].dam;
    node[i].d = (s >= 0 && m >= 0) ? 0.5 - 0.25 * (f[s] + f[m]) : (s >= 0) ? 0.75 - 0.25 * f[s]
                                                                : (m >= 0) ? 0.75 - 0.25 * f[m] : 1.0;
    if (s < 0 || m < 0) continue;  // F = 0 without two known parents
    double sum = 0;
    node[i].l = 1.0;
    heap.push(i);
    touched.push_back(i);
    while (!heap.empty()) {
      const std::int64_t j = heap.top();
      heap.pop();
      while (!heap.empty() && heap.top() == j) heap.pop();
      const Node& at = node[j];
      sum += at.l * at.l * at.d;
      for (std::int64_t p : {at.sire, at.dam})
        if (p >= 0) {
          if (node[p].l == 0) {
            heap.push(p);
            touched.push_back(p);
          }
          node[p].l += 0.5 * at.l;
        }
    }
    for (std::int64_t t : touched) node[t].l = 0;
    touched.clear();
    f[i] = sum - 1.0;
  }
  return f;
}

std::int32_t QrvBuildAinv(MatrixManager* manager, const std::vector<PedigreeRecord>& records,
                          const std::vector<double>& inbreeding, MatrixObject** aInverse, double* logDetA) {
  // Off-diagonal elements go through the object's add; every row of a sparse object stores its
  // diagonal first, so the diagonal is summed here, in the same order, and written into the rows
  // after finish. That keeps half the additions and two in five elements out of the service's
  // assembly table, whose accesses at a million animals are misses.
  const std::int64_t n = static_cast<std::int64_t>(records.size());
  qrvMatrixCheck(manager->createSparse(aInverse, n));
  MatrixObject& a = qrvMatrixObject(*aInverse);
  static constexpr double kCoef[3][3] = {{1, -0.5, -0.5}, {-0.5, 0.25, 0.25}, {-0.5, 0.25, 0.25}};
  LargeVector<double> diagonal(n, 0.0);
  double logDet = 0;
  for (const auto& r : records) {
    double div = r.sire >= 0 ? 2.0 - inbreeding[r.sire] : 3.0;
    div = r.dam >= 0 ? div - inbreeding[r.dam] : div + 1.0;
    const double b = 4.0 / div;
    logDet -= std::log(b);
    const std::int64_t who[3] = {r.number, r.sire, r.dam};
    for (int x = 0; x < 3; ++x)
      for (int y = 0; y < 3; ++y) {
        if (who[x] < 0 || who[y] < 0 || who[y] < who[x]) continue;
        if (x == y) diagonal[who[x]] += b * kCoef[x][y];
        else qrvMatrixCheck(a.add(who[x], who[y], 1, b * kCoef[x][y]));
      }
  }
  qrvMatrixCheck(a.finish(missingValue()));
  for (std::int64_t i = 0; i < n; ++i) a.values[a.rowStarts[i]] = diagonal[i];
  a.stateWord = kMatrixStateChangedInPlace;
  *logDetA = logDet;
  return 0;
}

std::int32_t QrvPedigreeRecords(const double* individual, const double* sire, const double* dam, std::int64_t h,
                                std::vector<std::int64_t>& keys, std::vector<PedigreeRecord>& rec) {
  // The 3h values (individual, sire, dam of each observation) as keys, 0 when not given.
  keys.clear();
  LargeVector<std::int64_t> slot(static_cast<std::size_t>(3 * h));
  for (std::int64_t o = 0; o < h; ++o) {
    for (double v : {individual[o], sire[o], dam[o]})
      if (!exactKey(v)) {
        xpslog("pedigree observation %ld has an identifier that is not an integer: %g", o + 1, v);
        return kPedigreeFault;
      }
    slot[3 * o] = keyOf(individual[o]);
    if (slot[3 * o] == 0) {
      xpslog("pedigree observation %ld has no individual", o + 1);
      return kPedigreeFault;
    }
    slot[3 * o + 1] = keyOf(sire[o]);
    slot[3 * o + 2] = keyOf(dam[o]);
  }
  // Each slot then holds the position of its key among the distinct keys, -1 when not given.
  keys = sortedKeyPositions(slot);
  const std::int64_t n = static_cast<std::int64_t>(keys.size());
  rec.assign(n, PedigreeRecord{0, -1, -1, 0});
  for (std::int64_t i = 0; i < n; ++i) rec[i].number = i;
  std::vector<char> listed(n, 0);
  for (std::int64_t o = 0; o < h; ++o) {
    const std::int64_t i = slot[3 * o], id = keys[i];
    std::int64_t parents[2] = {-1, -1};
    for (int k = 0; k < 2; ++k) {
      const std::int64_t p = slot[3 * o + 1 + k];
      if (p < 0 || keys[p] < 0) continue;
      if (p == i) {
        xpslog("animal %ld is listed as its own parent", id);
        return kPedigreeFault;
      }
      const char mine = k == 0 ? 'M' : 'F', other = k == 0 ? 'F' : 'M';
      if (rec[p].mark == other) {
        xpslog(k == 0 ? "sire %ld has been a dam earler" : "dam %ld has been a sire earler", keys[p]);
        return kPedigreeFault;
      }
      rec[p].mark = mine;
      parents[k] = p;
    }
    if (listed[i] && (rec[i].sire != parents[0] || rec[i].dam != parents[1])) {
      xpslog("animal %ld is listed twice with different parents", id);
      return kPedigreeFault;
    }
    listed[i] = 1;
    rec[i].sire = parents[0];
    rec[i].dam = parents[1];
  }
  return 0;
}

std::vector<PedigreeRecord> QrvRecordsByNumber(const std::vector<PedigreeRecord>& records) {
  // Numbers are 0..n-1 after renumbering: each record goes straight to its place.
  std::vector<PedigreeRecord> byNumber(records.size());
  for (const auto& r : records) byNumber[r.number] = r;
  return byNumber;
}

std::int32_t QrvPedigreeBuild(MatrixManager* manager, const double* individual, const double* sire,
                              const double* dam, std::int64_t h, Pedigree* out) {
  auto& rec = out->records;
  if (std::int32_t rc = QrvPedigreeRecords(individual, sire, dam, h, out->keys, rec); rc != 0) return rc;
  if (std::int32_t rc = QrvBioRenum(rec, out->keys); rc != 0) return rc;
  // rec stays in key order, so numberOf maps key position -> number; a copy in number order
  // feeds the inbreeding and the matrix.
  const std::vector<PedigreeRecord> byNumber = QrvRecordsByNumber(rec);
  out->inbreeding = QrvInbreeding(byNumber);
  out->logDetA = 0;
  return QrvBuildAinv(manager, byNumber, out->inbreeding, &out->aInverse, &out->logDetA);
}

std::int32_t QrvReLevData(const Pedigree& pedigree, const double* levelValues, std::int64_t nLevels,
                          std::int64_t* numbers) {
  for (std::int64_t k = 0; k < nLevels; ++k) {
    numbers[k] = pedigree.numberOf(keyOf(levelValues[k]));
    if (numbers[k] < 0) {
      xpslog("individual %ld of the data is not in the pedigree", keyOf(levelValues[k]));
      return kPedigreeFault;
    }
  }
  return 0;
}

}  // namespace qrv
