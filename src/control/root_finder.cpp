#include "control/root_finder.h"

#include <cfloat>
#include <cmath>

#include "foundation/logger.h"

namespace vorlix::control {

namespace {

constexpr int kSize = kMaxDegree + 1;
// Relative error of the arithmetic, largest and smallest normalised double.
constexpr double kEta = DBL_EPSILON;
constexpr double kInfinity = DBL_MAX;
constexpr double kSmallest = DBL_MIN;
// The smallest coefficient scaling aims for: 2^-970.
constexpr double kLow = kSmallest / kEta;
constexpr int kShiftAttempts = 20;

struct QuadraticRoots {
  double sr = 0.0, si = 0.0;  // first root
  double lr = 0.0, li = 0.0;  // second root
};

// Roots of a·z² + b1·z + c. The discriminant is formed without overflow; real roots
// come smaller magnitude first, a complex pair positive imaginary part first.
QuadraticRoots solveQuadratic(double a, double b1, double c) {
  QuadraticRoots r;
  if (a == 0.0) {
    if (b1 != 0.0) r.sr = -c / b1;
    return r;
  }
  if (c == 0.0) {
    r.lr = -b1 / a;
    return r;
  }
  const double b = b1 / 2.0;
  double d;
  double e;
  if (std::fabs(b) < std::fabs(c)) {
    e = b * (b / std::fabs(c)) - (c >= 0.0 ? a : -a);
    d = std::sqrt(std::fabs(e)) * std::sqrt(std::fabs(c));
  } else {
    e = 1.0 - (a / b) * (c / b);
    d = std::sqrt(std::fabs(e)) * std::fabs(b);
  }
  if (e >= 0.0) {
    if (b >= 0.0) d = -d;
    r.lr = (d - b) / a;
    if (r.lr != 0.0) r.sr = (c / r.lr) / a;
  } else {
    r.sr = r.lr = -b / a;
    r.si = std::fabs(d / a);
    r.li = -r.si;
  }
  return r;
}

// Divides the polynomial poly[0..length-1] by z² + u·z + v into quotient (which
// also receives the two remainder terms at its end); a and b are the remainder.
void divideByQuadratic(int length, double u, double v, const double* poly, double* quotient, double& a, double& b) {
  b = quotient[0] = poly[0];
  a = quotient[1] = poly[1] - u * b;
  for (int i = 2; i < length; ++i) {
    const double c = poly[i] - (u * a + v * b);
    quotient[i] = c;
    b = a;
    a = c;
  }
}

void copy(const double* from, int count, double* to) {
  for (int i = 0; i < count; ++i) to[i] = from[i];
}

// One run of the three-stage method. Every array lives inside the object, which the
// caller keeps on its stack.
class RootFinder {
 public:
  void run(const double* coefficients, int& degree, double* realParts, double* imagParts);

 private:
  void scale();
  double lowerBound();
  void noShiftStage();
  int fixedShift(int steps, double sr);
  bool quadraticIteration(double startU, double startV);
  bool realIteration(double& s, bool& cluster);
  int calculateScalars();
  void nextK(int type);
  void newEstimate(int type, double& ui, double& vi) const;

