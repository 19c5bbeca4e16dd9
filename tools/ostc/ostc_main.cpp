// vorlix-ostc: compiles a sequencer program and prints the compiler's messages and
// the resulting instruction listing, or with --tree only the syntax tree and the
// parser's messages. A development aid.
//
//   vorlix-ostc [--device TYPE] [--cores N --core I] [--tree] FILE
//                                                  (FILE "-" reads standard input)
//   vorlix-ostc --elf OUT --type NAME [--options CODES] [--index N] [--keywords JSON] FILE
//
// The second form goes through the library's compile entry, compileOstinal
// (device type name, option codes separated by commas, AWG index, keyword JSON),
// prints its result text and writes the ELF image to OUT. The first form calls
// the compiler itself: the entry takes no core grouping and cannot print the
// syntax tree, and it returns the image rather than the compiler's instruction
// list, which is what this form prints (and what its testdata hold).
//
// TYPE is the AWG device type number (1, 2, 4, 8, 16 or 32); 1 when not given.
// A waveform is bounded by what the type's instrument holds without options.
// The play queue is on for types 2, 16 and 32, as the compile driver sets it.
// N cores run the program together and core I (from 0) is compiled; 1 and 0
// when not given.
// Exit status: 0 compiled, 1 the program has errors, 2 usage or file error.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "awg/awg_device_props.h"
#include "awg/compile_ostinal.h"
#include "compiler/builtins/wavetable.h"
#include "compiler/frame/awg_compiler_config.h"
#include "compiler/frame/compiler.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/device_constants.h"
#include "foundation/qz_exception.h"

namespace {

using namespace vorlix::compiler;

void printMessages(const Compiler& compiler) {
  for (const CompilerMessage& message : compiler.getMessages()) {
    switch (message.type) {
      case MessageType::error:
        std::cout << "Compiler Error";
        break;
      case MessageType::warning:
        std::cout << "Warning";
        break;
      case MessageType::info:
        std::cout << "Info";
        break;
    }
    if (message.line > 0) {
      std::cout << " (line: " << message.line << "): ";
    } else {
      std::cout << ": ";
    }
    std::cout << message.text << "\n";
  }
}

// The compile entry's path: the image goes to elfPath, the messages to standard
// output.
int compileToElf(const std::string& source, const std::string& elfPath, const std::string& type,
                 const std::string& options, uint64_t index, const std::string& keywords) {
  try {
    const auto [image, result] = vorlix::compileOstinal(source, type, options, index, keywords);
    std::ofstream file(elfPath, std::ios::binary | std::ios::trunc);
    if (!file.write(image.data(), static_cast<std::streamsize>(image.size())) || !file.flush()) {
      std::cerr << "vorlix-ostc: cannot write " << elfPath << "\n";
      return 2;
    }
    std::cout << result << "\n";
  } catch (const vorlix::QZException& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}

int usage() {
  std::cerr << "usage: vorlix-ostc [--device TYPE] [--cores N --core I] [--tree] FILE   (FILE - reads standard "
               "input)\n"
               "       vorlix-ostc --elf OUT --type NAME [--options CODES] [--index N] [--keywords JSON] FILE\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  AWGCompilerConfig config;
  bool treeOnly = false;
  std::string path;
  std::string elfPath;
  std::string typeName;
  std::string optionCodes;
  std::string keywords = "{}";
  uint64_t awgIndex = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if ((argument == "--elf" || argument == "--type" || argument == "--options" || argument == "--keywords") &&
        i + 1 < argc) {
      std::string& target = argument == "--elf"    ? elfPath
                            : argument == "--type" ? typeName
                            : argument == "--options" ? optionCodes
                                                      : keywords;
      target = argv[++i];
    } else if (argument == "--index" && i + 1 < argc) {
      try {
        awgIndex = std::stoull(argv[++i]);
      } catch (const std::exception&) {
        return usage();
      }
    } else if (argument == "--tree") {
      treeOnly = true;
    } else if ((argument == "--device" || argument == "--cores" || argument == "--core") && i + 1 < argc) {
      try {
        const unsigned long number = std::stoul(argv[++i]);
        if (argument == "--device") {
          config.deviceType = static_cast<AwgDeviceType>(number);
        } else if (argument == "--cores") {
          config.groupedCores = number;
        } else {
          config.coreIndex = number;
        }
      } catch (const std::exception&) {
        return usage();
      }
    } else if (path.empty() && (argument == "-" || argument.rfind("--", 0) != 0)) {
      path = argument;
    } else {
      return usage();
    }
  }
  if (path.empty()) {
    return usage();
  }
  config.directWavePlay = config.deviceType == AwgDeviceType::Pralo || config.deviceType == AwgDeviceType::DorvanSG ||
                          config.deviceType == AwgDeviceType::DorvanQC;

  std::string source;
  if (path == "-") {
    source.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      std::cerr << "vorlix-ostc: cannot read " << path << "\n";
      return 2;
    }
    source.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  if (!elfPath.empty() || !typeName.empty()) {
    if (elfPath.empty() || typeName.empty() || treeOnly) {
      return usage();
    }
    std::replace(optionCodes.begin(), optionCodes.end(), ',', '\n');
    return compileToElf(source, elfPath, typeName, optionCodes, awgIndex, keywords);
  }

  DeviceConstants constants;
  try {
    constants = getDeviceConstants(config.deviceType);
    // Waves are bounded by the instrument's largest image, as the compile entry
    // bounds them (without device options).
    config.maxElfSize = vorlix::awgDevicePropsFor(config.deviceType, {}).maxElfSize;
  } catch (const vorlix::QZAWGCompilerException& e) {
    std::cerr << "vorlix-ostc: " << e.what() << "\n";
    return 2;
  }
  Compiler compiler(config, constants, std::make_shared<Wavetable>(constants, 0, 0, ""));
  try {
    if (treeOnly) {
      Compiler::printTree(compiler.parse(Compiler::normalizeLineEndings(source)), "");
      printMessages(compiler);
      return 0;
    }
    const std::vector<Assembler> program = compiler.compile(source);
    printMessages(compiler);
    for (const Assembler& instruction : program) {
      std::cout << instruction.str() << "\n";
    }
  } catch (const CompilerException& e) {
    printMessages(compiler);
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
