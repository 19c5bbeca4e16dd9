#include "compiler/builtins/custom_functions.h"

#include "compiler/asm/asm_commands.h"
#include "compiler/builtins/waveform_generator.h"
#include "compiler/builtins/wavetable.h"
#include "compiler/eval/eval_results.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/device_constants.h"
#include "compiler/frame/error_messages.h"
#include "compiler/scope/resources.h"

namespace vorlix::compiler {
namespace {

bool constLike(const EvalResultValue& value) {
  return value.type == VarType::const_ || value.type == VarType::cvar;
}

}  // namespace

CustomFunctions::CustomFunctions(const AWGCompilerConfig& config, const DeviceConstants& constants,
                                 std::shared_ptr<Wavetable> wavetable,
                                 std::shared_ptr<WaveformGenerator> waveformGenerator,
                                 std::shared_ptr<AsmCommands> asmCommands, Warning warning)
    : config_(config),
      constants_(constants),
      wavetable_(std::move(wavetable)),
      waveformGenerator_(std::move(waveformGenerator)),
      asmCommands_(std::move(asmCommands)),
      warning_(std::move(warning)) {}

bool CustomFunctions::exists(const std::string& name) const {
  return name == "setUserReg" || name == "getUserReg" || name == "playWave" || mathCompiler_.exists(name, 0, true) ||
         waveformGenerator_->exists(name);
}

std::shared_ptr<EvalResults> CustomFunctions::call(const std::string& name,
                                                   const std::vector<EvalResultValue>& arguments,
                                                   const std::shared_ptr<Resources>& /*scope*/) {
  if (name == "setUserReg") {
    return setUserReg(arguments);
  }
  if (name == "getUserReg") {
    return getUserReg(arguments);
  }
  if (name == "playWave") {
    return playWave(arguments);
  }
  if (mathCompiler_.exists(name, arguments.size(), false)) {
    std::vector<double> numbers;
    for (const EvalResultValue& argument : arguments) {
      if (!constLike(argument)) {
        throw CustomFunctionsException(ErrorMessages::format(71, name));
      }
      numbers.push_back(argument.value.toDouble());
    }
    auto results = makeResults();
    try {
      results->setValue(mathCompiler_.call(name, numbers));
    } catch (const MathCompilerException& e) {
      throw CustomFunctionsException(e.what());
    }
    return results;
  }
  return callWaveformFunction(name, arguments);
}

std::shared_ptr<EvalResults> CustomFunctions::callWaveformFunction(const std::string& name,
                                                                   const std::vector<EvalResultValue>& arguments) {
  if (arguments.empty()) {
    throw CustomFunctionsException(ErrorMessages::format(94, name));
  }
  std::vector<Value> values;
  for (const EvalResultValue& argument : arguments) {
    if (argument.type == VarType::var) {
      throw CustomFunctionsException(ErrorMessages::format(100, name));
    }
    if (argument.kind == ValueKind::arg) {
      // A parameter of a function checked at its definition: nothing to generate.
      auto results = makeResults();
      results->setValue(VarType::wave, ValueKind::arg, Value(std::string()));
      return results;
    }
    values.push_back(argument.value);
  }
  try {
    return waveformGenerator_->evalToResults(name, values);
  } catch (const WaveformGeneratorException& e) {
    throw CustomFunctionsException(e.what());
  } catch (const WaveformGeneratorValueException& e) {
    throw CustomFunctionsValueException(e.what(), e.value());
  }
}

int32_t CustomFunctions::userRegister(const std::vector<EvalResultValue>& arguments, int32_t rangeMessage) const {
  const int32_t index = arguments[0].value.toInt();
  if (arguments[0].kind != ValueKind::arg &&
      (index < 0 || static_cast<uint64_t>(index) >= constants_.userRegisterCount)) {
    throw CustomFunctionsValueException(ErrorMessages::format(rangeMessage), 1);
  }
  return index;
}

std::shared_ptr<EvalResults> CustomFunctions::setUserReg(const std::vector<EvalResultValue>& arguments) {
  if (arguments.size() != 2) {
    throw CustomFunctionsException(ErrorMessages::format(193));
  }
  if (arguments[0].type != VarType::const_) {
    throw CustomFunctionsException(ErrorMessages::format(191));
  }
  const int32_t index = userRegister(arguments, 192);
  auto results = makeResults();
  const EvalResultValue& value = arguments[1];
  if (value.type == VarType::var) {
    results->addAsm(asmCommands_->SUSER(value.reg, index));
  } else if (constLike(value)) {
    const int32_t reg = nextUniqueId();
    results->appendAsm(asmCommands_->ADDI(reg, 0, value.value));
    results->addAsm(asmCommands_->SUSER(reg, index));
  } else {
    throw CustomFunctionsException(ErrorMessages::format(194));
  }
  return results;
}

std::shared_ptr<EvalResults> CustomFunctions::getUserReg(const std::vector<EvalResultValue>& arguments) {
  if (arguments.size() != 1) {
    throw CustomFunctionsException(ErrorMessages::format(101));
  }
  if (arguments[0].type != VarType::const_) {
    throw CustomFunctionsException(ErrorMessages::format(59, "getUserReg"));
  }
  const int32_t index = userRegister(arguments, 102);
  auto results = makeResults();
  const int32_t reg = nextUniqueId();
  results->addAsm(asmCommands_->LUSER(reg, index));
  results->addValue(VarType::var, reg);
  return results;
}

std::shared_ptr<EvalResults> CustomFunctions::playWave(const std::vector<EvalResultValue>& arguments) {
  if (arguments.size() != 1 || (arguments[0].type != VarType::wave && arguments[0].type != VarType::string)) {
    throw CustomFunctionsException(ErrorMessages::format(153, "playWave"));
  }
  auto results = makeResults();
  if (arguments[0].kind == ValueKind::arg) {
    return results;
  }
  const std::string name = arguments[0].value.toString();
  wavetable_->getLength(name);  // refuses unknown and empty waveforms
  AsmEntry play = asmCommands_->play(wavetable_->getWaveform(name), false, false, false, -1, 0, false, -1, 0, -1, 0);
  results->node = play.node;
  results->addAsm(play);
  return results;
}

}  // namespace vorlix::compiler
