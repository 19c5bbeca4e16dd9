#include "control/state_space.h"

#include <boost/numeric/odeint/integrate/integrate_n_steps.hpp>
#include <boost/numeric/odeint/stepper/rosenbrock4.hpp>
#include <cmath>

#include "foundation/logger.h"
#include "foundation/qz_exception.h"

namespace vorlix::control {

namespace {

namespace odeint = boost::numeric::odeint;

// The right-hand side handed to the solver: the augmented system, stopped by the
// caller's flag.
class StateSpaceSys {
 public:
  StateSpaceSys(const detail::AugmentedSystem& system, const std::atomic<bool>* interruptFlag)
      : system_(system), interruptFlag_(interruptFlag) {}

  void operator()(const Vector& x, Vector& dxdt, const double /*t*/) const {
    if (interruptFlag_ != nullptr && interruptFlag_->load(std::memory_order_relaxed)) {
      VORLIX_THROW(QZInterruptException());
    }
    system_.derivative(x, dxdt);
  }

 private:
  detail::AugmentedSystem system_;
  const std::atomic<bool>* interruptFlag_;
};

// The Jacobian handed to the solver: the system is linear and autonomous, so it is M
// and the time derivative is 0.
class StateSpaceJacobian {
 public:
  explicit StateSpaceJacobian(const Matrix& m) : m_(m) {}

  void operator()(const Vector& /*x*/, Matrix& jacobian, const double /*t*/, Vector& dfdt) const {
    jacobian = m_;
    for (size_t i = 0; i < dfdt.size(); ++i) dfdt[i] = 0.0;
  }

 private:
  Matrix m_;
};

}  // namespace

StateSpace::StateSpace(const TransferFn& sys) {
  detail::requireCoefficients(sys);
  const TransferFn normalised(sys);  // one length for numerator and denominator
  const std::vector<double>& den = normalised.denominator;
  const std::vector<double>& num = normalised.numerator;
  const size_t n = den.size() - 1;
  const double lead = den[0];
  std::vector<double> a(n + 1, 0.0);
  std::vector<double> b(n + 1, 0.0);
  for (size_t i = 1; i <= n; ++i) a[i] = den[i] / lead;
  const size_t offset = den.size() - num.size();
  for (size_t i = 0; i < num.size(); ++i) b[offset + i] = num[i] / lead;

  d_ = Matrix(1, 1, b[0]);
  a_ = Matrix(n, n, 0.0);
  b_ = Matrix(n, 1, 0.0);
  c_ = Matrix(1, n, 0.0);
  for (size_t j = 0; j < n; ++j) {
    a_(0, j) = -a[j + 1];
    c_(0, j) = b[j + 1] - b[0] * a[j + 1];
  }
  for (size_t i = 1; i < n; ++i) a_(i, i - 1) = 1.0;
  if (n > 0) b_(0, 0) = 1.0;
  samplingTime_ = sys.properties.samplingTime;
  delay_ = sys.properties.delay;
}

namespace detail {

AugmentedSystem::AugmentedSystem(const StateSpace& model) {
  const size_t n = model.A().size1();
  m_ = Matrix(n + 1, n + 1, 0.0);
  g_ = Vector(n + 1, 0.0);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) m_(i, j) = model.A()(i, j);
    m_(n, i) = model.C()(0, i);
    g_(i) = model.B()(i, 0);
  }
  m_(n, n) = -1.0;
  g_(n) = model.D()(0, 0);
}

void AugmentedSystem::derivative(const Vector& x, Vector& dxdt) const {
  const size_t size = g_.size();
  for (size_t i = 0; i < dxdt.size(); ++i) {
    double sum = g_(i);
    for (size_t j = 0; j < size; ++j) sum += m_(i, j) * x(j);
    dxdt(i) = sum;
  }
}

}  // namespace detail

std::vector<ResponsePoint> integrateStateSpace(const StateSpace& model, double t0, double t1, uint64_t points,
                                               double initialValue, const std::atomic<bool>* interruptFlag) {
  if (points <= 1) {
    VORLIX_LOG(warning) << "At least two time points needed to integrate state space..";
    return {};
  }
  if (!std::isfinite(t0) || !std::isfinite(t1) || t1 == t0) {
    VORLIX_THROW(QZException("The state-space integration needs finite start and end times that differ."));
  }
  const double dt = (t1 - t0) / static_cast<double>(points - 1);
  // The unit-step output y = C·x + D of every grid point, the time computed from the
  // index so that rounding does not accumulate.
  const size_t n = model.A().size1();
  const Matrix& c = model.C();
  const double d = model.D()(0, 0);
  std::vector<ResponsePoint> result;
  result.reserve(points);

  // An output that no state reaches (a system of gain 0, such as a loop whose
  // gains are all 0) is D throughout. The solver is not asked: such a system's
  // matrix may be singular, which it would integrate into values that are not
  // numbers.
  bool stateless = true;
  for (size_t j = 0; j < n; ++j) stateless = stateless && c(0, j) == 0.0;
  if (stateless) {
    if (interruptFlag != nullptr && interruptFlag->load(std::memory_order_relaxed)) {
      VORLIX_THROW(QZInterruptException());
    }
    for (uint64_t k = 0; k < points; ++k) result.emplace_back(t0 + static_cast<double>(k) * dt, d);
    return result;
  }

  const detail::AugmentedSystem system(model);
  Vector state(system.size(), initialValue);
  auto observe = [&](const Vector& x, double /*t*/) {
    double y = d;
    for (size_t j = 0; j < n; ++j) y += c(0, j) * x(j);
    result.emplace_back(t0 + static_cast<double>(result.size()) * dt, y);
  };

  odeint::rosenbrock4<double> stepper;
  odeint::integrate_n_steps(stepper,
                            std::make_pair(StateSpaceSys(system, interruptFlag), StateSpaceJacobian(system.matrix())),
                            state, t0, dt, static_cast<size_t>(points - 1), observe);
  return result;
}

}  // namespace vorlix::control
