/*
 * Gives the columns of constructed effects their level names, stored in the level pool with their
 * lengths and the longest length. zlevEftVarLevNames picks the effects, and zlevEftVarParmLevName
 * builds the names according to the effect's kind. Names are put one after another, so their order
 * has to match the order of the effect's columns.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "effects/constructed.h"
#include "runtime/pool.h"
#include "runtime/strings.h"

namespace qrv {

namespace {

// Level name of level l (block position n from 1) of a CLASS variable by its parameterization.
std::string levelName(const ClassVarRec& c, int l, int n) {
  const char* prefix = nullptr;
  switch (c.paramCode) {
    case 1: prefix = "OEFF"; break;
    case 3: prefix = "OREF"; break;
    case 4: prefix = "POLY"; break;
    case 5: prefix = "OPOLY"; break;
    case 8: prefix = "OORD"; break;
    case 10: prefix = "OBATH"; break;
    default: break;
  }
  // Prefixed names use the block position, not the level: code 4 at position 2 gives POLY2.
  if (prefix) return prefix + std::to_string(n);
  return std::string(c.levels[l], static_cast<std::size_t>(wzstrip(c.levels[l], c.width)));
}

// Level indexes shown in a CLASS variable's block: all, or all but the reference under full rank.
template <class F>
void forBlockLevels(const LevContext* d, const ClassVarRec& c, F&& f) {
  // n counts only the levels shown. With three levels, full rank and refIndex 1, f receives (0, 1)
  // and (2, 2), so numbering has no gap at the reference.
  for (int l = 0, n = 0; l < c.nLevels; ++l) {
    if (d->flags.fullRank && l == c.refIndex) continue;
    f(l, ++n);
  }
}

}  // namespace

void zlevEftVarParmLevName(LevRunContext* run, EftRec* x) {
  // Multimember names come with the level union, polynomial labels with the statement.
  if (x->levelNames || x->kind == 1 || x->kind == 4) return;
  const LevContext* d = run->design;
  MemPool* pool = run->data->levelPool;
  const int n = x->nColumns;
  if (n > 0) {
    x->levelNames = poolArray<char*>(pool, static_cast<std::size_t>(n), 0x3006 | kPoolNoFail);
    x->levelNameLens = poolArray<std::int32_t>(pool, static_cast<std::size_t>(n), 0x3006 | kPoolNoFail);
  }
  int column = 0;
  auto put = [&](const std::string& text) {
    // The arrays hold nColumns entries, so surplus names are dropped.
    if (column >= n) return;
    x->levelNameLens[column] = static_cast<std::int32_t>(text.size());
    if (!text.empty()) {
      x->levelNames[column] = poolArray<char>(pool, text.size(), 0x3004 | kPoolNoFail);
      // Names are stored without a terminating null; readers must use levelNameLens.
      std::memcpy(x->levelNames[column], text.data(), text.size());
    }
    x->maxLevelNameLen = std::max<std::int32_t>(x->maxLevelNameLen, static_cast<std::int32_t>(text.size()));
    ++column;
  };
  auto varName = [&](const VarDescriptor* v) { return v ? std::string(v->nameView()) : std::string(); };
  switch (x->kind) {
    case 2:
      x->maxLevelNameLen = 0;
      // Continuous members come first, one column each, followed by the level block of each CLASS
      // member.
      for (int m = 0; m < x->nCont; ++m) put(varName(d->contVars[x->contPos[m]].var));
      for (int m = 0; m < x->nClass; ++m) {
        const ClassVarRec& c = d->classVars[x->classPos[m]];
        forBlockLevels(d, c, [&](int l, int k) { put(varName(c.var) + ":" + levelName(c, l, k)); });
      }
      break;
    case 3: {
      x->maxLevelNameLen = 0;
      const EftSplineRec* s = x->spline;
      // A split spline gets no names here; its arrays stay unfilled and the longest length is 0.
      if (s->split) break;
      // Columns run through one variable before the next: two variables a and b with two columns
      // each give a:1, a:2, b:1, b:2. A single variable gets bare numbers.
      for (int v = 0; v < x->nCont; ++v)
        for (int k = 1; k <= s->colsPerVar; ++k)
          put(x->nCont == 1 ? std::to_string(k) : varName(d->contVars[x->contPos[v]].var) + ":" + std::to_string(k));
      break;
    }
    case 5: {
      x->maxLevelNameLen = 0;
      const ClassVarRec& c = d->classVars[x->lag->lagVar];
      forBlockLevels(d, c, [&](int l, int k) { put(levelName(c, l, k)); });
      break;
    }
    default:
      break;
  }
}

void zlevEftVarLevNames(LevRunContext* run, int count, const std::int32_t* list) {
  LevContext* d = run->design;
  if (d->nEft <= 0) return;
  // A count of 0 means every effect; otherwise only the listed ones are named, and indexes out of
  // range are ignored.
  if (count == 0)
    for (int k = 0; k < d->nEft; ++k) zlevEftVarParmLevName(run, &d->efts[k]);
  for (int k = 0; k < count; ++k)
    if (list[k] >= 0 && list[k] < d->nEft) zlevEftVarParmLevName(run, &d->efts[list[k]]);
}

}  // namespace qrv
