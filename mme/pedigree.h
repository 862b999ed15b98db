// Inverse additive relationship matrix of a pedigree, built directly by Henderson's rules with
// the inbreeding coefficients of the parents, and log|A|.
#pragma once

#include <cstdint>
#include <vector>

namespace qrv {

class MatrixManager;
class MatrixObject;

// One record per individual after numbering: numbers in biological order (parents first),
// -1 for a parent not given.
struct PedigreeRecord {
  std::int64_t number;
  std::int64_t sire;
  std::int64_t dam;
  char mark;  // 0, 'M' seen as a sire, 'F' seen as a dam
};

struct Pedigree {
  std::vector<std::int64_t> keys;        // identifier of each number
  std::vector<PedigreeRecord> records;   // in key order, each with its biological number
  std::vector<double> inbreeding;        // F of each number
  MatrixObject* aInverse = nullptr;
  double logDetA = 0;

  // Number of an identifier, -1 when it is not in the pedigree.
  std::int64_t numberOf(std::int64_t key) const;
};

// Builds the pedigree of h observations (individual, sire, dam; a missing or 0 parent is not
// given). Identifiers that occur only as parents become founders. Returns 0, or 1012 after a
// log line naming the fault: an individual not given, an animal that is its own parent or
// ancestor, a value used as sire and as dam, parents given twice differently for one animal.
// The matrix object is created through the manager; a matrix-service failure also gives 1012.
std::int32_t QrvPedigreeBuild(MatrixManager* manager, const double* individual, const double* sire,
                              const double* dam, std::int64_t h, Pedigree* out);

// The identifiers of h observations in ascending order (individuals and parents, each once) and
// one record per identifier, numbered by its position, with its parents' positions. Returns 0,
// or 1012 after a log line naming the first faulty observation.
std::int32_t QrvPedigreeRecords(const double* individual, const double* sire, const double* dam, std::int64_t h,
                                std::vector<std::int64_t>& keys, std::vector<PedigreeRecord>& records);

// Renumbers records in biological order (generation by generation, the current order within a
// generation); returns 0, or 1012 when the pedigree has a loop.
std::int32_t QrvBioRenum(std::vector<PedigreeRecord>& records, const std::vector<std::int64_t>& keys);

// Inbreeding coefficients of records in biological order.
std::vector<double> QrvInbreeding(const std::vector<PedigreeRecord>& records);

// Fills a new sparse A^-1 through the manager and sets the log-determinant of A.
std::int32_t QrvBuildAinv(MatrixManager* manager, const std::vector<PedigreeRecord>& records,
                          const std::vector<double>& inbreeding, MatrixObject** aInverse, double* logDetA);

// A copy of renumbered records (numbers 0..n-1) in number order.
std::vector<PedigreeRecord> QrvRecordsByNumber(const std::vector<PedigreeRecord>& records);

// Sorts records by number.
void qrvqsort(PedigreeRecord* records, std::int64_t n);

// Numbers of the levels of the individual CLASS variable (raw values); returns 0, or 1012 after a
// log line when a level is not in the pedigree.
std::int32_t QrvReLevData(const Pedigree& pedigree, const double* levelValues, std::int64_t nLevels,
                          std::int64_t* numbers);

}  // namespace qrv

namespace qrv {

struct QrvContext;

// Reads the pedigree data set of the request (numeric variables "individual", "sire", "dam") and
// builds the pedigree into out, its A^-1 into ctx->aInverse. Returns 0 (also without a request),
// 1 when one of the variables is absent, 1012 after a log line for any other fault.
std::int32_t QrvPedLev(QrvContext* ctx, Pedigree* out);

// After the RANDOM design is levelized: finds the CLASS variable "individual" and the RANDOM
// statement of its main effect (VC, alone, one block), maps the effect's levels to pedigree
// numbers and leaves A^-1 in the order of the effect's columns in ctx->aInverse, log|A| in the
// request, and the statement marked as the pedigree effect. Returns 0, or 1012 after a log line.
std::int32_t QrvPedigreeEffect(QrvContext* ctx, Pedigree& pedigree);

}  // namespace qrv
