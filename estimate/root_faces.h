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

// Steps in G that judge the end of each UN or CHOL block of free root entries, from S =
// d(-2 l_R)/dG at theta (the equations must stand there). At an optimum on a face of the cone, S is
// positive semidefinite on G's null space and S G = 0; the root's coordinates cannot tell, their
// gradient being S L, blind to S on that null space and 0 where a zero diagonal of L fixes the way
// G's range lies while -2 l_R falls as it turns. So, where S promises a fall of more than
// `tolerance` at first order, largest steps first:
// - off the near face: G + t u u' for each eigenvector u of G whose eigenvalue is at most
//   kNearFaceShare^2 of its largest and u'Su < 0, t halving from kConeStep of the block's variance
//   scale;
// - along the range: G + t D, D = -(S G + G S) / 2 (along which -2 l_R falls at rate tr(S G S)),
//   its negative eigenvalues taken to 0, t halving from the step that moves G by its own size.
// Only blocks near a face: G's least eigenvalue at most kNearFaceShare^2 of its largest (away
// from the faces L is regular, and S G = 0 where the root's gradient is 0). The steps off the
// faces of every block come first. Each point's theta, and in `entry` the theta
// index of the diagonal the step moves most.
std::vector<FaceTurn> stepsInG(QrvContext* ctx, double tolerance);

// An AR(1) or UC block whose variance is at its floor: G is 0 there whatever its correlation, so
// the end's gradient along the variance (at the correlation where the run left it) sees only one of
// the ways into the region. Along G = t A(rho), A the block at unit variance, -2 l_R falls at first
// order by t (-tr(S A(rho))), S = d(-2 l_R)/dG; where the least of that over the correlation's
// range (kCornerPoints + 1 values) is negative, the points with the correlation there and the
// variance halving from kConeStep of its scale while the fall it promises exceeds `tolerance`
// (an AR(1) block by GROUP= level ended with one level's variance at its floor, 0.0033 above the
// optimum at that variance 0.0024 and its correlation -1). The equations must stand at theta.
std::vector<FaceTurn> cornerSteps(QrvContext* ctx, double tolerance);

}  // namespace qrv
