// Runs the snippet files of testdata/: each file holds cases separated by a line
// "// -----". A case is evaluated as one program; the lines below a source line
// say what it must give:
//   //> <instruction>        the next line of the listing (entries that reach the
//                            program, as the listing prints them, without the tab)
//   //! error: <text>        a message at the line of the last source line above
//   //! warning: <text>      ("error@-1:" for the line before that one)
//   //! throws: <text>       the evaluation ends with this exception text
// The listing and the messages must match completely and in order. Every case
// sees the waveforms "w4" (0.1, 0.2, 0.3, 0.4) and "w2" (1, -1) registered by
// the compile driver. Device type 1 unless the file's first line is
// "// device <type>".
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "compiler/builtins/signal.h"
#include "compiler/builtins/wavetable.h"
#include "compiler/eval/eval_results.h"
#include "compiler/frame/awg_compiler_config.h"
#include "compiler/frame/compiler.h"
#include "compiler/frame/device_constants.h"
#include "compiler/scope/resources.h"

namespace vorlix::compiler {
namespace {

std::filesystem::path snippetFolder() {
  return std::filesystem::path(VORLIX_SOURCE_DIR) / "src" / "compiler" / "eval" / "testdata";
}

struct Snippet {
  int firstLine = 0;  // line of the case in its file
  std::string source;
  std::vector<std::string> listing;
  std::vector<std::string> messages;
  std::string thrown;
};

std::string trimmed(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t");
  const size_t end = text.find_last_not_of(" \t\r");
  return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

std::vector<Snippet> readSnippets(const std::filesystem::path& path, AwgDeviceType& device) {
  std::ifstream file(path);
  std::vector<Snippet> snippets(1);
  snippets.back().firstLine = 1;
  int fileLine = 0;
  int caseLine = 0;
  int lastSourceLine = 0;
  std::string line;
  while (std::getline(file, line)) {
    ++fileLine;
    const std::string text = trimmed(line);
    if (fileLine == 1 && text.rfind("// device ", 0) == 0) {
      device = static_cast<AwgDeviceType>(std::stoi(text.substr(10)));
    }
    if (text == "// -----") {
      snippets.emplace_back().firstLine = fileLine + 1;
      caseLine = 0;
      lastSourceLine = 0;
      continue;
    }
    ++caseLine;
    Snippet& snippet = snippets.back();
    snippet.source += line + "\n";
    if (text.rfind("//>", 0) == 0) {
      snippet.listing.push_back(trimmed(text.substr(3)));
    } else if (text.rfind("//! throws: ", 0) == 0) {
      snippet.thrown = text.substr(12);
    } else if (text.rfind("//! ", 0) == 0) {
      const std::string expectation = text.substr(4);
      const size_t colon = expectation.find(": ");
      std::string type = expectation.substr(0, colon);
      int line = lastSourceLine;
      if (const size_t at = type.find('@'); at != std::string::npos) {
        line += std::stoi(type.substr(at + 1));
        type.resize(at);
      }
      snippet.messages.push_back(type + " " + std::to_string(line) + expectation.substr(colon));
    } else if (!text.empty() && text.rfind("//", 0) != 0) {
      lastSourceLine = caseLine;
    }
  }
  return snippets;
}

Snippet evaluate(const std::string& source, AwgDeviceType device) {
  AWGCompilerConfig config;
  config.deviceType = device;
  const DeviceConstants constants = getDeviceConstants(device);
  auto wavetable = std::make_shared<Wavetable>(constants, 0, 0, "");
  wavetable->addWaveformData("w4", Signal({0.1, 0.2, 0.3, 0.4}, 1), "w4.bin", 1);
  wavetable->addWaveformData("w2", Signal({1.0, -1.0}, 1), "w2.bin", 1);
  Compiler compiler(config, constants, wavetable);
  Snippet result;
  try {
    const auto tree = compiler.parse(source);
    auto staticScope =
        std::make_shared<StaticResources>([&compiler](const std::string& text) { compiler.warning(text); });
    staticScope->addPredefinedConstants(config, constants);
    const auto program = compiler.evaluate(tree, std::make_shared<GlobalResources>(staticScope));
    if (program) {
      for (const AsmEntry& entry : program->asmEntries) {
        if (entry.instr.command != kCommandNone) {
          result.listing.push_back(trimmed(entry.instr.str()));
        }
      }
    }
  } catch (const std::exception& e) {
    result.thrown = e.what();
  }
  for (const CompilerMessage& message : compiler.getMessages()) {
    const char* type = message.type == MessageType::error ? "error" : message.type == MessageType::warning ? "warning" : "info";
    result.messages.push_back(std::string(type) + " " + std::to_string(message.line) + ": " + message.text);
  }
  return result;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += "  " + line + "\n";
  }
  return text;
}

class Snippets : public ::testing::TestWithParam<std::string> {};

TEST_P(Snippets, GiveTheirListingsAndMessages) {
  const std::filesystem::path path = snippetFolder() / GetParam();
  AwgDeviceType device = AwgDeviceType::VeskLI;
  for (const Snippet& expected : readSnippets(path, device)) {
    if (trimmed(expected.source).empty()) {
      continue;
    }
    SCOPED_TRACE(GetParam() + ":" + std::to_string(expected.firstLine));
    const Snippet actual = evaluate(expected.source, device);
    EXPECT_EQ(joined(actual.listing), joined(expected.listing)) << expected.source;
    EXPECT_EQ(joined(actual.messages), joined(expected.messages)) << expected.source;
    EXPECT_EQ(actual.thrown, expected.thrown) << expected.source;
  }
}

std::vector<std::string> snippetFiles() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(snippetFolder())) {
    if (entry.path().extension() == ".ost") {
      names.push_back(entry.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

INSTANTIATE_TEST_SUITE_P(Evaluator, Snippets, ::testing::ValuesIn(snippetFiles()),
                         [](const auto& info) { return std::filesystem::path(info.param).stem().string(); });

}  // namespace
}  // namespace vorlix::compiler
