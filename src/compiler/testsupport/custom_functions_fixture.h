// The built-in functions of one compilation for the tests of the built-ins: a
// CustomFunctions with its wavetable, waveform generator and asm builders, made
// for a device type with the configuration the compile driver would give it, a
// scope with the target's predefined constants, the warnings recorded, and
// helpers that make arguments and waveforms and read what a call produced or why
// it failed.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compiler/asm/asm_commands.h"
#include "compiler/builtins/custom_functions.h"
#include "compiler/builtins/signal.h"
#include "compiler/builtins/waveform.h"
#include "compiler/builtins/waveform_generator.h"
#include "compiler/builtins/wavetable.h"
#include "compiler/eval/eval_results.h"
#include "compiler/frame/awg_compiler_config.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/compiler_thread_state.h"
#include "compiler/frame/device_constants.h"
#include "compiler/scope/resources.h"

namespace vorlix::compiler::testsupport {

// A call on a device type and the text it fails with ("<no exception>" when it
// returns): one row of a table of refusals.
struct DeviceRefusal {
  AwgDeviceType type;
  const char* name;
  std::vector<EvalResultValue> arguments;
  const char* expected;
};

class CustomFunctionsFixture : public ::testing::Test {
 protected:
  using Arguments = std::vector<EvalResultValue>;
  using Results = std::shared_ptr<EvalResults>;

  CustomFunctionsFixture() { use(AwgDeviceType::VeskLI); }

  // Everything made afresh for the device type. The play-queue flag is set for
  // Pralo and the Dorvan signal generators, as the compile driver sets it;
  // `adjust` may change the configuration before the objects are made. Register
  // numbers start again at 1.
  void use(AwgDeviceType type, const std::function<void(AWGCompilerConfig&)>& adjust = {}) {
    functions.reset();
    config = AWGCompilerConfig{};
    config.deviceType = type;
    config.directWavePlay =
        type == AwgDeviceType::Pralo || type == AwgDeviceType::DorvanSG || type == AwgDeviceType::DorvanQC;
    if (adjust) {
      adjust(config);
    }
    constants = std::make_unique<DeviceConstants>(getDeviceConstants(type));
    warnings.clear();
    table = std::make_shared<Wavetable>(*constants, 0, 0, "");
    const auto warn = [this](const std::string& text) { warnings.push_back(text); };
    generator = std::make_shared<WaveformGenerator>(table, warn);
    asmCommands = std::make_shared<AsmCommands>(type, warn);
    functions = std::make_unique<CustomFunctions>(config, *constants, table, generator, asmCommands, warn);
    auto staticScope = std::make_shared<StaticResources>(warn);
    staticScope->addPredefinedConstants(config, *constants);
    functions->constantsScope = staticScope;
    scope = std::make_shared<GlobalResources>(staticScope);
    compilerThreadState().random.seed(5489);
  }

  Results call(const std::string& name, const Arguments& arguments) {
    return functions->call(name, arguments, scope);
  }

  // What the call threw: its text, and for a value exception " @" and the
  // position of the argument at fault; "<no exception>" when it returned.
  std::string failure(const std::string& name, const Arguments& arguments) {
    try {
      call(name, arguments);
    } catch (const CustomFunctionsValueException& e) {
      return std::string(e.what()) + " @" + std::to_string(e.argumentIndex());
    } catch (const std::exception& e) {
      return e.what();
    }
    return "<no exception>";
  }

  // Makes each call on its device type and checks what it fails with.
  template <size_t N>
  void expectRefusals(const DeviceRefusal (&cases)[N]) {
    for (const auto& [type, name, arguments, expected] : cases) {
      use(type);
      EXPECT_EQ(failure(name, arguments), expected) << name;
    }
  }

  // The entries as listing lines without the leading tab; a placeholder entry
  // shows its node's type in angle brackets.
  static std::vector<std::string> listing(const Results& results) {
    std::vector<std::string> lines;
    for (const AsmEntry& entry : results->asmEntries) {
      if (entry.instr.command == kCommandNone && entry.node) {
        lines.push_back("<" + nodeTypeName(entry.node->type) + ">");
      } else {
        const std::string line = entry.instr.str();
        lines.push_back(line.rfind('\t', 0) == 0 ? line.substr(1) : line);
      }
    }
    return lines;
  }

  // --- Arguments ---
  static EvalResultValue constant(double value) {
    return EvalResultValue{VarType::const_, ValueKind::none, Value(value), -1};
  }
  static EvalResultValue cvar(double value) { return EvalResultValue{VarType::cvar, ValueKind::none, Value(value), -1}; }
  static EvalResultValue text(const std::string& value) {
    return EvalResultValue{VarType::string, ValueKind::none, Value(value), -1};
  }
  static EvalResultValue wave(const std::string& name) {
    return EvalResultValue{VarType::wave, ValueKind::none, Value(name), -1};
  }
  static EvalResultValue var(int32_t reg) { return EvalResultValue{VarType::var, ValueKind::none, Value(), reg}; }
  // The value as a parameter inside a function's body.
  static EvalResultValue parameter(EvalResultValue value) {
    value.kind = ValueKind::arg;
    return value;
  }

  // A data waveform of `length` samples per channel (a ramp, so that channels
  // differ); returns its name.
  std::string waveform(const std::string& name, uint64_t length, uint16_t channels = 1) {
    std::vector<double> samples(length * channels);
    for (size_t i = 0; i < samples.size(); ++i) {
      samples[i] = static_cast<double>(i % 100) / 100.0;
    }
    table->addWaveformData(name, Signal(std::move(samples), channels), name + ".bin", 1);
    return name;
  }

  AWGCompilerConfig config;
  std::unique_ptr<DeviceConstants> constants;
  std::shared_ptr<Wavetable> table;
  std::shared_ptr<WaveformGenerator> generator;
  std::shared_ptr<AsmCommands> asmCommands;
  std::unique_ptr<CustomFunctions> functions;
  std::shared_ptr<Resources> scope;
  std::vector<std::string> warnings;
};

}  // namespace vorlix::compiler::testsupport
