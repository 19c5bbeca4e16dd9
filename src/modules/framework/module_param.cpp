/*
 * Holds the current value of a module setting and decides when a reader gets to see it. A write is
 * checked against the limits if the type has them, stored under a mutex supplied from outside,
 * handed to the binding if there is one, and recorded as a change; a change callback runs once the
 * mutex is released. On the read side, addToTreeIfTracked compares a change counter with a read
 * counter and puts a node built by toQzNode into the tree when the value is new. The setters take
 * the mutex themselves, whereas a read expects its caller to hold it.
 */
#include "modules/framework/module_param.h"

#include <boost/format.hpp>

#include <cmath>
#include <sstream>

#include "foundation/logger.h"
#include "modules/framework/module_param_visitor.h"
#include "nodedata/core_node_tree.h"
#include "nodedata/qz_data.h"

namespace vorlix {
namespace {

// Arguments are fed in the order path, requested value, limit, and a custom text has to follow the
// same order.
constexpr const char* kDefaultClampFormat = "Module parameter %s clamped from %s to %s";

// Logs the clamp warning. A custom text may use fewer or more directives than
// the three arguments; a text Boost.Format cannot parse is logged as it stands.
template <class T>
void warnClamped(const char* customFormat, const std::string& path, T requested, T limit) {
  VORLIX_LOG(warning) << [&] {
    const char* text = customFormat != nullptr ? customFormat : kDefaultClampFormat;
    try {
      // Parsing happens here with Boost's default error bits, so a malformed text throws before
      // the mask below is set and ends in the catch block.
      boost::format format(text);
      if (customFormat != nullptr) {
        // Switches off the two argument-count errors. With them on, a custom text such as "%s too
        // low" would throw at the second argument and be logged with its directive unfilled.
        format.exceptions(boost::io::all_error_bits & ~(boost::io::too_many_args_bit | boost::io::too_few_args_bit));
      }
      format % path % requested % limit;
      return format.str();
    } catch (const boost::io::format_error&) {
      return std::string(text);
    }
  }();
}

// The limit that replaces an out-of-range value, with its warning; the value
// itself when it lies inside (a NaN passes both tests).
template <class T>
T clamp(const ModuleParamLimits<T>& limits, const std::string& path, T value) {
  // With limits 0 and 10, a request of 12 passes this test, is caught by the next one and comes
  // back as 10; a request of 10 comes back unchanged and without a warning.
  if (limits.min > value) {
    warnClamped(limits.belowMinFormat, path, value, limits.min);
    return limits.min;
  }
  if (value > limits.max) {
    warnClamped(limits.aboveMaxFormat, path, value, limits.max);
    return limits.max;
  }
  return value;
}

// A default stream keeps six significant digits, so the double 0.123456789 becomes "0.123457".
template <class T>
std::string streamed(T value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// A node that is not timestamped, holding one chunk with the one sample.
template <class T>
std::shared_ptr<QzNode> singleSampleNode(const T& sample) {
  return std::make_shared<qzData<T>>(false, sample);
}

}  // namespace

// The tolerance scales with b, so argument order matters: the double setter passes the stored
// value first and the requested one second. For b = 1000 a gap of up to about 1e-9 counts as
// equal; for b = 0 any ordinary nonzero a differs.
bool valuesDiffer(double a, double b) noexcept {
  if (std::fabs(a - b) > 1e-12 * std::fabs(b)) return true;
  // Comparisons with NaN are false, so the test above cannot tell NaN from 1. An infinite b makes
  // the tolerance infinite as well, which leaves 1 against infinity to the last line.
  if (std::isnan(a) != std::isnan(b)) return true;
  return std::isinf(a) != std::isinf(b);
}

// ---------------------------------------------------------------------------
// ModuleParam

ModuleParam::ModuleParam(std::mutex& mutex, const std::string& name, int32_t flags, std::function<void()> onChange)
    : mutex_(mutex), path_("/" + name), flags_(flags), onChange_(std::move(onChange)) {}

ModuleParam::~ModuleParam() = default;

// The overload is picked by the static type of *this, so a derived class needs its own override to
// be visited as its own type; without one it is visited as a plain ModuleParam.
void ModuleParam::accept(detail::ModuleParamVisitor& visitor) { visitor.visit(*this); }

void ModuleParam::setInt(int64_t value) {
  warnIfDeprecated();
  set(value, false);
}

void ModuleParam::setDouble(double value) {
  warnIfDeprecated();
  set(value, false);
}

void ModuleParam::invokeCallback() const {
  // A parameter may be built without a callback, and calling an empty std::function throws.
  if (onChange_) onChange_();
}

void ModuleParam::warnIfDeprecated() const {
  if (isDeprecated()) {
    VORLIX_LOG(warning) << "Module parameter " << path_ << " is deprecated. "
                        << "See the Tellis Programming Manual for more information.";
  }
}

// Both counters start at 0, so read 1 reports the initial value with timestamp 1 and sets the read
// count to 1. Read 2 finds 0 < 1 and adds nothing. A change after it copies the read count 2 into
// the change count, so read 3 finds 2 >= 2 and reports with timestamp 3.
void ModuleParam::addToTreeIfTracked(CoreNodeTree& tree) {
  if (!isTracked()) return;
  const uint64_t reads = readCount_.load();
  if (changeCount_.load() >= reads) {
    std::shared_ptr<QzNode> node = toQzNode();
    // The timestamp of a parameter value is the number of the read, not a
    // device time.
    node->setLastTimestamp(reads + 1);
    tree[path_] = std::move(node);
  }
  // Counting comes last: if building the node throws, the count stays as it was and the change is
  // still pending for the next read.
  readCount_.store(reads + 1);
}

// ---------------------------------------------------------------------------
// ModuleParamDouble

ModuleParamDouble::ModuleParamDouble(std::mutex& mutex, const std::string& name, double initial,
                                     std::unique_ptr<ModuleValueRefBase<double>> binding,
                                     std::function<void()> onChange, ModuleParamLimits<double> limits, int32_t flags)
    : ModuleParam(mutex, name, flags, std::move(onChange)),
      value_(initial),
      binding_(std::move(binding)),
      limits_(limits) {}

ModuleParamDouble::~ModuleParamDouble() = default;

// Takes no lock, because addToTreeIfTracked calls it with the mutex held and a std::mutex must not
// be locked twice by one thread.
std::shared_ptr<QzNode> ModuleParamDouble::toQzNode() const { return singleSampleNode(CoreDouble{0, value_}); }

std::string ModuleParamDouble::typeName() const { return "Double"; }

void ModuleParamDouble::accept(detail::ModuleParamVisitor& visitor) { visitor.visit(*this); }

// With limits 0 and 10 and a current value of 10, a request of 12 is clamped to 10 yet still
// differs from the stored value, so it is written through and recorded as a change.
void ModuleParamDouble::set(double value, bool silent) {
  const double clamped = clamp(limits_, path(), value);
  // The requested value decides whether anything changed, not the clamped one.
  const bool differ = valuesDiffer(value_, value);
  bool changed = false;
  {
    std::lock_guard<std::mutex> guard(mutex());
    value_ = clamped;
    // A difference within the tolerance is stored, but it reaches neither the binding nor the
    // change counter.
    if (!differ) return;
    changed = binding_->assign(value_);
    markChanged();
  }
  // Runs outside the lock, so a callback may set a parameter that shares this mutex without
  // deadlocking.
  if (changed && !silent) invokeCallback();
}

void ModuleParamDouble::set(int64_t value, bool silent) { set(static_cast<double>(value), silent); }

// ---------------------------------------------------------------------------
// ModuleParamInt

ModuleParamInt::ModuleParamInt(std::mutex& mutex, const std::string& name, int64_t initial,
                               std::unique_ptr<ModuleValueRefBase<long long>> binding, std::function<void()> onChange,
                               ModuleParamLimits<int64_t> limits, int32_t flags)
    : ModuleParam(mutex, name, flags, std::move(onChange)),
      value_(initial),
      binding_(std::move(binding)),
      limits_(limits) {}

ModuleParamInt::~ModuleParamInt() = default;

std::shared_ptr<QzNode> ModuleParamInt::toQzNode() const { return singleSampleNode(CoreInteger{0, value_}); }

std::string ModuleParamInt::typeName() const { return "Integer (64 bit)"; }

void ModuleParamInt::accept(detail::ModuleParamVisitor& visitor) { visitor.visit(*this); }

void ModuleParamInt::set(int64_t value, bool silent) {
  // Tested before clamping, so repeating the current value gives no warning and takes no lock.
  if (value == value_) return;
  const int64_t clamped = clamp(limits_, path(), value);
  bool changed = false;
  {
    std::lock_guard<std::mutex> guard(mutex());
    value_ = clamped;
    // The binding may adjust value_, so this belongs under the lock too; a reader then sees the
    // final value together with its change mark.
    changed = binding_->assign(value_);
    markChanged();
  }
  if (changed && !silent) invokeCallback();
}

void ModuleParamInt::set(double value, bool silent) {
  // 2^63 is exact as a double; every double below it (and at or above -2^63)
  // truncates into the 64-bit range.
  constexpr double kLimit = 9223372036854775808.0;
  int64_t truncated = std::numeric_limits<int64_t>::min();
  // Converting a NaN or an out-of-range double to an integer is undefined behaviour, so the cast
  // runs only inside the range. NaN fails both comparisons and keeps the minimum, which the limits
  // then apply to; 2.9 becomes 2 and -2.9 becomes -2.
  if (value >= -kLimit && value < kLimit) truncated = static_cast<int64_t>(value);
  set(truncated, silent);
}

// Unlike set, this makes no comparison with the old value, so storing an equal number also makes
// the next read report it.
void ModuleParamInt::storeValue(int64_t value) {
  {
    std::lock_guard<std::mutex> guard(mutex());
    value_ = value;
    markChanged();
  }
}

// ---------------------------------------------------------------------------
// ModuleParamString

ModuleParamString::ModuleParamString(std::mutex& mutex, const std::string& name, std::string initial,
                                     std::unique_ptr<ModuleValueRefBase<std::string>> binding,
                                     std::function<void()> onChange, int32_t flags)
    : ModuleParam(mutex, name, flags, std::move(onChange)), value_(std::move(initial)), binding_(std::move(binding)) {}

ModuleParamString::~ModuleParamString() = default;

std::shared_ptr<QzNode> ModuleParamString::toQzNode() const { return singleSampleNode(value_); }

std::string ModuleParamString::typeName() const { return "String"; }

void ModuleParamString::accept(detail::ModuleParamVisitor& visitor) { visitor.visit(*this); }

void ModuleParamString::set(const std::string& value, bool silent) {
  warnIfDeprecated();
  if (value == value_) return;
  bool changed = false;
  {
    std::lock_guard<std::mutex> guard(mutex());
    value_ = value;
    changed = binding_->assign(value_);
    markChanged();
  }
  if (changed && !silent) invokeCallback();
}

// Numbers are compared as text: 5 leaves a stored "5" alone but replaces "5.0" with "5".
void ModuleParamString::set(int64_t value, bool silent) { set(streamed(value), silent); }

void ModuleParamString::set(double value, bool silent) { set(streamed(value), silent); }

// ---------------------------------------------------------------------------
// ModuleParamCoreAdvisorWave

ModuleParamCoreAdvisorWave::ModuleParamCoreAdvisorWave(std::mutex& mutex, const std::string& name, int32_t flags)
    : ModuleParam(mutex, name, flags | kReadOnly, {}) {}

ModuleParamCoreAdvisorWave::~ModuleParamCoreAdvisorWave() = default;

std::shared_ptr<QzNode> ModuleParamCoreAdvisorWave::toQzNode() const {
  // The one chunk is marked with the flag bit 16 that advisor results carry.
  constexpr uint32_t kAdvisorChunkFlag = 16;
  // Passes true where singleSampleNode passes false, so this node is a timestamped one.
  auto node = std::make_shared<qzData<CoreAdvisorWave>>(true, value_);
  node->lastDataChunk().header->setFlag(kAdvisorChunkFlag, true);
  return node;
}

std::string ModuleParamCoreAdvisorWave::typeName() const { return "QZAdvisorWave"; }

void ModuleParamCoreAdvisorWave::accept(detail::ModuleParamVisitor& visitor) { visitor.visit(*this); }

// The base class declares both numeric setters pure, so they must exist here. setInt and setDouble
// still log the deprecation warning before arriving at these empty bodies.
void ModuleParamCoreAdvisorWave::set(int64_t /*value*/, bool /*silent*/) {}

void ModuleParamCoreAdvisorWave::set(double /*value*/, bool /*silent*/) {}

void ModuleParamCoreAdvisorWave::setWave(const CoreAdvisorWave& wave) {
  warnIfDeprecated();
  {
    std::lock_guard<std::mutex> guard(mutex());
    // The copy is made under the lock, so a reader holding the mutex cannot meet a half-written
    // wave.
    value_ = wave;
    markChanged();
  }
}

}  // namespace vorlix
