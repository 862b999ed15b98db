// Starts on another face of a UN or CHOL root's boundary.
//
// A root whose diagonal L_jj is small leaves effect j's variance near 0 whatever row i below it
// holds: -2 l_R then barely changes as (L_ij, ..., L_ii) turns about with G_ii kept, although at
// the end of that quarter turn effect j's small variance is wholly correlated with effect i, and
// -2 l_R can be well below where it started. The optimizer follows such a turn only by a great many
// small steps along a curved valley, and a run stopped on the near face looks converged. So from a
// point with a small diagonal the turned rows are tried directly as starts.
#pragma once

#include <cstdint>
#include <vector>

namespace qrv {

struct QrvContext;

struct FaceTurn {
  std::int64_t key = 0;    // theta index that marks the turn as tried
  std::int64_t entry = 0;  // theta index of root entry (i, j), which takes row i's length
  double sign = 1.0;       // the sign it takes: the correlation of effects i and j nears +-1
  std::int32_t group = 0;  // turns of one row nearest the face first: the first that can be
                           // evaluated stands for them all (-1: a turn on its own)
  bool fallback = false;   // tried only where no other turn is lower
  std::vector<double> theta;
};

// The turns from theta as it stands, G's diagonal kept but in the last kind:
// - for every free RANDOM root diagonal j at most kRestartRoot of its scale, every free row i
//   below it whose entries after column j carry more of G_ii than entry (i, j) does, turned into
//   column j, with L_jj as it is and smaller (key: entry (i, j));
// - every free row whose diagonal is at most a quarter of its length but not yet G's zero,
//   taken onto that face (key: the diagonal);
// - as fallbacks, in a block of free entries, every effect whose variance given the others is at
//   most a sixteenth of its own: that conditional variance shrunk by the squares of
//   kTurnedShrinks, every other entry of G kept (key: its diagonal).
// Turns whose key is marked in `tried` are skipped.
std::vector<FaceTurn> faceTurns(const QrvContext* ctx, const std::vector<char>& tried);

// Points off the near face of each UN or CHOL block of free root entries: G + t u u' for each
// eigenvector u of G whose eigenvalue is at most kNearFaceShare^2 of its largest, t halving from
// kConeStep of the block's variance scale, largest first. At an optimum on that face -2 l_R rises
// along each (S = d(-2 l_R)/dG is positive semidefinite on G's null space); the root's
// coordinates cannot tell, their gradient there being S L, blind to what S is on that null space.
// Only the steps along which S promises a fall of more than `tolerance` (u'Su < 0). The equations
// must stand at theta. Each point's theta, and in `entry` the theta index of the diagonal u leans
// on most.
std::vector<FaceTurn> coneSteps(QrvContext* ctx, double tolerance);

// Points along the range of each such block where its gradient S = d(-2 l_R)/dG does not vanish
// there: at an optimum on a face of the cone, S G = 0. Where G is singular the root's coordinates
// can stall with S G far from 0 (a zero diagonal of L fixes the way G's range lies, and -2 l_R falls
// as the range turns), while the gradient in them vanishes. The way down is D = -(S G + G S) / 2,
// along which -2 l_R falls at rate tr(S G S); each point is G + t D with its negative eigenvalues
// taken to 0, t halving from the step that moves G by its own size. Only blocks whose fall at
// that step could exceed `tolerance`; their points in order of t, largest first. The equations must
// stand at theta (their last evaluation). `entry`: the diagonal of the effect D moves most.
std::vector<FaceTurn> rangeSteps(QrvContext* ctx, double tolerance);

}  // namespace qrv
