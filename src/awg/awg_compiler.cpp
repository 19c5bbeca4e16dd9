/*
 * Compiles sequencer source into machine words for one device type and keeps the messages, listing
 * and code for the caller to fetch afterwards. AWGCompiler only forwards to AWGCompilerImpl, which
 * shares one wave table with the inner compiler; waves meant for a program are therefore loaded
 * with setWaveforms before compiling. compileFile reads the text and hands it to compileString,
 * which compiles, builds the listing, assembles and then checks the device's limits. A failed
 * compile or an exceeded limit leaves as QZAWGCompilerException, with the details in messages().
 */
#include "awg/awg_compiler.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "awg/awg_compiler_impl.h"
#include "compiler/asm/awg_assembler.h"
#include "compiler/builtins/signal.h"
#include "compiler/builtins/wavetable.h"
#include "compiler/frame/compile_callbacks.h"
#include "compiler/frame/compiler.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/device_constants.h"
#include "compiler/frame/error_messages.h"
#include "compiler/frame/sample_conversion.h"
#include "foundation/qz_exception.h"

namespace vorlix::awg {

namespace fs = std::filesystem;
using compiler::Assembler;
using compiler::CompilerMessage;
using compiler::ErrorMessages;
using compiler::MessageType;

// Gives a name only for Pralo with 1, 2 or 4 grouped cores, and an empty string otherwise. The two
// numbers in a name always multiply to 8, so doubling the cores halves the first and doubles the
// second.
std::string channelGroupingName(const AWGCompilerConfig& config) {
  if (config.deviceType != AwgDeviceType::Pralo) {
    return {};
  }
  switch (config.groupedCores) {
    case 1:
      return "4x2";
    case 2:
      return "2x4";
    case 4:
      return "1x8";
    default:
      return {};
  }
}

// Keeps a pointer to the configuration, not a copy, so the caller's object must outlive this one.
// The wave table, compiler and assembler are built from constants, which therefore has to be
// initialised before them.
AWGCompilerImpl::AWGCompilerImpl(const AWGCompilerConfig& configuration)
    : config(&configuration),
      constants(compiler::getDeviceConstants(configuration.deviceType)),
      wavetable(std::make_shared<compiler::Wavetable>(constants, configuration.baseAddress,
                                                      configuration.waveCacheSize,
                                                      configuration.waveCacheDirectory)),
      compiler(std::make_unique<compiler::Compiler>(configuration, constants, wavetable)),
      assembler(std::make_unique<compiler::AWGAssembler>(&constants)) {}

// Defined here because destroying the unique_ptr members needs their complete types, which this
// file includes.
AWGCompilerImpl::~AWGCompilerImpl() = default;

namespace {

// One ".bin"/".wave" file: little-endian 16-bit words, two marker bits each.
void addBinaryWave(compiler::Wavetable& wavetable, const std::string& name, const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw QZAWGCompilerException(ErrorMessages::format(219, path.string()));
  }
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // An odd last byte is ignored: 5 bytes give 2 words.
  const size_t words = bytes.size() / 2;
  std::vector<double> samples(words);
  std::vector<uint8_t> markers(words);
  uint8_t markerBits = 0;
  for (size_t i = 0; i < words; ++i) {
    // The low byte comes first: 0x34 0x12 is read as 0x1234. The casts to uint8_t keep bytes from
    // 0x80 up from being sign-extended into the upper half.
    const auto word = static_cast<uint16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                            (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
    samples[i] = compiler::word16ToSample(word);
    markers[i] = compiler::wordMarkers(word);
    // Collects the marker bits that occur in at least one word, so the signal knows which markers
    // the whole wave uses.
    markerBits |= markers[i];
  }
  wavetable.addWaveformData(name, compiler::Signal(std::move(samples), std::move(markers), {markerBits}),
                            path.string(), 1);
}

// Compares the directories on disk, not their spelling, so a relative and an absolute path to one
// place match. An empty name or a failed lookup counts as different.
bool sameDirectory(const fs::path& a, const std::string& b) {
  if (b.empty()) {
    return false;
  }
  std::error_code error;
  return fs::equivalent(a, fs::path(b), error) && !error;
}

}  // namespace

// Works in two passes: the first turns the arguments into a list of files, searching directories
// recursively, and the second loads them by extension. An argument that cannot be examined or
// found gives a warning and is skipped, whereas an exception while loading a file ends the call.
void AWGCompilerImpl::setWaveforms(const std::vector<std::string>& paths) {
  // Arguments add up over several calls, but each call loads only the paths it was given.
  waveArguments.insert(waveArguments.end(), paths.begin(), paths.end());
  std::vector<fs::path> files;
  for (const std::string& text : paths) {
    const fs::path path(pathFromUtf8(text));
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    // A missing path is let through here so that the next test reports it with its own message.
    if (error && error != std::errc::no_such_file_or_directory) {
      std::cerr << "Warning: " << ErrorMessages::format(111, text) << "\n";
      continue;
    }
    if (!fs::exists(status)) {
      std::cerr << "Warning: " << ErrorMessages::format(219, text) << "\n";
      continue;
    }
    if (!fs::is_directory(status)) {
      files.push_back(path);
      continue;
    }
    try {
      for (const fs::directory_entry& entry : fs::recursive_directory_iterator(path)) {
        // Files lying directly in the wave cache directory are left out, so cached waves are not
        // loaded as if the user had supplied them.
        if (entry.is_regular_file() && !sameDirectory(entry.path().parent_path(), config->waveCacheDirectory)) {
          files.push_back(entry.path());
        }
      }
    } catch (const fs::filesystem_error&) {
      // The files found before the error stay in the list and are still loaded.
      std::cerr << "Warning: " << ErrorMessages::format(111, text) << "\n";
    }
  }

  // Locking once keeps the callback alive for the whole loop. The result is null when none was set
  // or its owner is gone, and loading then cannot be cancelled.
  const std::shared_ptr<compiler::CancelCallback> cancel = cancelCallback.lock();
  for (const fs::path& file : files) {
    if (cancel && cancel->cancel()) {
      // Waves loaded before the cancellation stay in the table.
      return;
    }
    const std::string extension = file.extension().string();
    // The wave is named after the file without directory and extension: "waves/ramp.csv" becomes
    // "ramp". Files with the same stem in different folders thus ask for the same name.
    const std::string name = file.stem().string();
    if (extension == ".csv" || extension == ".txt") {
      wavetable->addWaveformFile(name, file.string(), 0);
    } else if (extension == ".bin" || extension == ".wave") {
      addBinaryWave(*wavetable, name, file);
    } else if (extension == ".bin16" || extension == ".wave16") {
      std::cerr << "Warning: Attempting to load waveform file in Pralo sample format. Not yet implemented!\n";
    }
  }
}

void AWGCompilerImpl::compileFile(const std::string& path) {
  const fs::path file(pathFromUtf8(path));
  std::error_code error;
  // With an error code, exists does not throw, so a path that cannot be examined ends in the same
  // exception as a missing file.
  if (!fs::exists(file, error)) {
    throw QZAWGCompilerException(ErrorMessages::format(110, path));
  }
  std::ifstream stream(file);
  const std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  sourceFileName = path;
  compileString(text);
}

namespace {

// Puts labels in a first column of 8 characters and the instruction after a label on the same
// line; an instruction without one is indented by 8 blanks. A label of 3 characters gets 5 blanks,
// while one of 8 or more is not padded.
std::string makeListing(const std::vector<Assembler>& program) {
  std::string listing;
  bool afterLabel = false;
  for (const Assembler& instruction : program) {
    // Entries without a command leave afterLabel as it is, so a label before them still joins the
    // next real instruction.
    if (instruction.command == compiler::kCommandNone) {
      continue;
    }
    if (instruction.command == compiler::kCommandLabel) {
      std::string text = instruction.str();
      if (text.size() < 8) {
        text.resize(8, ' ');
      }
      listing += text;
      afterLabel = true;
      continue;
    }
    if (!afterLabel) {
      listing.append(8, ' ');
    }
    const std::string text = instruction.str();
    // The columns are made here, so leading tabs of the instruction are dropped. For text made
    // only of tabs the start equals its size, which appends nothing.
    listing.append(text, text.find_first_not_of('\t') == std::string::npos ? text.size() : text.find_first_not_of('\t'));
    listing += '\n';
    afterLabel = false;
  }
  return listing;
}

}  // namespace

// The steps depend on their order: the mode check comes before any state is reset, the listing is
// made before assembling, and the limits are checked last, when the number of words and the waves
// in use are known.
void AWGCompilerImpl::compileString(const std::string& text) {
  const std::string deviceName = compiler::awgDeviceTypeName(config->deviceType);
  // The configured mode must match what the device requires, in both directions. A mismatch throws
  // with the results of the previous compile still in place.
  if (config->fifoPlay && !constants.fifoPlayModeRequired) {
    throw QZAWGCompilerException(ErrorMessages::format(210, deviceName));
  }
  if (!config->fifoPlay && constants.fifoPlayModeRequired) {
    throw QZAWGCompilerException(ErrorMessages::format(211, deviceName));
  }
  source = text;
  messageList.clear();
  listing.clear();
  // A new assembler per compilation: a failed one leaves no machine words.
  assembler = std::make_unique<compiler::AWGAssembler>(&constants);

  std::vector<Assembler> program;
  try {
    program = compiler->compile(text);
  } catch (const compiler::CompilerException& e) {
    // Copied before the exception is replaced, since messages() reads messageList and the new
    // exception carries only one text.
    const std::vector<CompilerMessage> reported = compiler->getMessages();
    messageList.insert(messageList.end(), reported.begin(), reported.end());
    throw QZAWGCompilerException(e.what());
  }
  listing = makeListing(program);
  // A successful compile can leave messages too, such as warnings.
  const std::vector<CompilerMessage> reported = compiler->getMessages();
  messageList.insert(messageList.end(), reported.begin(), reported.end());

  assembler->assembleAsmList(program);
  const std::vector<uint32_t>& words = assembler->getMachineCode();
  if ((config->dumpFlags & 0x20u) != 0) {
    std::cout << "Generated machine code:\n" << std::string(47, '-') << "\n";
    assembler->printMachineCode(0);
  }
  if (words.size() > constants.instructionMemorySize) {
    messageList.push_back(
        {MessageType::error, 0, ErrorMessages::format(12, words.size(), constants.instructionMemorySize)});
    throw QZAWGCompilerException("Compiler error while generating assembly");
  }
  uint64_t waveforms = 0;
  for (const auto& waveform : wavetable->waveforms()) {
    // Waves that are loaded but not used, or are empty, do not count, so a large folder given to
    // setWaveforms does not by itself exceed the limit.
    if (waveform->used && waveform->length != 0) {
      ++waveforms;
    }
  }
  if (waveforms > constants.maxWaveforms) {
    messageList.push_back({MessageType::error, 0, ErrorMessages::format(233, waveforms, constants.maxWaveforms)});
    throw QZAWGCompilerException("Compiler error while generating assembly");
  }
}

std::string AWGCompilerImpl::messages() const {
  std::string text;
  for (const CompilerMessage& message : messageList) {
    switch (message.type) {
      case MessageType::error:
        text += "Compiler Error";
        break;
      case MessageType::warning:
        text += "Warning";
        break;
      case MessageType::info:
        text += "Info";
        break;
    }
    text += message.line <= 0 ? std::string(": ") : " (line: " + std::to_string(message.line) + "): ";
    text += message.text;
    text += '\n';
  }
  // The assembler keeps its errors itself. As each compile creates a new one, none from an earlier
  // program show up here.
  return text + assembler->getErrors();
}

// The configuration is held by address further down, so it must stay alive as long as this object.
AWGCompiler::AWGCompiler(const AWGCompilerConfig& config) : impl_(std::make_unique<AWGCompilerImpl>(config)) {}
AWGCompiler::~AWGCompiler() = default;

// Three places get the callback: the loading loop in setWaveforms, the wave table and the inner
// compiler. All hold it weakly, so the caller has to keep it alive for cancelling to work.
void AWGCompiler::setCancelCallback(std::weak_ptr<compiler::CancelCallback> callback) {
  impl_->cancelCallback = callback;
  impl_->wavetable->cancelCallback = callback;
  impl_->compiler->setCancelCallback(std::move(callback));
}
void AWGCompiler::setWaveforms(const std::vector<std::string>& paths) { impl_->setWaveforms(paths); }
void AWGCompiler::compileFile(const std::string& path) { impl_->compileFile(path); }
void AWGCompiler::compileString(const std::string& source) { impl_->compileString(source); }
std::string AWGCompiler::messages() const { return impl_->messages(); }
void AWGCompiler::writeElf(std::ostream& stream, const std::string& fileName) {
  impl_->writeElf(stream, fileName);
}
const std::string& AWGCompiler::listing() const { return impl_->listing; }
// The words belong to the current assembler, which the next compileString replaces; a reference
// kept from before must not be used after that.
const std::vector<uint32_t>& AWGCompiler::machineCode() const { return impl_->assembler->getMachineCode(); }

}  // namespace vorlix::awg
