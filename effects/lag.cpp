/*
 * Builds, for a lagged effect, a table of groups by periods that holds the lag variable's level
 * for each observation. With a group tree it takes two passes over the data. zlevLevelizeLagWithin
 * must come first: it allocates the probe, collects the distinct WITHIN combinations and numbers
 * them. zlevLagDesignCreate then looks up each observation's number and fills the cell. A lone
 * WITHIN variable with no role variable needs no tree, as its level index is already the row.
 */
#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

#include "effects/constructed.h"
#include "levelize/levelize.h"
#include "platform/messages.h"
#include "runtime/missing_value.h"
#include "runtime/pool.h"

namespace qrv {

namespace {

constexpr int kKeyOffset = static_cast<int>(offsetof(LagGroupNode, key));

std::string_view contName(const LevContext* d, std::int32_t pos) {
  const VarDescriptor* v = pos >= 0 ? d->contVars[pos].var : nullptr;
  return v ? v->nameView() : std::string_view();
}

LagGroupNode* newNode(LevRunContext* run, const EftLagRec* lag) {
  // The key is an array of 4-byte level indexes starting at kKeyOffset, so three WITHIN variables
  // need kKeyOffset + 12 bytes.
  const std::size_t size = static_cast<std::size_t>(kKeyOffset) + 4u * static_cast<std::size_t>(std::max(lag->nWithin, 1));
  return static_cast<LagGroupNode*>(vmalcp_handler(run->data->levelPool, size, 0x3006 | kPoolNoFail));
}

bool hasGroupTree(const EftLagRec* lag) { return lag->nWithin > 1 || lag->roleVar >= 0; }

// The table of the observation's role: the DESIGNROLE-0 table for a role value of exactly 0, the
// ordinary one otherwise; none for a missing role value.
LagDesignTable* roleTable(const LevRunContext* run, EftLagRec* lag, bool* roleZero) {
  *roleZero = false;
  if (lag->roleVar < 0 || !lag->roleZeroDesign) return &lag->lagDesign;
  const double role = run->contValues[lag->roleVar];
  if (isMissing(role)) return nullptr;
  *roleZero = role == 0.0;
  return *roleZero ? lag->roleZeroDesign : &lag->lagDesign;
}

// The observation's WITHIN levels into the probe; false when one has no level.
bool fillKey(const LevRunContext* run, const EftLagRec* lag, LagGroupNode* node) {
  // A false return can leave the key partly written. That does no harm, because callers then skip
  // the observation and the next call rewrites the key from the start.
  for (int m = 0; m < lag->nWithin; ++m) {
    const std::int32_t level = run->levelIndex[lag->within[m]];
    if (level < 0) return false;
    std::memcpy(reinterpret_cast<char*>(node) + kKeyOffset + 4 * m, &level, 4);
  }
  return true;
}

}  // namespace

void zlevLevelizeLagWithin(LevRunContext* run, int count, EftLagRec** list) {
  if (count <= 0) return;
  // Two slots per effect: effect k uses 2k for the ordinary table and 2k + 1 for the role-zero
  // one. Each holds a node that no tree has taken yet.
  std::vector<LagGroupNode*> spare(2 * static_cast<std::size_t>(count), nullptr);
  for (int k = 0; k < count; ++k) {
    EftLagRec* lag = list[k];
    lag->probe = newNode(run, lag);
    lag->lagDesign = LagDesignTable{};
    if (lag->roleZeroDesign) *lag->roleZeroDesign = LagDesignTable{};
  }
  run->access.getInit(run);
  while (run->access.getNext(run)) {
    zlevrgd(run, nullptr, nullptr, nullptr);
    for (int k = 0; k < count; ++k) {
      EftLagRec* lag = list[k];
      bool roleZero = false;
      LagDesignTable* t = roleTable(run, lag, &roleZero);
      if (!t) continue;
      LagGroupNode*& node = spare[2 * static_cast<std::size_t>(k) + (roleZero ? 1 : 0)];
      if (!node) node = newNode(run, lag);
      if (!fillKey(run, lag, node)) continue;
      // Getting back our own link means the combination was new and the node now belongs to the
      // tree. Otherwise the spare stays in its slot and is refilled for a later observation.
      TreeNode* found = ztrebdf(&t->groupTree, &node->link, 4 * lag->nWithin, kKeyOffset, levelKeyCompare);
      if (found == &node->link) {
        // This ordinal is only the order of arrival; the loop after the pass replaces it.
        node->ordinal = t->nGroups++;
        node = nullptr;
      }
    }
  }
  // Rows follow the sorted WITHIN level combinations.
  for (int k = 0; k < count; ++k) {
    for (LagDesignTable* t : {&list[k]->lagDesign, list[k]->roleZeroDesign}) {
      if (!t || !t->groupTree) continue;
      std::int32_t ordinal = 0;
      // A combination that arrived first but sorts third goes from ordinal 0 to 2. This must
      // happen before the table is filled, since ordinals are its row numbers.
      for (TreeNode* n = ztreord(t->groupTree); n; n = ztreord(t->groupTree))
        reinterpret_cast<LagGroupNode*>(n)->ordinal = ordinal++;
    }
  }
}

int zlevLagDesignCreate(LevRunContext* run, EftLagRec* lag, EftRec* effect) {
  LevContext* d = run->design;
  const bool tree = hasGroupTree(lag);
  if (!tree) lag->lagDesign.nGroups = d->classVars[lag->within[0]].nLevels;
  lag->lagLevel = -1;
  if (lag->lagDesign.nGroups == 0) {
    if (lag->roleVar >= 0) xpmlog(174, 83, eftStatementName(*effect), contName(d, lag->roleVar));
    else xpmlog(174, 82, eftStatementName(*effect));
    return kEftSetupLag;
  }
  const std::int64_t P = lag->nPeriods;
  auto table = [&](LagDesignTable* t) {
    // The duplicate test below relies on cells starting at zero.
    t->table = t->nGroups > 0 && P > 0 ? poolArray<std::int32_t>(run->data->levelPool, static_cast<std::size_t>(t->nGroups * P), 0x3006 | kPoolNoFail)
                                       : nullptr;
  };
  table(&lag->lagDesign);
  if (lag->roleZeroDesign) table(lag->roleZeroDesign);
  std::vector<double> y(static_cast<std::size_t>(std::max(run->nResponse, 1)));
  run->access.getInit(run);
  while (run->access.getNext(run)) {
    zlevrgd(run, y.data(), nullptr, nullptr);
    const std::int32_t p = run->levelIndex[lag->periodVar];
    if (p < 0) continue;
    LagDesignTable* t = &lag->lagDesign;
    bool roleZero = false;
    std::int32_t g;
    if (!tree) {
      g = run->levelIndex[lag->within[0]];
    } else {
      if (!(t = roleTable(run, lag, &roleZero))) continue;
      // Observations with a role value of 0 may enter only with every response missing; one
      // nonmissing response ends the setup with an error.
      if (roleZero) {
        bool anyMissing = false;
        for (int k = 0; k < run->nResponse; ++k) anyMissing |= isMissing(y[static_cast<std::size_t>(k)]);
        if (!anyMissing) {
          xpmlog(174, 92, eftStatementName(*effect), contName(d, lag->roleVar));
          return kEftSetupLag;
        }
      }
      if (!fillKey(run, lag, lag->probe)) continue;
      // The search gets the address of a local copy of the root, so t->groupTree itself stays
      // unchanged.
      TreeNode* root = t->groupTree;
      const auto* node = reinterpret_cast<const LagGroupNode*>(ztrefdf(&root, lag->probe, 4 * lag->nWithin, kKeyOffset, levelKeyCompare));
      g = node ? node->ordinal : -1;
    }
    if (g < 0 || g >= t->nGroups || p >= P || !t->table) continue;
    // Rows are groups and columns periods: with P = 4, group 2 and period 1 give cell 9.
    std::int32_t& cell = t->table[static_cast<std::int64_t>(g) * P + p];
    // A nonzero cell means an earlier observation had the same group and period, which leaves the
    // lagged level ambiguous.
    if (cell != 0) {
      if (lag->roleVar < 0) xpmlog(174, 77, eftStatementName(*effect));
      else xpmlog(174, roleZero ? 79 : 78, eftStatementName(*effect), contName(d, lag->roleVar));
      return kEftSetupLag;
    }
    // Levels are stored plus one so that 0 can mean empty; level 0 becomes 1, and an index of -1
    // leaves the cell empty.
    cell = run->levelIndex[lag->lagVar] + 1;
  }
  return kEftSetupOk;
}

std::int32_t zlevGetEftLaggedLevel(LevRunContext* run, EftLagRec* lag) {
  // The level is kept until lagLevel returns to -1, as zlevLagDesignCreate sets it.
  if (lag->lagLevel != -1) return lag->lagLevel;
  return lag->lagLevel = zlevLaggedLevelOf(run, *lag);
}

}  // namespace qrv
