// Module parameters: one typed setting of a module under a path relative to the
// module ("/averaging/tc"), with flags, limits that clamp, a binding that writes
// every accepted value through to a module field, an optional change callback,
// and the change record that makes read() report a parameter only when it
// changed since its last read.
//
// Threads: values are written on the module thread (queued writes and the
// module's own code) under the module's parameter mutex; API threads read them
// (toQzNode, addToTreeIfTracked) holding the same mutex. value() reads without
// the mutex and is meant for the module thread. The tracked flag and the change
// counters may be touched from either side.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

#include "modules/framework/module_value_ref.h"
#include "nodedata/core_advisor_wave.h"

namespace vorlix {

class CoreNodeTree;
class QzNode;

namespace detail {
class ModuleParamVisitor;
}

// Limits of a numeric parameter. A format is a Boost.Format text fed with the
// path, the requested value and the limit; null selects the default warning.
template <class T>
struct ModuleParamLimits {
  T min;
  T max;
  const char* belowMinFormat = nullptr;
  const char* aboveMaxFormat = nullptr;

  // The limits of a parameter that has none: the whole range (for doubles the
  // largest finite values, so an infinity is clamped).
  static constexpr ModuleParamLimits none() {
    if constexpr (std::is_floating_point_v<T>) {
      return {-std::numeric_limits<T>::max(), std::numeric_limits<T>::max()};
    } else {
      return {std::numeric_limits<T>::min(), std::numeric_limits<T>::max()};
    }
  }
};

class ModuleParam {
 public:
  // Flag bits.
  static constexpr int32_t kNormal = 1;
  static constexpr int32_t kReadOnly = 2;
  static constexpr int32_t kDeprecated = 4;

  // path = "/" + name (the name is used unchanged).
  ModuleParam(std::mutex& mutex, const std::string& name, int32_t flags, std::function<void()> onChange);
  virtual ~ModuleParam();
  ModuleParam(const ModuleParam&) = delete;
  ModuleParam& operator=(const ModuleParam&) = delete;

  // A new node holding the current value. Throws only on allocation failure.
  virtual std::shared_ptr<QzNode> toQzNode() const = 0;
  virtual std::string typeName() const = 0;
  virtual void accept(detail::ModuleParamVisitor& visitor);
  // Store a new value; `silent` suppresses the change callback only. May throw
  // what the change callback throws (the value is stored by then).
  virtual void set(int64_t value, bool silent) = 0;
  virtual void set(double value, bool silent) = 0;

  // The deprecation warning, then set(value, false).
  void setInt(int64_t value);
  void setDouble(double value);

  const std::string& path() const noexcept { return path_; }
  int32_t flags() const noexcept { return flags_; }
  bool isReadOnly() const noexcept { return (flags_ & kReadOnly) != 0; }
  bool isDeprecated() const noexcept { return (flags_ & kDeprecated) != 0; }
  bool isTracked() const noexcept { return tracked_.load(); }
  void markTracked() noexcept { tracked_ = true; }
  void clearTracked() noexcept { tracked_ = false; }
  // Changed since the last counted read (a new parameter counts as changed).
  bool hasChanged() const noexcept { return changeCount_.load() >= readCount_.load(); }
  // Records a change. The parameter's own sets record it while they hold the
  // parameter mutex, so a read on another thread never counts itself past a
  // change it did not report.
  void markChanged() noexcept { changeCount_.store(readCount_.load()); }
  void invokeCallback() const;
  // Logs "Module parameter <path> is deprecated. ..." at warning when the
  // deprecated flag is set.
  void warnIfDeprecated() const;
  // The read step; the caller holds the parameter mutex. A tracked parameter that
  // changed since its last read goes into the tree under its path, its timestamp
  // set to the number of this read; every read of a tracked parameter counts.
  void addToTreeIfTracked(CoreNodeTree& tree);

 protected:
  std::mutex& mutex() const noexcept { return mutex_; }

