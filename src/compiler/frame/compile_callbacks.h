// Callbacks through which the caller of a compilation can stop it or follow its
// progress. The compilation holds them by weak pointer and asks them on the
// compiling thread; what they read is their owner's business.
#pragma once

namespace vorlix::compiler {

class CancelCallback {
 public:
  virtual ~CancelCallback() = default;
  // True asks the running work to stop.
  virtual bool cancel() const = 0;
};

class ProgressCallback {
 public:
  virtual ~ProgressCallback() = default;
  // Progress from 0.0 to 1.0; does nothing here.
  virtual void progress(double /*fraction*/) {}
};

}  // namespace vorlix::compiler
