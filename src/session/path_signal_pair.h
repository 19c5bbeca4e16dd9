// A node path together with a signal of its samples and the operations applied
// to it, as modules name their inputs: "/dev1/demods/0/sample.r.avg".
#pragma once

#include <deque>
#include <string>

namespace vorlix {

class PathSignalPair {
 public:
  PathSignalPair() = default;
  // The whole text: path, then signal and operations, joined by ".".
  explicit PathSignalPair(const std::string& text);
  // A path and a signal text of signal and operations joined by ".".
  PathSignalPair(std::string path, const std::string& signalText);

  // Splits the text at every "." (empty tokens kept). With `withPath` the first
  // token is the path. The next token is the signal name unless it is an
  // operation keyword ("avg", "fft", "std", "pwr", "replace", "sd", "comp", any
  // letter case; none for paths below "/local"); every further token is an
  // operation.
  void parse(const std::string& text, bool withPath);

  const std::string& path() const noexcept { return path_; }
  const std::string& signalName() const noexcept { return signalName_; }
  const std::string& signalText() const noexcept { return signalText_; }
  const std::deque<std::string>& operations() const noexcept { return operations_; }

 private:
  std::string path_;
  std::string signalName_;
  std::string signalText_;
  std::deque<std::string> operations_;
};

}  // namespace vorlix