  double p_[kSize];         // the remaining polynomial, degree n_
  double qp_[kSize];        // quotient of p
  double k_[kSize];         // the K polynomial, degree n_ - 1
  double qk_[kSize];        // quotient of K
  double savedK_[kSize];    // K after stage 1, restored between shift attempts
  double attemptK_[kSize];  // K saved inside one attempt's iterations
  double pt_[kSize];        // moduli polynomial of the root bound
  int n_ = 0;
  // The current shift quadratic z² + u·z + v and the remainders of the divisions.
  double u_ = 0, v_ = 0, a_ = 0, b_ = 0, c_ = 0, d_ = 0;
  // Scalars of the K recurrence.
  double a1_ = 0, a3_ = 0, a7_ = 0, e_ = 0, f_ = 0, g_ = 0, h_ = 0;
  // Roots found by the last iteration.
  double szr_ = 0, szi_ = 0, lzr_ = 0, lzi_ = 0;
};

void RootFinder::run(const double* coefficients, int& degree, double* realParts, double* imagParts) {
  const double rotation = 94.0 * M_PI / 180.0;
  const double cosRotation = std::cos(rotation);
  const double sinRotation = std::sin(rotation);
  double xx = std::sqrt(0.5);
  double yy = -xx;

  n_ = degree;
  while (coefficients[n_] == 0.0) {
    realParts[degree - n_] = 0.0;
    imagParts[degree - n_] = 0.0;
    --n_;
  }
  copy(coefficients, n_ + 1, p_);

  while (n_ >= 1) {
    if (n_ == 1) {
      realParts[degree - 1] = -p_[1] / p_[0];
      imagParts[degree - 1] = 0.0;
      return;
    }
    if (n_ == 2) {
      const QuadraticRoots r = solveQuadratic(p_[0], p_[1], p_[2]);
      realParts[degree - 2] = r.sr;
      imagParts[degree - 2] = r.si;
      realParts[degree - 1] = r.lr;
      imagParts[degree - 1] = r.li;
      return;
    }
    scale();
    const double bound = lowerBound();
    noShiftStage();

    int found = 0;
    for (int attempt = 1; attempt <= kShiftAttempts && found == 0; ++attempt) {
      const double rotated = cosRotation * xx - sinRotation * yy;
      yy = sinRotation * xx + cosRotation * yy;
      xx = rotated;
      const double sr = bound * xx;
      u_ = -2.0 * sr;
      v_ = bound;
      found = fixedShift(20 * attempt, sr);
      if (found == 0) copy(savedK_, n_, k_);
    }
    if (found == 0) {
      VORLIX_LOG(warning) << "Polynom root finding terminated. No convergence after 20 shifts.";
      degree -= n_;
      return;
    }
    const int at = degree - n_;
    realParts[at] = szr_;
    imagParts[at] = szi_;
    if (found == 2) {
      realParts[at + 1] = lzr_;
      imagParts[at + 1] = lzi_;
    }
    // Deflate: the quotient of the last division is the remaining polynomial.
    n_ -= found;
    copy(qp_, n_ + 1, p_);
  }
}

// Multiplies p by a power of 2 when its coefficients are very large or very small;
// the roots stay the same.
void RootFinder::scale() {
  double largest = 0.0;
  double smallest = kInfinity;
  for (int i = 0; i <= n_; ++i) {
    const double x = std::fabs(p_[i]);
    if (x > largest) largest = x;
    if (x != 0.0 && x < smallest) smallest = x;
  }
  double sc = kLow / smallest;
  if ((sc <= 1.0 && largest >= 10.0) || (sc > 1.0 && kInfinity / sc >= largest)) {
    if (sc == 0.0) sc = kSmallest;
    const int l = static_cast<int>(std::log(sc) / std::log(2.0) + 0.5);
    const double factor = std::pow(2.0, l);
    if (factor != 1.0) {
      for (int i = 0; i <= n_; ++i) p_[i] *= factor;
    }
  }
}

// A lower bound on the moduli of the roots: the positive root of the polynomial of
// moduli with its constant term negated.
double RootFinder::lowerBound() {
  for (int i = 0; i <= n_; ++i) pt_[i] = std::fabs(p_[i]);
  pt_[n_] = -pt_[n_];
  double x = std::exp((std::log(-pt_[n_]) - std::log(pt_[0])) / n_);
  if (pt_[n_ - 1] != 0.0) {
    const double xm = -pt_[n_] / pt_[n_ - 1];
    if (xm < x) x = xm;
  }
  for (;;) {
    const double xm = x * 0.1;
    double ff = pt_[0];
    for (int i = 1; i <= n_; ++i) ff = ff * xm + pt_[i];
    if (!(ff > 0.0)) break;
    x = xm;
  }
  double dx;
  do {
    double ff = pt_[0];
    double df = ff;
    for (int i = 1; i < n_; ++i) {
      ff = ff * x + pt_[i];
      df = df * x + ff;
    }
    ff = ff * x + pt_[n_];
    dx = ff / df;
    x -= dx;
  } while (std::fabs(dx / x) > 0.005);
  return x;
}

// Stage 1: five K polynomials without shift, starting from the scaled derivative.
void RootFinder::noShiftStage() {
  const int n = n_;
  for (int i = 1; i < n; ++i) k_[i] = (n - i) * p_[i] / n;
  k_[0] = p_[0];
  const double constant = p_[n];
  const double linear = p_[n - 1];
  bool zeroK = k_[n - 1] == 0.0;
  for (int step = 0; step < 5; ++step) {
    if (!zeroK) {
      const double t = -constant / k_[n - 1];
      for (int j = n - 1; j >= 1; --j) k_[j] = t * k_[j - 1] + p_[j];
      k_[0] = p_[0];
      zeroK = std::fabs(k_[n - 1]) <= std::fabs(linear) * kEta * 10.0;
    } else {
      for (int j = n - 1; j >= 1; --j) k_[j] = k_[j - 1];
      k_[0] = 0.0;
      zeroK = k_[n - 1] == 0.0;
    }
  }
  copy(k_, n, savedK_);
}

// Stage 2 with `steps` fixed-shift steps on the current (u, v), moving to the
// variable-shift iterations of stage 3 when the estimates settle. Returns the
// number of roots found (0, 1 or 2).
int RootFinder::fixedShift(int steps, double sr) {
  const int n = n_;
  double betaV = 0.25;
  double betaS = 0.25;
  double oldS = sr;
  double oldV = v_;
  double oldTv = 1.0;
  double oldTs = 1.0;
  // Whether the short cut may start with the real iteration; kept across steps.
  bool realFlag = true;
  divideByQuadratic(n + 1, u_, v_, p_, qp_, a_, b_);
  int type = calculateScalars();
  for (int step = 0; step < steps; ++step) {
    nextK(type);
    type = calculateScalars();
    double ui;
    double vi;
    newEstimate(type, ui, vi);
    const double vv = vi;
    const double ss = k_[n - 1] != 0.0 ? -p_[n] / k_[n - 1] : 0.0;
    double tv = 1.0;
    double ts = 1.0;
    if (step != 0 && type != 3) {
      if (vv != 0.0) tv = std::fabs((vv - oldV) / vv);
      if (ss != 0.0) ts = std::fabs((ss - oldS) / ss);
      const double tvv = tv < oldTv ? tv * oldTv : 1.0;
      const double tss = ts < oldTs ? ts * oldTs : 1.0;
      const bool vPass = tvv < betaV;
      const bool sPass = tss < betaS;
      if (vPass || sPass) {
        const double stageU = u_;
        const double stageV = v_;
        copy(k_, n, attemptK_);
        double s = ss;
        bool quadraticTried = false;
        bool realTried = false;
        enum class Next { quadratic, real, restore } next = Next::quadratic;
        if (sPass && (!vPass || tss < tvv)) next = realFlag ? Next::real : Next::restore;
        for (;;) {
          if (next == Next::quadratic) {
            if (quadraticIteration(ui, vi)) return 2;
            quadraticTried = true;
            betaV *= 0.25;
            realFlag = true;
            if (realTried || !sPass) {
              realFlag = false;
              next = Next::restore;
            } else {
              copy(attemptK_, n, k_);
              next = Next::real;
            }
          }
          if (next == Next::real) {
            bool cluster = false;
            if (realIteration(s, cluster)) return 1;
            realTried = true;
            betaS *= 0.25;
            realFlag = cluster;
            if (cluster) {
              // Several real roots close together: try them as a quadratic.
              ui = -(s + s);
              vi = s * s;
              next = Next::quadratic;
              continue;
            }
          }
          // Back to the stage's shift and K.
          u_ = stageU;
          v_ = stageV;
          copy(attemptK_, n, k_);
          if (vPass && !quadraticTried) {
            next = Next::quadratic;
            continue;
          }
          divideByQuadratic(n + 1, u_, v_, p_, qp_, a_, b_);
          type = calculateScalars();
          break;
        }
      }
    }
    oldV = vv;
    oldS = ss;
    oldTv = tv;
    oldTs = ts;
  }
  return 0;
}

// Variable-shift iteration for a quadratic factor starting from (startU, startV).
// True when the two roots are found (szr, szi, lzr, lzi).
bool RootFinder::quadraticIteration(double startU, double startV) {
  const int n = n_;
  u_ = startU;
  v_ = startV;
  bool nudged = false;
  int steps = 0;
  double oldMp = 0.0;
  double relStep = 0.0;
  for (;;) {
    const QuadraticRoots r = solveQuadratic(1.0, u_, v_);
    szr_ = r.sr;
    szi_ = r.si;
    lzr_ = r.lr;
    lzi_ = r.li;
    // Roots of different moduli: the quadratic is not near a pair.
    if (std::fabs(std::fabs(szr_) - std::fabs(lzr_)) > 0.01 * std::fabs(lzr_)) return false;
    divideByQuadratic(n + 1, u_, v_, p_, qp_, a_, b_);
    const double mp = std::fabs(a_ - szr_ * b_) + std::fabs(szi_ * b_);
    // Bound on the rounding error of evaluating p at the roots.
    const double zm = std::sqrt(std::fabs(v_));
    double ee = 2.0 * std::fabs(qp_[0]);
    const double t = -szr_ * b_;
    for (int i = 1; i < n; ++i) ee = ee * zm + std::fabs(qp_[i]);
    ee = ee * zm + std::fabs(a_ + t);
    ee = (9.0 * ee + 2.0 * std::fabs(t) - 7.0 * (std::fabs(a_ + t) + zm * std::fabs(b_))) * kEta;
    if (mp <= 20.0 * ee) return true;
    ++steps;
    if (steps > 20) return false;
    if (steps >= 2 && relStep <= 0.01 && mp >= oldMp && !nudged) {
      // Stalled: perturb the quadratic a little and run a few K steps from there.
      relStep = std::sqrt(relStep < kEta ? kEta : relStep);
      u_ -= u_ * relStep;
      v_ += v_ * relStep;
      divideByQuadratic(n + 1, u_, v_, p_, qp_, a_, b_);
      for (int i = 0; i < 5; ++i) nextK(calculateScalars());
      nudged = true;
      steps = 0;
    }
    oldMp = mp;
    nextK(calculateScalars());
    const int type = calculateScalars();
    double ui;
    double vi;
    newEstimate(type, ui, vi);
    if (vi == 0.0) return false;
    relStep = std::fabs((vi - v_) / vi);
    u_ = ui;
    v_ = vi;
  }
}

// Variable-shift iteration for a real root starting from s. True when the root is
// found (szr, szi). On failure `cluster` tells whether the iterates suggest a
// cluster of real roots near s, which then holds the last iterate.
bool RootFinder::realIteration(double& start, bool& cluster) {
  const int n = n_;
  cluster = false;
  double s = start;
  double t = 0.0;
  double oldMp = 0.0;
  int steps = 0;
  for (;;) {
    double pv = p_[0];
    qp_[0] = pv;
    for (int i = 1; i <= n; ++i) {
      pv = pv * s + p_[i];
      qp_[i] = pv;
    }
    const double mp = std::fabs(pv);
    const double ms = std::fabs(s);
    double ee = 0.5 * std::fabs(qp_[0]);
    for (int i = 1; i <= n; ++i) ee = ee * ms + std::fabs(qp_[i]);
    if (mp <= 20.0 * kEta * (2.0 * ee - mp)) {
      szr_ = s;
      szi_ = 0.0;
      return true;
    }
    ++steps;
    if (steps > 10) return false;
    if (steps >= 2 && std::fabs(t) <= 0.001 * std::fabs(s - t) && mp > oldMp) {
      cluster = true;
      start = s;
      return false;
    }
    oldMp = mp;
    double kv = k_[0];
    qk_[0] = kv;
    for (int i = 1; i < n; ++i) {
      kv = kv * s + k_[i];
      qk_[i] = kv;
    }
    if (std::fabs(kv) > std::fabs(k_[n - 1]) * 10.0 * kEta) {
      t = -pv / kv;
      k_[0] = qp_[0];
      for (int i = 1; i < n; ++i) k_[i] = t * qk_[i - 1] + qp_[i];
    } else {
      k_[0] = 0.0;
      for (int i = 1; i < n; ++i) k_[i] = qk_[i - 1];
    }
    kv = k_[0];
    for (int i = 1; i < n; ++i) kv = kv * s + k_[i];
    t = std::fabs(kv) > std::fabs(k_[n - 1]) * 10.0 * kEta ? -pv / kv : 0.0;
    s += t;
  }
}

// Divides K by the shift quadratic and computes the scalars of the next K and of the
// new estimate; returns their type (3 when K is almost divisible by the quadratic).
int RootFinder::calculateScalars() {
  const int n = n_;
  divideByQuadratic(n, u_, v_, k_, qk_, c_, d_);
  if (std::fabs(c_) <= std::fabs(k_[n - 1]) * 100.0 * kEta && std::fabs(d_) <= std::fabs(k_[n - 2]) * 100.0 * kEta) {
    return 3;
  }
  h_ = v_ * b_;
  if (std::fabs(d_) >= std::fabs(c_)) {
    e_ = a_ / d_;
    f_ = c_ / d_;
    g_ = u_ * b_;
    a3_ = e_ * (g_ + a_) + h_ * (b_ / d_);
    a1_ = f_ * b_ - a_;
    a7_ = h_ + (f_ + u_) * a_;
    return 2;
  }
  e_ = a_ / c_;
  f_ = d_ / c_;
  g_ = e_ * u_;
  a3_ = e_ * a_ + (g_ + h_ / c_) * b_;
  a1_ = b_ - a_ * (d_ / c_);
  a7_ = g_ * d_ + h_ * f_ + a_;
  return 1;
}

void RootFinder::nextK(int type) {
  const int n = n_;
  if (type == 3) {
    k_[0] = 0.0;
    k_[1] = 0.0;
    for (int i = 2; i < n; ++i) k_[i] = qk_[i - 2];
    return;
  }
  const double temp = type == 1 ? b_ : a_;
  if (std::fabs(a1_) > std::fabs(temp) * kEta * 10.0) {
    a7_ /= a1_;
    a3_ /= a1_;
    k_[0] = qp_[0];
    k_[1] = qp_[1] - a7_ * qp_[0];
    for (int i = 2; i < n; ++i) k_[i] = a3_ * qk_[i - 2] - a7_ * qp_[i - 1] + qp_[i];
  } else {
    // K(0) is almost zero: drop the constant term of the recurrence.
    k_[0] = 0.0;
    k_[1] = -a7_ * qp_[0];
    for (int i = 2; i < n; ++i) k_[i] = a3_ * qk_[i - 2] - a7_ * qp_[i - 1];
  }
}

void RootFinder::newEstimate(int type, double& ui, double& vi) const {
  if (type == 3) {
    ui = 0.0;
    vi = 0.0;
    return;
  }
  const int n = n_;
  double a4;
  double a5;
  if (type == 2) {
    a4 = (a_ + g_) * f_ + h_;
    a5 = (f_ + u_) * c_ + v_ * d_;
  } else {
    a4 = a_ + u_ * b_ + h_ * f_;
    a5 = c_ + (u_ + v_ * f_) * d_;
  }
  const double b1 = -k_[n - 1] / p_[n];
  const double b2 = -(k_[n - 2] + b1 * p_[n - 1]) / p_[n];
  const double c1 = v_ * b2 * a1_;
  const double c2 = b1 * a7_;
  const double c3 = b1 * b1 * a3_;
  const double c4 = c1 - (c2 + c3);
  const double temp = a5 + b1 * a4 - c4;
  if (temp != 0.0) {
    ui = u_ - (u_ * (c3 + c2) + v_ * (b1 * a1_ + b2 * a7_)) / temp;
    vi = v_ * (1.0 + c4 / temp);
  } else {
    ui = 0.0;
    vi = 0.0;
  }
}

}  // namespace

void findPolynomialRoots(const double* coefficients, int& degree, double* realParts, double* imagParts) {
  if (degree < 0) {
    degree = -1;
    return;
  }
  if (degree > kMaxDegree) {
    VORLIX_LOG(error) << "Polynom root finding terminated. The entered Degree is greater than MAXDEGREE.";
    degree = -1;
    return;
  }
  if (coefficients[0] == 0.0) {
    VORLIX_LOG(warning) << "Polynom root finding terminated. The leading coefficient is zero. No further action taken.";
    degree = 0;
    return;
  }
  RootFinder finder;
  finder.run(coefficients, degree, realParts, imagParts);
}

}  // namespace vorlix::control
