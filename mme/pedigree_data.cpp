#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include "levelize/design.h"
#include "mme/matrix_status.h"
#include "mme/pedigree.h"
#include "platform/datasets.h"
#include "platform/messages.h"
#include "platform/matrix_service.h"
#include "platform/parser.h"
#include "runtime/missing_value.h"
#include "shell/context.h"
#include "shell/requests.h"

namespace qrv {

std::int32_t QrvPedLev(QrvContext* ctx, Pedigree* out) {
  if (!ctx->pedigree || !ctx->pedigree->dataSet) return 0;
  const DataSetName* name = ctx->pedigree->dataSet;
  const std::string text =
      name->library[0] ? std::string(name->library) + "." + name->member : std::string(name->member);
  DataSet* ds = xdsopen(text);
  if (!ds) return 1012;  // the data service has written why
  static const char* const kVars[3] = {"individual", "sire", "dam"};
  std::int32_t numbers[3] = {0, 0, 0};
  for (int v = 0; v < 3; ++v) {
    xvfind(ds, kVars[v], static_cast<int>(std::char_traits<char>::length(kVars[v])), &numbers[v], 0);
    if (numbers[v] == 0) {
      xoclose(ds, 0);
      return 1;
    }
    VarDescriptor* d = nullptr;
    if (xvname(ds, numbers[v], &d) != 0 || !d || d->type != kNumericVar) {
      // Identifiers are integer keys, so the three variables must be numeric.
      xpslog("pedigree variable %s must be NUMERIC", kVars[v]);
      xoclose(ds, 0);
      return 1012;
    }
  }
  std::vector<double> cols[3];
  xopnt(ds, 0);
  while (xoget(ds, 0) == 0)
    for (int v = 0; v < 3; ++v) {
      double x = 0;
      xvget1f(ds, numbers[v], &x);
      cols[v].push_back(x);
    }
  xoclose(ds, 0);
  const std::int32_t rc = QrvPedigreeBuild(ctx->matrixManager, cols[0].data(), cols[1].data(), cols[2].data(),
                                           static_cast<std::int64_t>(cols[0].size()), out);
  if (rc == 0) ctx->aInverse = out->aInverse;
  return rc;
}

}  // namespace qrv

namespace qrv {

namespace {

bool namedIndividual(std::string_view name) {
  constexpr std::string_view kIndividual = "individual";
  if (name.size() != kIndividual.size()) return false;
  for (std::size_t k = 0; k < name.size(); ++k)
    if (std::tolower(static_cast<unsigned char>(name[k])) != kIndividual[k]) return false;
  return true;
}

// The RANDOM statement of the animal effect: VC, the main effect of the CLASS variable
// "individual" alone, one block (no SUBJECT= or GROUP=). Null when no statement has it; a log
// line and 1012 when the effect stands in a statement of another shape.
RandomSpec* animalStatement(QrvContext* ctx, const ClassVarRec* individual, std::int32_t* rc) {
  const LevContext* d = ctx->randomDesign;
  *rc = 0;
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) {
    RandomSpec& r = ctx->randomSpecs[s];
    for (std::int32_t e = 0; e < r.nEffects; ++e) {
      const EffectRec& ef = r.firstEffectRec[e];
      const bool animal = ef.nAllClass == 1 && ef.nParts == 0 && ef.nCont == 0 &&
                          &d->classVars[ef.allClass[0]] == individual;
      if (!animal) continue;
      if (r.type != kCovVC || r.nEffects != 1 || r.subjectEffectRec || r.groupEffectRec) {
        xpslog("the effect individual of the pedigree must stand alone in a RANDOM statement of TYPE=VC without "
               "SUBJECT= or GROUP=");
        *rc = 1012;
        return nullptr;
      }
      return &r;
    }
  }
  return nullptr;
}

}  // namespace

std::int32_t QrvPedigreeEffect(QrvContext* ctx, Pedigree& pedigree) {
  for (std::int32_t s = 0; s < ctx->nRandom; ++s) ctx->randomSpecs[s].pedigreeEffect = 0;
  const LevContext* d = ctx->randomDesign;
  const ClassVarRec* individual = nullptr;
  for (std::int32_t k = 0; d && k < d->nClass; ++k)
    if (d->classVars[k].var && namedIndividual(d->classVars[k].var->nameView())) individual = &d->classVars[k];
  if (individual == nullptr) {
    xpslog("NO individual class in data");
    return 1012;
  }
  if (individual->var->type != kNumericVar) {
    xpslog("NO individual class in data must be NUMERIC");
    return 1012;
  }
  std::int32_t rc = 0;
  RandomSpec* animal = animalStatement(ctx, individual, &rc);
  if (rc != 0) return rc;
  if (animal == nullptr) {
    xpslog("no RANDOM statement has the effect individual of the pedigree");
    return 1012;
  }
  // Pedigree number of each column of the effect.
  const EffectRec& ef = animal->firstEffectRec[0];
  const std::int64_t nColumns = ef.nColumns, n = static_cast<std::int64_t>(pedigree.keys.size());
  std::vector<double> raw(static_cast<std::size_t>(nColumns));
  for (std::int64_t c = 0; c < nColumns; ++c) {
    raw[c] = individual->rawValues[ef.combos[c]].number;
    // Two levels must not fall on one animal, as 5 and 5.5 would.
    if (isMissing(raw[c]) || raw[c] != std::trunc(raw[c])) {
      xpslog("individual %g of the data is not an integer identifier", raw[c]);
      return 1012;
    }
  }
  std::vector<std::int64_t> number(static_cast<std::size_t>(nColumns));
  if (QrvReLevData(pedigree, raw.data(), nColumns, number.data()) != 0) return 1012;
  // The effect's columns are the animals of the data; every animal of the pedigree needs one
  // (a record with a missing response gives an ancestor its column).
  std::vector<std::int64_t> column(static_cast<std::size_t>(n), -1);
  for (std::int64_t c = 0; c < nColumns; ++c) column[number[c]] = c;
  for (const PedigreeRecord& rec : pedigree.records)
    if (column[rec.number] < 0) {
      xpslog("pedigree animal %ld is not a level of individual in the data", pedigree.keys[&rec - pedigree.records.data()]);
      return 1012;
    }
  // A^-1 in the order of the effect's columns.
  MatrixObject& byNumber = *pedigree.aInverse;
  MatrixObject* byColumn = nullptr;
  qrvMatrixCheck(ctx->matrixManager->createSparse(&byColumn, n));
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t e = byNumber.rowStarts[i]; e < byNumber.rowStarts[i + 1]; ++e)
      qrvMatrixCheck(byColumn->add(column[i], column[byNumber.colIdx[e]], 1, byNumber.values[e]));
  qrvMatrixCheck(byColumn->finish(missingValue()));
  ctx->matrixManager->releaseObject(&pedigree.aInverse);
  pedigree.aInverse = ctx->aInverse = byColumn;
  ctx->pedigree->nIndividuals = n;
  ctx->pedigree->logDetA = pedigree.logDetA;
  animal->pedigreeEffect = 1;
  return 0;
}

}  // namespace qrv
