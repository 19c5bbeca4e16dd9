// AWGCompilerImpl: the state behind AWGCompiler (configuration, constants, the
// shared wavetable, the compiler, the assembler, the last source, listing and
// messages, and the wave arguments). Private to the awg library.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "awg/awg_compiler.h"
#include "compiler/frame/compiler_message.h"
#include "compiler/frame/device_constants.h"

namespace vorlix::compiler {
class AWGAssembler;
class Compiler;
class Wavetable;
}  // namespace vorlix::compiler

namespace vorlix::awg {

class AWGCompilerImpl {
 public:
  explicit AWGCompilerImpl(const AWGCompilerConfig& configuration);
  ~AWGCompilerImpl();

  void setWaveforms(const std::vector<std::string>& paths);
  void compileFile(const std::string& path);
  void compileString(const std::string& text);
  std::string messages() const;
  void writeElf(std::ostream& stream, const std::string& fileName);

  const AWGCompilerConfig* config;
  compiler::DeviceConstants constants;
  std::shared_ptr<compiler::Wavetable> wavetable;
  std::unique_ptr<compiler::Compiler> compiler;
  std::unique_ptr<compiler::AWGAssembler> assembler;
  std::string sourceFileName;
  std::string source;
  std::string listing;
  std::vector<compiler::CompilerMessage> messageList;
  std::vector<std::string> waveArguments;
  std::weak_ptr<compiler::CancelCallback> cancelCallback;
};

}  // namespace vorlix::awg
