// AWGCompiler: the compile driver. Turns one sequencer program for one AWG core
// into the pieces of an ELF image: it loads the caller's wave files into the
// program's wavetable, runs the Compiler, lists and assembles the result, checks
// the target's program and wavetable limits, keeps the formatted messages of
// every stage and writes the image.
//
// Calling order: construct, optionally setCancelCallback and setWaveforms, then
// compileFile or compileString, then messages and writeElf or writeElfFile. One
// object serves one compilation on one thread; it keeps a pointer to the
// configuration, which must outlive it.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "compiler/frame/awg_compiler_config.h"

namespace vorlix::compiler {
class CancelCallback;
}

namespace vorlix::awg {

using compiler::AWGCompilerConfig;
using compiler::AwgDeviceType;

class AWGCompilerImpl;

// "4x2", "2x4" or "1x8" for 1, 2 or 4 grouped cores of a Pralo; empty otherwise.
std::string channelGroupingName(const AWGCompilerConfig& config);

// Paths reach the driver as UTF-8 texts; on this platform that is the native form.
inline const std::string& pathFromUtf8(const std::string& text) { return text; }

class AWGCompiler {
 public:
  // Throws QZAWGCompilerException for an unsupported device type.
  explicit AWGCompiler(const AWGCompilerConfig& config);
  ~AWGCompiler();
  AWGCompiler(const AWGCompiler&) = delete;
  AWGCompiler& operator=(const AWGCompiler&) = delete;

  // Asked before each wave file is loaded and by the compiler while it runs.
  void setCancelCallback(std::weak_ptr<compiler::CancelCallback> callback);
  // Records the paths (files or folders, walked recursively) and loads the wave
  // files among them: ".csv"/".txt" as text, ".bin"/".wave" as 16-bit words.
  // Missing paths warn on standard error. Throws QZAWGCompilerException when a
  // binary wave file cannot be read.
  void setWaveforms(const std::vector<std::string>& paths);
  // Reads the source file and compiles it. Throws QZAWGCompilerException when it
  // does not exist or the compilation fails.
  void compileFile(const std::string& path);
  // Compiles the source text. Throws QZAWGCompilerException on failure; the
  // messages stay readable through messages().
  void compileString(const std::string& source);
  // Every message as "Compiler Error (line: N): text\n" and the like, then the
  // assembler's error text.
  std::string messages() const;

  // Writes the image of the last compilation. Throws QZAWGCompilerException when
  // there is nothing to write, the stream fails or the image would be larger
  // than the configuration's maxElfSize; the last adds its error message
  // (message 49, the waveforms do not fit) to messages() and writes nothing.
  void writeElf(std::ostream& stream, const std::string& fileName);
  // Writes the image to a temporary file beside path and renames it over path
  // once complete, so a failed write leaves the previous file untouched.
  void writeElfFile(const std::string& path);

  // The listing of the last compilation and its machine words.
  const std::string& listing() const;
  const std::vector<uint32_t>& machineCode() const;

 private:
  std::unique_ptr<AWGCompilerImpl> impl_;
};

// The zlib stream (level 9) of text; throws QZAWGCompilerException naming
// fileName when compression fails.
std::string deflateSection(const std::string& text, const std::string& fileName);

}  // namespace vorlix::awg
