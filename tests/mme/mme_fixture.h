// A BY group laid out by hand (fixed columns, RANDOM statements of any TYPE with subjects and
// GROUP= levels, an optional REPEATED statement), its used rows written to UTDATA, and the
// equations the builders must produce, computed densely from the same rows.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "host/jzesm/manager.h"
#include "host/step.h"
#include "levelize/design.h"
#include "mme/pedigree.h"
#include "mme/row_buffers.h"
#include "mme/util_rows.h"
#include "platform/matrix_service.h"
#include "platform/supervisor.h"
#include "runtime/missing_value.h"
#include "shell/context.h"
#include "shell/requests.h"

namespace qrv::test {

using Matrix = std::vector<std::vector<double>>;

inline Matrix zeros(std::int64_t n) { return Matrix(n, std::vector<double>(n, 0.0)); }

// Inverse of a symmetric positive definite matrix (Gauss-Jordan without pivoting).
inline Matrix inverse(Matrix a) {
  const std::int64_t n = static_cast<std::int64_t>(a.size());
  Matrix inv = zeros(n);
  for (std::int64_t i = 0; i < n; ++i) inv[i][i] = 1.0;
  for (std::int64_t c = 0; c < n; ++c) {
    const double piv = a[c][c];
    for (std::int64_t j = 0; j < n; ++j) a[c][j] /= piv, inv[c][j] /= piv;
    for (std::int64_t i = 0; i < n; ++i)
      if (i != c) {
        const double f = a[i][c];
        for (std::int64_t j = 0; j < n; ++j) a[i][j] -= f * a[c][j], inv[i][j] -= f * inv[c][j];
      }
  }
  return inv;
}

// log det of a symmetric positive definite matrix by Cholesky.
inline double logDet(Matrix a) {
  const std::int64_t n = static_cast<std::int64_t>(a.size());
  double ld = 0.0;
  for (std::int64_t k = 0; k < n; ++k) {
    for (std::int64_t j = 0; j < k; ++j) a[k][k] -= a[k][j] * a[k][j];
    ld += std::log(a[k][k]);
    const double d = std::sqrt(a[k][k]);
    a[k][k] = d;
    for (std::int64_t m = k + 1; m < n; ++m) {
      for (std::int64_t j = 0; j < k; ++j) a[m][k] -= a[m][j] * a[k][j];
      a[m][k] /= d;
    }
  }
  return ld;
}

// A root of order n whose parameters are its entries within the band, by rows.
inline Matrix bandedRoot(const double* t, std::int64_t n, std::int64_t band) {
  Matrix l = zeros(n);
  for (std::int64_t i = 0, at = 0; i < n; ++i)
    for (std::int64_t j = std::max<std::int64_t>(0, i - band + 1); j <= i; ++j) l[i][j] = t[at++];
  return l;
}

// The additive relationship matrix of animals 1..N by the tabular method: records (animal,
// sire, dam), 0 for a parent not known, parents listed before their offspring.
inline Matrix tabularRelationship(const std::vector<std::array<std::int64_t, 3>>& pedigree) {
  const std::size_t n = pedigree.size();
  Matrix a = zeros(static_cast<std::int64_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t s = pedigree[i][1] - 1, d = pedigree[i][2] - 1;
    for (std::size_t j = 0; j < i; ++j) {
      const double v = 0.5 * ((s >= 0 ? a[j][s] : 0.0) + (d >= 0 ? a[j][d] : 0.0));
      a[i][j] = a[j][i] = v;
    }
    a[i][i] = 1.0 + (s >= 0 && d >= 0 ? 0.5 * a[s][d] : 0.0);
  }
  return a;
}

// Fourteen animals over four generations with inbreeding (sire-daughter and half-sib matings).
inline const std::vector<std::array<std::int64_t, 3>> kInbredPedigree{
    {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 1, 2},   {5, 1, 3},   {6, 4, 5},   {7, 4, 3},
    {8, 6, 7}, {9, 1, 5}, {10, 6, 2}, {11, 9, 8}, {12, 9, 7}, {13, 9, 10}, {14, 11, 12}};

// The covariance of one G block written out from its TYPE's definition.
inline Matrix gBlock(std::int32_t type, std::int32_t band, std::int64_t n, const std::vector<std::int32_t>& cols,
                     const double* t) {
  Matrix g = zeros(n);
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j < n; ++j) {
      const auto d = static_cast<double>(i > j ? i - j : j - i);
      switch (type) {
        case kCovVC: {
          std::int64_t e = 0, end = cols[0];
          while (i >= end) end += cols[++e];
          g[i][j] = i == j ? t[e] : 0.0;
          break;
        }
        case kCovCS: g[i][j] = t[1] + (i == j ? t[0] : 0.0); break;
        case kCovUN:
        case kCovCHOL: {
          const Matrix l = bandedRoot(t, n, band);
          for (std::int64_t k = 0; k <= std::min(i, j); ++k) g[i][j] += l[i][k] * l[j][k];
          break;
        }
        case kCovAR: g[i][j] = t[0] * std::pow(t[1], d); break;
        case kCovTOEP: g[i][j] = band == 1 ? (i == j ? t[0] : 0.0) : t[static_cast<std::int64_t>(d)]; break;
        case kCovCSH:
        case kCovUCH: g[i][j] = i == j ? t[i] : std::sqrt(t[i] * t[j]) * t[n]; break;
        case kCovUC: g[i][j] = i == j ? t[0] : t[0] * t[1]; break;
      }
    }
  return g;
}

