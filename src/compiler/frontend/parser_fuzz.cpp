// Fuzzes the scanner and the parser with arbitrary source text: reports, syntax
// errors, exhausted parser stacks; accepted trees are copied and, when small,
// dumped.
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>

#include "compiler/builtins/wavetable.h"
#include "compiler/frame/awg_compiler_config.h"
#include "compiler/frame/compiler.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/device_constants.h"
#include "compiler/frontend/expression.h"

namespace {

class NullBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorlix::compiler;
  static const AWGCompilerConfig config;
  static const DeviceConstants constants = getDeviceConstants(config.deviceType);
  const std::string text(reinterpret_cast<const char*>(data), size);
  Compiler compiler(config, constants, std::make_shared<Wavetable>(constants, 0, 0, ""));
  std::shared_ptr<Expression> tree;
  try {
    tree = compiler.parse(Compiler::normalizeLineEndings(text));
  } catch (const CompilerException&) {
    if (compiler.getMessages().empty()) __builtin_trap();  // a failed parse always says why
    return 0;
  }
  const std::shared_ptr<Expression> copy = copyTree(tree);
  if (size < 1024) {
    NullBuffer buffer;
    std::ostream out(&buffer);
    printTree(out, copy, "");
  }
  return 0;
}
