/*
 * Supplies the what() texts of ElfException and the compiler's exception classes. Each override
 * passes its stored message and a fixed literal to one shared helper, which picks one without
 * allocating, so what() also works when memory has run out.
 */
#include "compiler/frame/compiler_exceptions.h"

namespace vorlix {
namespace {

// A non-empty message yields a pointer into the caller's string, so pass the exception's own
// member, not a temporary; the pointer dies with that exception. Only emptiness counts: " " is
// returned unchanged.
const char* messageOr(const std::string& message, const char* fallback) noexcept {
  return message.empty() ? fallback : message.c_str();
}

}  // namespace

const char* ElfException::what() const noexcept { return messageOr(message_, "ELF Exception"); }

namespace compiler {

const char* CompilerException::what() const noexcept { return messageOr(message_, "Compiler Exception"); }
const char* ValueException::what() const noexcept { return messageOr(message_, "Value Exception"); }
const char* ResourcesException::what() const noexcept { return messageOr(message_, "Resource Exception"); }
const char* VarTypeException::what() const noexcept { return messageOr(message_, "VarType Exception"); }
const char* MathCompilerException::what() const noexcept { return messageOr(message_, "MathCompiler Exception"); }
const char* CustomFunctionsException::what() const noexcept {
  return messageOr(message_, "CustomFunctions Exception");
}
const char* WaveformGeneratorException::what() const noexcept {
  return messageOr(message_, "WaveformGenerator Exception");
}
const char* WavetableException::what() const noexcept { return messageOr(message_, "Wavetable Exception"); }
const char* TimingAnalysisException::what() const noexcept {
  return messageOr(message_, "TimingAnalysis Exception");
}
const char* CacheException::what() const noexcept { return messageOr(message_, "Cache Exception"); }
const char* CsvException::what() const noexcept { return messageOr(message_, "CSV Exception"); }
const char* AllocatorException::what() const noexcept { return messageOr(message_, "Allocator Exception"); }
// The text leaves out the source line; handlers get it from line().
const char* OptimizeException::what() const noexcept { return messageOr(message_, "Optimize Exception"); }
// Shares its fallback with CustomFunctionsException, so with empty messages only the type tells
// them apart.
const char* CustomFunctionsValueException::what() const noexcept {
  return messageOr(message_, "CustomFunctions Exception");
}
// The carried number is not in the text; read it through value().
const char* WaveformGeneratorValueException::what() const noexcept {
  return messageOr(message_, "WaveformGenerator Value Exception");
}

}  // namespace compiler
}  // namespace vorlix