inline std::int64_t blockParms(std::int32_t type, std::int64_t n, std::int32_t nEffects, std::int64_t band) {
  const std::int64_t b = std::min(band, n);
  switch (type) {
    case kCovVC: return nEffects;
    case kCovUN:
    case kCovCHOL: return b * (2 * n - b + 1) / 2;
    case kCovTOEP: return 1;
    case kCovCSH:
    case kCovUCH: return n < 2 ? 1 : n + 1;
    default: return 2;
  }
}

struct StatementDef {
  std::int32_t type;
  std::int32_t band = 1;
  std::vector<std::int32_t> effectColumns;
  std::int64_t subjects = 1, groups = 1;
  // The animal effect of a pedigree (VC, one effect of N columns): (animal, sire, dam), animals
  // numbered 1..N in column order.
  std::vector<std::array<std::int64_t, 3>> pedigree = {};
};

struct RepeatedDef {
  std::int32_t type;
  std::int64_t order;        // positions per block
  std::int64_t subjects;
  std::int64_t groups = 1;
  std::int32_t band = kBandFull;
};

// One used observation: its design entries by column, response and weight, REPEATED position.
struct Obs {
  std::vector<std::pair<std::int64_t, double>> entries;
  double y = 0, w = 1;
  std::int64_t position = -1;
  std::int64_t subject = 0, group = 0;  // of the REPEATED statement
};

class MmeFixture : public ::testing::Test {
 protected:
  void SetUp() override { fresh(); }
  void TearDown() override { release(); }

  // A new service and context (for one case of a table).
  void fresh() {
    release();
    service = jzesm::createMatrixService();
    ctx = std::make_unique<QrvContext>();
    files = UtilFileSet{};
  }
  void release() {
    if (ctx && ctx->matrixManager) ctx->matrixManager->destroy(&ctx->matrixManager);
    if (service) service->release();
    service.reset();
  }

