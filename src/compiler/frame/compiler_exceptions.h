// The sequencer compiler's own exception family. Each class names the component
// that failed; Compiler::compile decides by class what a failure becomes (a
// message and a continued compilation, a warning, or the end of the compilation).
// Every class derives directly from std::exception and returns its message, or
// its class text when the message is empty. Any thread may use them.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace vorlix {

// Failure of the ELF image reader and writer. what() is the message, or
// "ELF Exception" when the message is empty.
class ElfException : public std::exception {
 public:
  explicit ElfException(std::string message = {}) : message_(std::move(message)) {}
  const char* what() const noexcept override;

 private:
  std::string message_;
};

namespace compiler {

#define VORLIX_COMPILER_EXCEPTION(Name)                                         \
  class Name : public std::exception {                                          \
   public:                                                                      \
    explicit Name(std::string message = {}) : message_(std::move(message)) {} \
    const char* what() const noexcept override;                                 \
                                                                                \
   private:                                                                     \
    std::string message_;                                                       \
  }

// "Compiler Exception": thrown by Compiler::compile, Compiler::parse and the evaluator.
VORLIX_COMPILER_EXCEPTION(CompilerException);
// "Value Exception": Value conversions and comparisons.
VORLIX_COMPILER_EXCEPTION(ValueException);
// "Resource Exception": the scopes and the asm-entry builders.
VORLIX_COMPILER_EXCEPTION(ResourcesException);
// "VarType Exception": combining variable types.
VORLIX_COMPILER_EXCEPTION(VarTypeException);
// "MathCompiler Exception": the constant math functions.
VORLIX_COMPILER_EXCEPTION(MathCompilerException);
// "CustomFunctions Exception": the built-in functions.
VORLIX_COMPILER_EXCEPTION(CustomFunctionsException);
// "WaveformGenerator Exception": the waveform functions.
VORLIX_COMPILER_EXCEPTION(WaveformGeneratorException);
// "Wavetable Exception": the wavetable.
VORLIX_COMPILER_EXCEPTION(WavetableException);
// "TimingAnalysis Exception": the timing analysis.
VORLIX_COMPILER_EXCEPTION(TimingAnalysisException);
// "Cache Exception": the wave-memory cache model.
VORLIX_COMPILER_EXCEPTION(CacheException);
// "CSV Exception": the CSV wave-file reader.
VORLIX_COMPILER_EXCEPTION(CsvException);
// "Allocator Exception": the wave memory allocator.
VORLIX_COMPILER_EXCEPTION(AllocatorException);

#undef VORLIX_COMPILER_EXCEPTION

// "Optimize Exception": the optimiser, with the source line it refers to
// (negative when none).
class OptimizeException : public std::exception {
 public:
  explicit OptimizeException(std::string message = {}, int32_t line = -1) : message_(std::move(message)), line_(line) {}
  const char* what() const noexcept override;
  int32_t line() const noexcept { return line_; }

 private:
  std::string message_;
  int32_t line_;
};

// "CustomFunctions Exception": a built-in refused one of its arguments; carries
// the argument's index and, once the caller knows it, the argument's name
// (empty when thrown).
class CustomFunctionsValueException : public std::exception {
 public:
  explicit CustomFunctionsValueException(std::string message = {}, uint64_t argumentIndex = 0)
      : message_(std::move(message)), argumentIndex_(argumentIndex) {}
  const char* what() const noexcept override;
  uint64_t argumentIndex() const noexcept { return argumentIndex_; }
  const std::string& argumentName() const noexcept { return argumentName_; }
  void setArgumentName(std::string name) { argumentName_ = std::move(name); }

 private:
  std::string message_;
  uint64_t argumentIndex_;
  std::string argumentName_;
};

// "WaveformGenerator Value Exception": a waveform function refused a value; carries
// one number chosen by the thrower.
class WaveformGeneratorValueException : public std::exception {
 public:
  explicit WaveformGeneratorValueException(std::string message = {}, uint64_t value = 0)
      : message_(std::move(message)), value_(value) {}
  const char* what() const noexcept override;
  uint64_t value() const noexcept { return value_; }

 private:
  std::string message_;
  uint64_t value_;
};

}  // namespace compiler
}  // namespace vorlix
