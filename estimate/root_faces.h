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
  double promise = 0;  // a step onto a face: the fall it promises at first order (0: none)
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

// The end of each UN or CHOL block of free root entries (each GROUP block) that lies on or near a
// face of the positive semidefinite cone (its least eigenvalue of G~ at most kNearFaceShare^2 of
// its largest), read in the block's own scale: G~ = D^-1/2 G D^-1/2 and S~ = D^1/2 S D^1/2, D the
// variance scales of its columns and S = d(-2 l_R)/dG, so that covariates in other units give the
// same G~, S~ and verdict. The equations must stand at theta.
//
// The first-order condition: at an optimum on a face, S is positive semidefinite on G's null
// space; the root's coordinates cannot tell, their gradient S L being blind there. A descent is
// the direction u of the near-null space (the eigenvectors of G~ within that share) where S~ is
// least, where that is negative: -2 l_R falls at first order by t rate along G~ + t u u', rate =
// -u'S~u. Most negative first.
struct ConeDescent {
  std::int64_t base = 0;      // the block's first parameter
  std::int64_t n = 0;         // its order
  double rate = 0;            // -u'S~u
  double nearness = 0;        // u'G~u: how far the end lies off the face along u
  double floor = 0;           // the least eigenvalue of G~ the root's floors leave (0 in root form)
  std::vector<double> u;      // unit length, in G~'s coordinates
  std::vector<double> g;      // G~, packed
  std::vector<double> scale;  // D's root, by column
  std::vector<double> theta;  // the end
};
// The steps onto the face, then along the range. Where the end lies just off a face (G~'s
// near-null eigenvalues small but not 0) and S~ is positive on their eigenvectors, -2 l_R falls
// as they are taken to 0: G~ less a share of them, halving while the fall it promises exceeds
// `tolerance`. Where the root's gradient S L is 0 but a zero diagonal of L fixes
// the way G's range lies, -2 l_R can fall as it turns. G~ + t D~, D~ = -(S~ G~ + G~ S~) / 2
// (along which -2 l_R falls at rate tr(S~ G~ S~)), its negative eigenvalues taken to 0, t halving
// from the step that moves G~ by its own size while the fall it promises exceeds `tolerance`. Each
// point's theta, and in `entry` the theta index of the diagonal the step moves most.
// False where S or an eigen decomposition is not finite: the end could not be read in G.
bool judgeInG(QrvContext* ctx, double tolerance, std::vector<ConeDescent>& descents, std::vector<FaceTurn>& steps);
// The end with descent d's block at G~ + t u u', its root semidefinite (each diagonal keeping its
// sign).
std::vector<double> alongDescent(const ConeDescent& d, double t);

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