  // Lays out p fixed columns, the statements and the REPEATED structure; theta holds every
  // parameter in layout order (the residual variance last).
  void layout(std::int64_t p, std::vector<StatementDef> stmts, const std::vector<double>& parms,
              const RepeatedDef* rep = nullptr) {
    defs = std::move(stmts);
    ctx->matrixManager = service->createManager();
    MatrixManager* mgr = ctx->matrixManager;
    theta = parms;
    ctx->theta = theta.data();
    ctx->nFixedColumns = p;
    ctx->nRandom = static_cast<std::int32_t>(defs.size());
    specs.assign(defs.size(), RandomSpec{});
    effects.clear();
    effects.resize(defs.size());
    blocks.assign(defs.size(), {});
    std::int64_t parm = 0, column = 0;
    for (std::size_t s = 0; s < defs.size(); ++s) {
      const StatementDef& d = defs[s];
      RandomSpec& r = specs[s];
      for (std::int32_t c : d.effectColumns) {
        EffectRec e{};
        e.nColumns = c;
        effects[s].push_back(e);
      }
      r.type = d.type;
      r.band = d.band;
      r.nEffects = static_cast<std::int32_t>(d.effectColumns.size());
      r.firstEffectRec = effects[s].data();
      r.blockOrder = 0;
      for (std::int32_t c : d.effectColumns) r.blockOrder += c;
      r.groupCount = d.groups;
      r.subjectCount = d.subjects;
      r.subjectColumns = r.blockOrder * d.groups;
      r.statementColumns = r.subjectColumns * d.subjects;
      r.blockParmCount = blockParms(d.type, r.blockOrder, r.nEffects, d.band);
      if (!d.pedigree.empty()) usePedigree(r, d.pedigree);
      r.parmCount = r.blockParmCount * d.groups;
      r.firstParm = parm;
      r.firstRandomColumn = column;
      r.parmValues = theta.data() + parm;
      ctx->nRandomEffects += r.nEffects;
      blocks[s].resize(d.groups);
      for (std::int64_t b = 0; b < d.groups; ++b) {
        const bool diagonal = d.type == kCovVC || (d.type == kCovTOEP && d.band == 1);
        MatrixObject** slot = &blocks[s][b];
        EXPECT_EQ(diagonal ? mgr->createDiagonal(slot, r.blockOrder) : mgr->createDense(slot, r.blockOrder), kMatrixOk);
      }
      r.blockObjects = blocks[s].data();
      parm += r.parmCount;
      column += r.statementColumns;
    }
    ctx->randomSpecs = specs.data();
    ctx->nGParms = parm;
    const std::int64_t q = column;
    ctx->nRandomColumns = q;
    ctx->mmeOrder = ctx->mmeOrder2 = p + q;
    if (rep != nullptr) {
      repeated = RepeatedSpec{};
      repeated.type = rep->type;
      repeated.blockOrder = rep->order;
      repeated.subjectCount = rep->subjects;
      repeated.groupCount = rep->groups;
      repeated.firstParm = parm;
      repeated.parmValues = theta.data() + parm;
      const std::int64_t d = rep->order;
      repeated.band = rep->band;
      repeated.blockParmCount = rep->type == kCovVC ? (ctx->noProfile ? 1 : 0)
                               : rep->type == kCovAR ? (ctx->noProfile ? 2 : 1)
                                                     : blockParms(rep->type, d, 1, rep->band);
      rBlocks.resize(rep->groups);
      for (auto& b : rBlocks) EXPECT_EQ(mgr->createDense(&b, d), kMatrixOk);
      repeated.blockObjects = rBlocks.data();
      blockRows.assign(rep->subjects * rep->groups, 0);
      repeated.blockRows = blockRows.data();
      ctx->repeated = &repeated;
      repDef = *rep;
    }
    const std::int64_t m = p + q;
    EXPECT_EQ(mgr->createSparse(&ctx->mmeMatrix, m), kMatrixOk);
    if (p > 0) {
      EXPECT_EQ(mgr->createSparse(&ctx->xxMatrix, p), kMatrixOk);
    }
    if (q > 0) {
      EXPECT_EQ(mgr->createSparse(&ctx->zzMatrix, q), kMatrixOk);
    }
    rhsStore.assign(m, 0.0);
    ctx->rhs = rhsStore.data();
    rowIndex.assign(m + 2, 0);
    rowValue.assign(m + 2, 0.0);
    parmMap.assign(q, -1);
    buffers.rowIndexBuffer = rowIndex.data();
    buffers.columnParmMap = parmMap.data();
    ctx->rowBuffers = &buffers;
    ctx->rowValueBuffer = rowValue.data();
    ctx->utilFiles = &files;
  }

