// State-space models of transfer functions and their unit-step responses.
//
// StateSpace is an immutable value. integrateStateSpace runs on the calling thread
// and polls the caller's interrupt flag, which another thread may set, at every
// evaluation of the derivative.
#pragma once

#include <atomic>
#include <boost/numeric/ublas/matrix.hpp>
#include <boost/numeric/ublas/vector.hpp>
#include <cstdint>
#include <utility>
#include <vector>

#include "control/transfer_fn.h"

namespace vorlix::control {

using Matrix = boost::numeric::ublas::matrix<double>;
using Vector = boost::numeric::ublas::vector<double>;

// The controllable canonical form (A, B, C, D) of a transfer function of order n:
// A is n × n, B n × 1, C 1 × n, D 1 × 1; a pure gain has empty A, B and C. Sampling
// time and delay are carried along but the model is always used as a continuous,
// delay-free system.
class StateSpace {
 public:
  // Throws QZException for a transfer function without coefficients.
  explicit StateSpace(const TransferFn& sys);

  const Matrix& A() const noexcept { return a_; }
  const Matrix& B() const noexcept { return b_; }
  const Matrix& C() const noexcept { return c_; }
  const Matrix& D() const noexcept { return d_; }
  double samplingTime() const noexcept { return samplingTime_; }
  double delay() const noexcept { return delay_; }

 private:
  Matrix a_;
  Matrix b_;
  Matrix c_;
  Matrix d_;
  double samplingTime_ = 0.0;
  double delay_ = 0.0;
};

// One point of a step response: time and output.
using ResponsePoint = std::pair<double, double>;

// The response y = C·x + D to a unit step applied at t0, on `points` equidistant
// times t0 + k·(t1 - t0)/(points - 1), every state starting at initialValue. Fixed
// steps of a fourth-order Rosenbrock method for stiff systems. An output that no
// state reaches (C all 0, a pure gain included) is D at every point, found without
// the solver.
// Fewer than two points: a warning record and an empty result.
// Throws QZException when t0 or t1 is not finite or t1 equals t0, and
// QZInterruptException as soon as *interruptFlag is found set (no flag: never).
std::vector<ResponsePoint> integrateStateSpace(const StateSpace& model, double t0, double t1, uint64_t points,
                                               double initialValue, const std::atomic<bool>* interruptFlag);

namespace detail {

// The model with one more state z: the derivative of (x, z) is M·(x, z) + g, that is
// x' = A·x + B and z' = C·x - z + D for the input 1.
class AugmentedSystem {
 public:
  explicit AugmentedSystem(const StateSpace& model);

  size_t size() const noexcept { return g_.size(); }
  const Matrix& matrix() const noexcept { return m_; }
  // dxdt = M·x + g.
  void derivative(const Vector& x, Vector& dxdt) const;

 private:
  Matrix m_;
  Vector g_;
};

}  // namespace detail

}  // namespace vorlix::control
