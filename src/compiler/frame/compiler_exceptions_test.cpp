/*
 * Checks the texts and extra fields of the compiler's exception classes. Since the classes are
 * unrelated to each other, the first test wraps one object of each kind in a std::exception_ptr,
 * so that one table can hold them, and reads the text back by throwing it again. The second copies
 * an exception and compares its fields, then checks at compile time types that one class is no
 * base of another.
 */
#include "compiler/frame/compiler_exceptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <type_traits>

namespace vorlix::compiler {
namespace {

// Takes the exception by its own type, so the pointer keeps the concrete class and not a sliced
// base.
template <class E>
std::exception_ptr thrown(E exception) {
  return std::make_exception_ptr(exception);
}

// The pointer must not be null, as rethrowing a null one is undefined. The text is copied into the
// result before the handler ends.
std::string whatOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(CompilerExceptions, EmptyMessagesGiveTheClassText) {
  const std::pair<std::exception_ptr, const char*> cases[] = {
      {thrown(CompilerException()), "Compiler Exception"},
      {thrown(ValueException()), "Value Exception"},
      {thrown(ResourcesException("")), "Resource Exception"},
      {thrown(VarTypeException()), "VarType Exception"},
      {thrown(MathCompilerException()), "MathCompiler Exception"},
      {thrown(OptimizeException("", -1)), "Optimize Exception"},
      {thrown(CustomFunctionsException()), "CustomFunctions Exception"},
      {thrown(CustomFunctionsValueException("", 2)), "CustomFunctions Exception"},
      {thrown(WaveformGeneratorException()), "WaveformGenerator Exception"},
      {thrown(WaveformGeneratorValueException("", 9)), "WaveformGenerator Value Exception"},
      {thrown(WavetableException()), "Wavetable Exception"},
      {thrown(TimingAnalysisException()), "TimingAnalysis Exception"},
      {thrown(CacheException()), "Cache Exception"},
      {thrown(CsvException()), "CSV Exception"},
      {thrown(AllocatorException()), "Allocator Exception"},
      {thrown(ElfException()), "ELF Exception"},
      {thrown(CompilerException("given text")), "given text"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(whatOf(error), text);
  }
}

TEST(CompilerExceptions, CopiesKeepMessageAndExtraFields) {
  CustomFunctionsValueException original("bad argument", 3);
  original.setArgumentName("length");
  // Copied after setArgumentName(), so the name set later is covered as well as the constructor's
  // arguments.
  const CustomFunctionsValueException copy = original;
  EXPECT_STREQ(copy.what(), "bad argument");
  EXPECT_EQ(copy.argumentIndex(), 3U);
  EXPECT_EQ(copy.argumentName(), "length");
  EXPECT_EQ(OptimizeException("o", 7).line(), 7);
  EXPECT_EQ(WaveformGeneratorValueException("w", 12).value(), 12U);
  // Each class stands alone beside std::exception, so handlers match by class only.
  EXPECT_FALSE((std::is_base_of_v<CompilerException, ResourcesException>));
  // A handler for CustomFunctionsException therefore misses the value exception, which needs a
  // catch clause of its own.
  EXPECT_FALSE((std::is_base_of_v<CustomFunctionsException, CustomFunctionsValueException>));
}

}  // namespace
}  // namespace vorlix::compiler
