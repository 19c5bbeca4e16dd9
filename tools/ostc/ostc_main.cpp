// vorlix-ostc: parses a sequencer program and prints its syntax tree and the
// parser's messages. A development aid.
//
//   vorlix-ostc FILE     (FILE "-" reads standard input)
//
// Exit status: 0 parsed, 1 the program has errors, 2 usage or file error.
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "compiler/builtins/wavetable.h"
#include "compiler/frame/awg_compiler_config.h"
#include "compiler/frame/compiler.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/device_constants.h"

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vorlix-ostc FILE   (FILE - reads standard input)\n";
    return 2;
  }
  const std::string path = argv[1];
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

  const AWGCompilerConfig config;
  const DeviceConstants constants = getDeviceConstants(config.deviceType);
  Compiler compiler(config, constants, std::make_shared<Wavetable>(constants, 0, 0, ""));
  try {
    Compiler::printTree(compiler.parse(Compiler::normalizeLineEndings(source)), "");
  } catch (const CompilerException& e) {
    printMessages(compiler);
    std::cerr << e.what() << "\n";
    return 1;
  }
  printMessages(compiler);
  return 0;
}
