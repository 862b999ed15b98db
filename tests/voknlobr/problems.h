#pragma once
// Classical unconstrained test problems with known minima (Moré, Garbow and Hillstrom), with
// analytic gradients and Hessians.
#include <cmath>
#include <string>
#include <vector>

namespace qrv::testproblems {

struct TestProblem {
  std::string name;
  int n;
  std::vector<double> start;
  std::vector<double> solution;
  double minimum;
  double (*f)(const double* x);
  void (*g)(const double* x, double* g);
  void (*h)(const double* x, double* h);  // lower triangle by rows
};

const std::vector<TestProblem>& classicalProblems();

}  // namespace qrv::testproblems