 private:
  std::mutex& mutex_;
  const std::string path_;
  const int32_t flags_;
  std::atomic<bool> tracked_{false};
  std::atomic<uint64_t> changeCount_{0};
  std::atomic<uint64_t> readCount_{0};
  const std::function<void()> onChange_;
};

class ModuleParamDouble : public ModuleParam {
 public:
  // The initial value is stored as given: not clamped, not written through.
  ModuleParamDouble(std::mutex& mutex, const std::string& name, double initial,
                    std::unique_ptr<ModuleValueRefBase<double>> binding, std::function<void()> onChange,
                    ModuleParamLimits<double> limits, int32_t flags);
  ~ModuleParamDouble() override;

  std::shared_ptr<QzNode> toQzNode() const override;
  std::string typeName() const override;
  void accept(detail::ModuleParamVisitor& visitor) override;
  // Clamps (with a warning) and stores; only a value that differs from the
  // current one (valuesDiffer) is written through and recorded as a change.
  void set(double value, bool silent) override;
  void set(int64_t value, bool silent) override;

  double value() const noexcept { return value_; }
  void setSilent(double value) { set(value, true); }

 private:
  double value_;
  std::unique_ptr<ModuleValueRefBase<double>> binding_;
  const ModuleParamLimits<double> limits_;
};

class ModuleParamInt : public ModuleParam {
 public:
  ModuleParamInt(std::mutex& mutex, const std::string& name, int64_t initial,
                 std::unique_ptr<ModuleValueRefBase<long long>> binding, std::function<void()> onChange,
                 ModuleParamLimits<int64_t> limits, int32_t flags);
  ~ModuleParamInt() override;

  std::shared_ptr<QzNode> toQzNode() const override;
  std::string typeName() const override;
  void accept(detail::ModuleParamVisitor& visitor) override;
  // A value equal to the current one does nothing at all; otherwise it is
  // clamped (with a warning), stored, written through (the binding may adjust
  // it) and recorded as a change.
  void set(int64_t value, bool silent) override;
  // Truncates toward zero; NaN and values outside the 64-bit range become the
  // smallest 64-bit integer.
  void set(double value, bool silent) override;

  int64_t value() const noexcept { return value_; }
  double valueAsDouble() const noexcept { return static_cast<double>(value_); }
  void setSilent(int64_t value) { set(value, true); }
  // Publishes a value the module computed itself: stored under the mutex and
  // recorded as a change; no limits, binding, callback or warning.
  void storeValue(int64_t value);

 private:
  long long value_;
  std::unique_ptr<ModuleValueRefBase<long long>> binding_;
  const ModuleParamLimits<int64_t> limits_;
};

class ModuleParamString : public ModuleParam {
 public:
  ModuleParamString(std::mutex& mutex, const std::string& name, std::string initial,
                    std::unique_ptr<ModuleValueRefBase<std::string>> binding, std::function<void()> onChange,
                    int32_t flags);
  ~ModuleParamString() override;

  std::shared_ptr<QzNode> toQzNode() const override;
  std::string typeName() const override;
  void accept(detail::ModuleParamVisitor& visitor) override;
  // The deprecation warning; then a text equal to the current one does nothing,
  // any other is stored, written through and recorded as a change.
  void set(const std::string& value, bool silent);
  void set(const std::string& value) { set(value, false); }
  // The number as text, formatted by a default output stream ("1e-07", "-1").
  void set(int64_t value, bool silent) override;
  void set(double value, bool silent) override;

  std::string value() const { return value_; }

 private:
  std::string value_;
  std::unique_ptr<ModuleValueRefBase<std::string>> binding_;
};

// A result curve an advisor module publishes; always read-only, numeric sets are
// ignored.
class ModuleParamCoreAdvisorWave : public ModuleParam {
 public:
  ModuleParamCoreAdvisorWave(std::mutex& mutex, const std::string& name, int32_t flags);
  ~ModuleParamCoreAdvisorWave() override;

  std::shared_ptr<QzNode> toQzNode() const override;
  std::string typeName() const override;
  void accept(detail::ModuleParamVisitor& visitor) override;
  void set(int64_t value, bool silent) override;
  void set(double value, bool silent) override;

  // Stores a copy and records a change, even for an identical wave.
  void setWave(const CoreAdvisorWave& wave);
  const CoreAdvisorWave& value() const noexcept { return value_; }

 private:
  CoreAdvisorWave value_;
};

}  // namespace vorlix