  // The statement becomes the animal effect: A^-1 built from the records by the library, put in
  // column order (animal k in column k - 1), and log|A| in the pedigree request.
  void usePedigree(RandomSpec& r, const std::vector<std::array<std::int64_t, 3>>& records) {
    std::vector<double> id, sire, dam;
    for (const auto& rec : records) {
      id.push_back(static_cast<double>(rec[0]));
      sire.push_back(rec[1] > 0 ? static_cast<double>(rec[1]) : missingValue());
      dam.push_back(rec[2] > 0 ? static_cast<double>(rec[2]) : missingValue());
    }
    pedigree = Pedigree{};
    ASSERT_EQ(QrvPedigreeBuild(ctx->matrixManager, id.data(), sire.data(), dam.data(),
                               static_cast<std::int64_t>(id.size()), &pedigree), 0);
    const std::int64_t n = static_cast<std::int64_t>(pedigree.keys.size());
    std::vector<std::int64_t> columnOf(n);
    for (std::int64_t k = 0; k < n; ++k) columnOf[pedigree.records[k].number] = pedigree.keys[k] - 1;
    const MatrixObject& a = *pedigree.aInverse;
    ASSERT_EQ(ctx->matrixManager->createSparse(&ctx->aInverse, n), kMatrixOk);
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t e = a.rowStarts[i]; e < a.rowStarts[i + 1]; ++e)
        ctx->aInverse->add(columnOf[i], columnOf[a.colIdx[e]], 1, a.values[e]);
    ctx->aInverse->finish(0.0);
    pedigreeSpec = PedigreeSpec{nullptr, n, pedigree.logDetA};
    ctx->pedigree = &pedigreeSpec;
    r.pedigreeEffect = 1;
  }

  // Column of level k of effect e of statement s for a subject and GROUP level.
  std::int64_t column(std::size_t s, std::int64_t subject, std::int64_t group, std::int32_t e, std::int64_t k) const {
    const RandomSpec& r = specs[s];
    std::int64_t off = 0;
    for (std::int32_t f = 0; f < e; ++f) off += defs[s].effectColumns[f];
    return ctx->nFixedColumns + r.firstRandomColumn + subject * r.subjectColumns + group * r.blockOrder + off + k;
  }

  // Random used rows: an intercept and a covariate, then for every statement one level of each
  // effect (1.0, or a covariate value for a one-column effect), subjects and levels drawn at
  // random. With a REPEATED statement the rows come subject by subject, GROUP level by level,
  // each position at most once, some skipped and some out of order.
  void makeRows(std::int64_t count, std::uint32_t seed, bool weighted) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    obs.clear();
    auto fill = [&](Obs& o) {
      o.entries.push_back({0, 1.0});
      if (ctx->nFixedColumns > 1) o.entries.push_back({1 + gen() % (ctx->nFixedColumns - 1), 1.0 + u(gen)});
      for (std::size_t s = 0; s < defs.size(); ++s) {
        const std::int64_t subj = gen() % defs[s].subjects, grp = gen() % defs[s].groups;
        for (std::int32_t e = 0; e < static_cast<std::int32_t>(defs[s].effectColumns.size()); ++e) {
          const std::int32_t nc = defs[s].effectColumns[e];
          o.entries.push_back({column(s, subj, grp, e, gen() % nc), nc == 1 ? 1.5 + u(gen) : 1.0});
        }
      }
      std::sort(o.entries.begin(), o.entries.end());
      o.y = 10.0 + 3.0 * u(gen);
      o.w = weighted ? 1.5 + u(gen) : 1.0;
    };
    if (ctx->repeated == nullptr) {
      for (std::int64_t i = 0; i < count; ++i) {
        Obs o;
        fill(o);
        obs.push_back(o);
      }
    } else {
      for (std::int64_t s = 0; s < repDef.subjects; ++s)
        for (std::int64_t g = 0; g < repDef.groups; ++g) {
          std::vector<std::int64_t> pos(repDef.order);
          for (std::int64_t k = 0; k < repDef.order; ++k) pos[k] = k;
          if (s == 1) pos.pop_back();                       // a missing position
          if (s == 2) std::swap(pos.front(), pos.back());   // out of order
          for (std::int64_t k : pos) {
            Obs o;
            fill(o);
            o.position = k;
            o.subject = s;
            o.group = g;
            obs.push_back(o);
            blockRows[s * repDef.groups + g] += 1;
          }
        }
    }
    ctx->hasWeight = weighted;
  }

  // Writes the rows to a new UTDATA (inside a step: its end closes the file).
  void writeRows() {
    files = UtilFileSet{};
    ASSERT_EQ(prepareUtilFile(&files, UtilFileKind::Data), 0);
    std::int64_t maxN = 0;
    for (const Obs& o : obs) {
      std::vector<std::int64_t> idx;
      std::vector<double> val;
      std::int64_t fixed = 0;
      for (auto [c, v] : o.entries) {
        idx.push_back(c);
        val.push_back(v);
        fixed += c < ctx->nFixedColumns;
      }
      const auto n = static_cast<std::int64_t>(idx.size());
      maxN = std::max(maxN, n);
      idx.push_back(fixed);
      idx.push_back(o.position);
      val.push_back(o.y);
      val.push_back(o.w);
      writeUtilRow(files.data, {kRowUsed, n, idx.data(), val.data()});
    }
    ctx->nUtilRows = static_cast<std::int64_t>(obs.size());
    ctx->maxRowNonzeros = maxN;
  }

  // Runs body in a step after writing the rows to UTDATA; the step's code (0 when body returns).
  int withRows(const std::function<void()>& body) {
    return runStep([&] {
      writeRows();
      body();
      xexit(0);
    });
  }

  // Block-diagonal G (columns of Z) from the statements' TYPEs and theta.
  Matrix denseG() const {
    const std::int64_t q = ctx->nRandomColumns;
    Matrix g = zeros(q);
    for (std::size_t s = 0; s < defs.size(); ++s) {
      const RandomSpec& r = specs[s];
      for (std::int64_t subj = 0; subj < r.subjectCount; ++subj)
        for (std::int64_t b = 0; b < r.groupCount; ++b) {
          const double* t = theta.data() + r.firstParm + b * r.blockParmCount;
          Matrix gb = gBlock(r.type, r.band, r.blockOrder, defs[s].effectColumns, t);
          if (!defs[s].pedigree.empty()) {
            gb = tabularRelationship(defs[s].pedigree);
            for (auto& row : gb)
              for (double& v : row) v *= t[0];
          }
          const std::int64_t c0 = column(s, subj, b, 0, 0) - ctx->nFixedColumns;
          for (std::int64_t i = 0; i < r.blockOrder; ++i)
            for (std::int64_t j = 0; j < r.blockOrder; ++j) g[c0 + i][c0 + j] = gb[i][j];
        }
    }
    return g;
  }

  // R of one REPEATED block in the form of the equations.
  Matrix rBlock(std::int64_t g) const {
    const std::int64_t d = repDef.order;
    const double* t = theta.data() + repeated.firstParm + g * repeated.blockParmCount;
    Matrix r = zeros(d);
    for (std::int64_t i = 0; i < d; ++i)
      for (std::int64_t j = 0; j < d; ++j) {
        const auto lag = static_cast<double>(i > j ? i - j : j - i);
        switch (repDef.type) {
          case kCovVC: r[i][j] = i == j ? (ctx->noProfile ? t[0] : 1.0) : 0.0; break;
          case kCovAR: r[i][j] = ctx->noProfile ? t[0] * std::pow(t[1], lag) : std::pow(t[0], lag); break;
          default: {
            const Matrix l = bandedRoot(t, d, repDef.band);
            for (std::int64_t k = 0; k <= std::min(i, j); ++k) r[i][j] += l[i][k] * l[j][k];
          }
        }
      }
    return r;
  }

  // T'W T + G^-1 (no REPEATED) or T'W^1/2 R^-1 W^1/2 T + G^-1, and its right-hand side; the G
  // inverse under NOPROFILE with unit residual is scaled by sigma2. Also y'W^1/2 R^-1 W^1/2 y
  // and log|R| over the blocks.
  struct Reference {
    Matrix m;
    std::vector<double> rhs;
    double yRy = 0, logDetR = 0;
    std::int64_t rankR = 0;
  };
  Reference reference(double gScale = 1.0) const {
    const std::int64_t p = ctx->nFixedColumns, q = ctx->nRandomColumns, m = p + q;
    Reference ref{zeros(m), std::vector<double>(m, 0.0)};
    auto rowOf = [&](const Obs& o) {
      std::vector<double> t(m, 0.0);
      for (auto [c, v] : o.entries) t[c] += v;
      return t;
    };
    // Groups of rows sharing one R block (every row its own block without REPEATED).
    std::vector<std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < obs.size(); ++i) {
      if (ctx->repeated != nullptr && i > 0 && obs[i].subject == obs[i - 1].subject && obs[i].group == obs[i - 1].group)
        groups.back().push_back(i);
      else
        groups.push_back({i});
    }
    for (const auto& grp : groups) {
      const std::int64_t k = static_cast<std::int64_t>(grp.size());
      Matrix rinv = zeros(k);
      if (ctx->repeated == nullptr) {
        rinv[0][0] = 1.0;
      } else {
        const Matrix full = rBlock(obs[grp[0]].group);
        Matrix sub = zeros(k);
        for (std::int64_t a = 0; a < k; ++a)
          for (std::int64_t c = 0; c < k; ++c) sub[a][c] = full[obs[grp[a]].position][obs[grp[c]].position];
        ref.logDetR += logDet(sub);
        ref.rankR += k;
        rinv = inverse(sub);
      }
      for (std::int64_t a = 0; a < k; ++a)
        for (std::int64_t c = 0; c < k; ++c) {
          const Obs& oa = obs[grp[a]];
          const Obs& oc = obs[grp[c]];
          const double r = rinv[a][c] * std::sqrt(oa.w * oc.w);
          const std::vector<double> ta = rowOf(oa), tc = rowOf(oc);
          for (std::int64_t i = 0; i < m; ++i) {
            if (ta[i] == 0.0) continue;
            ref.rhs[i] += ta[i] * r * oc.y;
            for (std::int64_t j = 0; j < m; ++j) ref.m[i][j] += ta[i] * r * tc[j];
          }
          ref.yRy += oa.y * r * oc.y;
        }
    }
    if (q > 0) {
      const Matrix ginv = inverse(denseG());
      for (std::int64_t i = 0; i < q; ++i)
        for (std::int64_t j = 0; j < q; ++j) ref.m[p + i][p + j] += gScale * ginv[i][j];
    }
    return ref;
  }

  // Every upper entry of the assembled matrix against the reference, and the right-hand side.
  void expectEquations(const Reference& ref, double tol = 1e-10) const {
    MatrixObject* mme = ctx->mmeMatrix;
    const std::int64_t m = ctx->mmeOrder;
    for (std::int64_t i = 0; i < m; ++i) {
      EXPECT_NEAR(ctx->rhs[i], ref.rhs[i], tol * (1 + std::fabs(ref.rhs[i]))) << "rhs " << i;
      for (std::int64_t j = i; j < m; ++j) {
        double v = 0;
        ASSERT_EQ(mme->get(i, j, &v), kMatrixOk);
        EXPECT_NEAR(v, ref.m[i][j], tol * (1 + std::fabs(ref.m[i][j]))) << "M(" << i << "," << j << ")";
      }
    }
  }

  std::unique_ptr<MatrixService> service;
  std::unique_ptr<QrvContext> ctx;
  std::vector<StatementDef> defs;
  std::vector<RandomSpec> specs;
  std::vector<std::vector<EffectRec>> effects;
  std::vector<std::vector<MatrixObject*>> blocks;
  std::vector<MatrixObject*> rBlocks;
  RepeatedSpec repeated{};
  RepeatedDef repDef{};
  std::vector<std::int64_t> blockRows;
  std::vector<double> theta, rhsStore, rowValue;
  std::vector<std::int64_t> rowIndex, parmMap;
  RowBuffers buffers;
  UtilFileSet files{};
  std::vector<Obs> obs;
  Pedigree pedigree;
  PedigreeSpec pedigreeSpec;
};

}  // namespace qrv::test
