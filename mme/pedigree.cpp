#include "mme/pedigree.h"

#include <algorithm>
#include <cmath>
#include <queue>

#include "mme/matrix_status.h"
#include "platform/matrix_service.h"
#include "platform/messages.h"
#include "runtime/missing_value.h"

namespace qrv {
namespace {

constexpr std::int32_t kPedigreeFault = 1012;

// A value of the data set as an identifier; missing counts as 0 (not given).
std::int64_t keyOf(double v) { return isMissing(v) ? 0 : static_cast<std::int64_t>(v); }

// Identifiers are integers that a double holds exactly: 3.5 would become animal 3, and a value
// beyond 2^53 no integer at all.
bool exactKey(double v) { return isMissing(v) || (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0); }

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
  std::vector<std::int32_t> pending(n, 0);
  std::vector<std::int64_t> childStart(n + 1, 0), children;
  for (const auto& r : records) {
    for (std::int64_t p : {r.sire, r.dam})
      if (p >= 0) {
        ++pending[r.number];
        ++childStart[p + 1];
      }
  }
  for (std::int64_t i = 0; i < n; ++i) childStart[i + 1] += childStart[i];
  children.resize(static_cast<std::size_t>(childStart[n]));
  std::vector<std::int64_t> fill(childStart.begin(), childStart.end() - 1);
  for (const auto& r : records)
    for (std::int64_t p : {r.sire, r.dam})
      if (p >= 0) children[fill[p]++] = r.number;

  std::vector<std::int64_t> generation(n, 0), queue;
  queue.reserve(n);
  for (std::int64_t i = 0; i < n; ++i)
    if (pending[i] == 0) queue.push_back(i);
  for (std::size_t q = 0; q < queue.size(); ++q) {
    const std::int64_t i = queue[q];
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
  // Stable numbering by generation, then the current order.
  std::vector<std::int64_t> order(n);
  for (std::int64_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::int64_t a, std::int64_t b) { return generation[a] < generation[b]; });
  std::vector<std::int64_t> renumber(n);
  for (std::int64_t k = 0; k < n; ++k) renumber[order[k]] = k;
  for (auto& r : records) {
    r.number = renumber[r.number];
    if (r.sire >= 0) r.sire = renumber[r.sire];
    if (r.dam >= 0) r.dam = renumber[r.dam];
  }
  return 0;
}

std::vector<double> QrvInbreeding(const std::vector<PedigreeRecord>& records) {
  // Row i of L in A = L D L' traced through the ancestors, largest number first (an ancestor's
  // contributions are complete before it is expanded); F_i = sum_j L_ij^2 d_j - 1.
  const std::int64_t n = static_cast<std::int64_t>(records.size());
  std::vector<double> f(n, 0.0), d(n, 0.0), l(n, 0.0);
  std::vector<std::int64_t> sire(n), dam(n);
  for (const auto& r : records) {
    sire[r.number] = r.sire;
    dam[r.number] = r.dam;
  }
  std::priority_queue<std::int64_t> heap;
  std::vector<std::int64_t> touched;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t s = sire[i], m = dam[i];
    d[i] = (s >= 0 && m >= 0) ? 0.5 - 0.25 * (f[s] + f[m]) : (s >= 0) ? 0.75 - 0.25 * f[s]
                                                          : (m >= 0) ? 0.75 - 0.25 * f[m] : 1.0;
    if (s < 0 || m < 0) continue;  // F = 0 without two known parents
    double sum = 0;
    l[i] = 1.0;
    heap.push(i);
    touched.push_back(i);
    while (!heap.empty()) {
      const std::int64_t j = heap.top();
      heap.pop();
      while (!heap.empty() && heap.top() == j) heap.pop();
      sum += l[j] * l[j] * d[j];
      for (std::int64_t p : {sire[j], dam[j]})
        if (p >= 0) {
          if (l[p] == 0) {
            heap.push(p);
            touched.push_back(p);
          }
          l[p] += 0.5 * l[j];
        }
    }
    for (std::int64_t t : touched) l[t] = 0;
    touched.clear();
    f[i] = sum - 1.0;
  }
  return f;
}

std::int32_t QrvBuildAinv(MatrixManager* manager, const std::vector<PedigreeRecord>& records,
                          const std::vector<double>& inbreeding, MatrixObject** aInverse, double* logDetA) {
  const std::int64_t n = static_cast<std::int64_t>(records.size());
  qrvMatrixCheck(manager->createSparse(aInverse, n));
  MatrixObject& a = qrvMatrixObject(*aInverse);
  static constexpr double kCoef[3][3] = {{1, -0.5, -0.5}, {-0.5, 0.25, 0.25}, {-0.5, 0.25, 0.25}};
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
        qrvMatrixCheck(a.add(who[x], who[y], 1, b * kCoef[x][y]));
      }
  }
  qrvMatrixCheck(a.finish(missingValue()));
  *logDetA = logDet;
  return 0;
}

std::int32_t QrvPedigreeRecords(const double* individual, const double* sire, const double* dam, std::int64_t h,
                                std::vector<std::int64_t>& keys, std::vector<PedigreeRecord>& rec) {
  keys.clear();
  for (std::int64_t o = 0; o < h; ++o) {
    for (double v : {individual[o], sire[o], dam[o]})
      if (!exactKey(v)) {
        xpslog("pedigree observation %ld has an identifier that is not an integer: %g", o + 1, v);
        return kPedigreeFault;
      }
    const std::int64_t id = keyOf(individual[o]);
    if (id == 0) {
      xpslog("pedigree observation %ld has no individual", o + 1);
      return kPedigreeFault;
    }
    keys.push_back(id);
    if (std::int64_t s = keyOf(sire[o]); s != 0) keys.push_back(s);
    if (std::int64_t m = keyOf(dam[o]); m != 0) keys.push_back(m);
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  const std::int64_t n = static_cast<std::int64_t>(keys.size());
  auto position = [&](std::int64_t key) {
    return static_cast<std::int64_t>(std::lower_bound(keys.begin(), keys.end(), key) - keys.begin());
  };
  rec.assign(n, PedigreeRecord{0, -1, -1, 0});
  for (std::int64_t i = 0; i < n; ++i) rec[i].number = i;
  std::vector<char> listed(n, 0);
  for (std::int64_t o = 0; o < h; ++o) {
    const std::int64_t id = keyOf(individual[o]);
    const std::int64_t i = position(id);
    std::int64_t parents[2] = {-1, -1};
    const std::int64_t raw[2] = {keyOf(sire[o]), keyOf(dam[o])};
    for (int k = 0; k < 2; ++k) {
      if (raw[k] <= 0) continue;
      if (raw[k] == id) {
        xpslog("animal %ld is listed as its own parent", id);
        return kPedigreeFault;
      }
      const std::int64_t p = position(raw[k]);
      const char mine = k == 0 ? 'M' : 'F', other = k == 0 ? 'F' : 'M';
      if (rec[p].mark == other) {
        xpslog(k == 0 ? "sire %ld has been a dam earler" : "dam %ld has been a sire earler", raw[k]);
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
  std::vector<PedigreeRecord> byNumber = records;
  qrvqsort(byNumber.data(), static_cast<std::int64_t>(byNumber.size()));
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
