/*
 * Interprets a compiled instruction list in software and compiles source text into such a list. A
 * run first indexes the labels, then steps a program counter over the entries, working on
 * registers and user registers that live only for that call, so one run leaves nothing behind for
 * the next. Helpers inside the loop report failure by filling in the fault and returning false, on
 * which the loop returns what it has recorded so far. A test would normally pass the result of
 * compileForCore to run, and use listingText to show the program when a check fails.
 */
#include "compiler/testsupport/core_model.h"

#include <memory>
#include <unordered_map>

#include "compiler/asm/opcode_table.h"
#include "compiler/builtins/wavetable.h"
#include "compiler/frame/awg_compiler_config.h"
#include "compiler/frame/compiler.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/compiler_message.h"

namespace vorlix::compiler::testsupport {
namespace {

constexpr int32_t kRequestCommand = 16;
constexpr int32_t kRequestAddress = 17;
// Unlike the two constants above, which are store addresses, this is a value: the one stored at
// kRequestCommand to announce a user-register write.
constexpr int32_t kUserRegisterWritten = 11;

// Arithmetic goes through unsigned values because signed overflow is undefined in C++, while
// unsigned wraps: 0x7fffffff plus 1 becomes 0x80000000, which s() turns into the lowest int32_t.
uint32_t u(int32_t value) { return static_cast<uint32_t>(value); }
int32_t s(uint32_t value) { return static_cast<int32_t>(value); }

}  // namespace

CoreModel::CoreModel(AwgDeviceType device)
    : constants_(getDeviceConstants(device)),
      shiftsOwnRegister_(device == AwgDeviceType::Pralo || device == AwgDeviceType::DorvanQA ||
                         device == AwgDeviceType::DorvanSG || device == AwgDeviceType::DorvanQC) {}

CoreRun CoreModel::run(const std::vector<Assembler>& program, const std::map<int32_t, int32_t>& userRegisters,
                       uint64_t stepLimit) const {
  CoreRun result;
  std::unordered_map<std::string, size_t> labels;
  for (size_t p = 0; p < program.size(); ++p) {
    if (program[p].command == kCommandLabel) {
      // Maps a label to its position in the list; of duplicate labels the first one wins, since
      // try_emplace leaves an existing entry alone.
      labels.try_emplace(program[p].label, p);
    }
  }
  std::vector<int32_t> registers(constants_.registerCount, 0);
  std::vector<int32_t> user(constants_.userRegisterCount, 0);
  for (const auto& [index, value] : userRegisters) {
    // Initial values for indices outside the device's user registers are dropped without a fault.
    if (index >= 0 && static_cast<size_t>(index) < user.size()) {
      user[static_cast<size_t>(index)] = value;
    }
  }
  int32_t lastRequest = 0;

  size_t pc = 0;
  while (pc < program.size()) {
    const Assembler& instr = program[pc];
    // Advances before executing, so that a jump can simply overwrite pc and every other
    // instruction falls through to the next entry.
    ++pc;
    // These entries cost no step. A jump lands on its label entry, which is passed over here
    // before the real instruction runs.
    if (instr.command == kCommandLabel || instr.command == kCommandNone || instr.command == kCommandMessage) {
      continue;
    }
    // Counts before comparing: with a limit of 100, the 101st instruction faults unexecuted and
    // steps reads 101. A loop needs a branch or jump, which counts, so even an empty endless loop
    // stops here.
    if (++result.steps > stepLimit) {
      result.fault = "no end after " + std::to_string(stepLimit) + " instructions";
      return result;
    }
    const auto reg = [&](int32_t number, int32_t*& slot) {
      if (number < 0 || static_cast<size_t>(number) >= registers.size()) {
        result.fault = "register R" + std::to_string(number) + " in: " + instr.str();
        return false;
      }
      slot = &registers[static_cast<size_t>(number)];
      return true;
    };
    const auto read = [&](int32_t number, int32_t& value) {
      int32_t* slot = nullptr;
      if (!reg(number, slot)) {
        return false;
      }
      // R0 is still range-checked like the others, but its slot is never trusted for the value.
      value = number == 0 ? 0 : *slot;
      return true;
    };
    const auto write = [&](int32_t number, int32_t value) {
      int32_t* slot = nullptr;
      if (!reg(number, slot)) {
        return false;
      }
      if (number != 0) {
        *slot = value;
      }
      return true;
    };
    const int32_t imm = instr.immediates.empty() ? 0 : instr.immediates.front();
    const auto jumpTo = [&](const std::string& label) {
      const auto found = labels.find(label);
      if (found == labels.end()) {
        result.fault = "no label " + label;
        return false;
      }
      pc = found->second;
      return true;
    };

    int32_t a = 0;
    int32_t b = 0;
    switch (instr.command) {
      case opcode::end:
        result.ended = true;
        return result;
      case opcode::addi:
      case opcode::addiu:
      case opcode::andi:
      case opcode::andiu:
      case opcode::ori:
      case opcode::oriu:
      case opcode::xnori:
      case opcode::xnoriu: {
        if (!read(instr.srcReg, a)) {
          return result;
        }
        // The forms ending in u place the immediate 12 bits up: addiu with 1 adds 4096. The plain
        // forms use it whole, so addi with -1 adds 0xffffffff, which subtracts 1.
        const bool upper = instr.command == opcode::addiu || instr.command == opcode::andiu ||
                           instr.command == opcode::oriu || instr.command == opcode::xnoriu;
        const uint32_t operand = upper ? u(imm) << 12 : u(imm);
        uint32_t value = 0;
        switch (instr.command) {
          case opcode::addi:
          case opcode::addiu:
            value = u(a) + operand;
            break;
          case opcode::andi:
          case opcode::andiu:
            value = u(a) & operand;
            break;
          case opcode::ori:
          case opcode::oriu:
            value = u(a) | operand;
            break;
          default:
            // Left for xnori and xnoriu; with an operand of 0 this yields the complement of the
            // source.
            value = ~(u(a) ^ operand);
            break;
        }
        if (!write(instr.dstReg, s(value))) {
          return result;
        }
        break;
      }
      case opcode::addr:
      case opcode::subr:
      case opcode::andr:
      case opcode::orr:
      case opcode::xnorr:
      case opcode::xorr:
      case opcode::ssl:
      case opcode::ssr: {
        const bool shift = instr.command == opcode::ssl || instr.command == opcode::ssr;
        // A shift reads its source register, or on the later generation (whose
        // shifts name R0 there) the register it writes.
        const int32_t source = shift && (shiftsOwnRegister_ || instr.srcReg == 0) ? instr.lhsReg : instr.srcReg;
        // lhsReg is both first operand and destination, so subr computes lhsReg minus srcReg.
        // Shifts use only b, the source chosen above.
        if (!read(instr.lhsReg, a) || !read(source, b)) {
          return result;
        }
        uint32_t value = 0;
        switch (instr.command) {
          case opcode::addr:
            value = u(a) + u(b);
            break;
          case opcode::subr:
            value = u(a) - u(b);
            break;
          case opcode::andr:
            value = u(a) & u(b);
            break;
          case opcode::orr:
            value = u(a) | u(b);
            break;
          case opcode::xnorr:
            value = ~(u(a) ^ u(b));
            break;
          case opcode::xorr:
            value = u(a) ^ u(b);
            break;
          case opcode::ssl:
            value = u(b) << 1;
            break;
          default:
            // Shifts the signed value by one bit, keeping the sign: -3 becomes -2. The left shift
            // above works on the unsigned value instead.
            value = u(b >> 1);
            break;
        }
        if (!write(instr.lhsReg, s(value))) {
          return result;
        }
        break;
      }
      case opcode::ld: {
        const bool isUser = imm >= 0 && static_cast<size_t>(imm) < user.size();
        if (!write(instr.dstReg, isUser ? user[static_cast<size_t>(imm)] : 0)) {
          return result;
        }
        break;
      }
      case opcode::st: {
        if (!read(instr.srcReg, a)) {
          return result;
        }
        // Recorded for any address, before the user-register check, so stores keeps the program's
        // full order of writes.
        result.stores.emplace_back(imm, a);
        if (imm >= 0 && static_cast<size_t>(imm) < user.size()) {
          user[static_cast<size_t>(imm)] = a;
        }
        // Storing 42 at address 3, 11 at 16 and then 3 at 17 appends {3, 42}, given that 3 is a
        // user register. Without a preceding 11, a store to 17 announces nothing.
        if (imm == kRequestCommand) {
          lastRequest = a;
        } else if (imm == kRequestAddress && lastRequest == kUserRegisterWritten) {
          // An announced index outside the user registers is still recorded, with value 0, so a
          // test can see it.
          const bool isUser = a >= 0 && static_cast<size_t>(a) < user.size();
          result.writes.push_back({a, isUser ? user[static_cast<size_t>(a)] : 0});
          // Uses up the request: another announcement needs its own store of 11 first.
          lastRequest = 0;
        }
        break;
      }
      case opcode::brz:
      case opcode::brnz:
      case opcode::brgz: {
        if (!read(instr.srcReg, a)) {
          return result;
        }
        // brgz compares as signed, so 0 and negative values fall through. The label is looked up
        // only when the branch is taken; a missing one on an untaken branch is no fault.
        const bool taken = instr.command == opcode::brz ? a == 0 : instr.command == opcode::brnz ? a != 0 : a > 0;
        if (taken && !jumpTo(instr.label)) {
          return result;
        }
        break;
      }
      case opcode::jmp:
        if (!jumpTo(instr.label)) {
          return result;
        }
        break;
      case opcode::nop:
      case opcode::prf:
      case opcode::wprf:
      case opcode::wvf:
      case opcode::wvfi:
      case opcode::wvfs:
      case opcode::wvfe:
      case opcode::wvfei:
      case opcode::wvfet:
      case opcode::wwvf:
      case opcode::cwvf:
      case opcode::cwvfr:
      case opcode::wtrig:
      case opcode::wtrigi:
      case opcode::trap:
      case opcode::irpt:
      case opcode::sync:
        // These words count in steps as well as in skipped, and change no register; a wait never
        // holds up the run.
        ++result.skipped;
        break;
      default:
        result.fault = "unknown word in: " + instr.str();
        return result;
    }
  }
  // Reached by running past the last entry, also by a jump to a label that closes the list, and by
  // an empty program.
  result.ended = true;
  return result;
}

std::vector<Assembler> compileForCore(const std::string& source, AwgDeviceType device, std::string* messages,
                                      bool* failed) {
  AWGCompilerConfig config;
  config.deviceType = device;
  // Not the same set as shiftsOwnRegister_, which also holds DorvanQA.
  config.directWavePlay =
      device == AwgDeviceType::Pralo || device == AwgDeviceType::DorvanSG || device == AwgDeviceType::DorvanQC;
  const DeviceConstants constants = getDeviceConstants(device);
  Compiler compiler(config, constants, std::make_shared<Wavetable>(constants, 0, 0, ""));
  std::vector<Assembler> program;
  bool broke = false;
  try {
    program = compiler.compile(source);
  } catch (const CompilerException&) {
    // Caught here so that the messages gathered up to the exception can still be handed over;
    // other exception types pass through to the caller.
    broke = true;
  }
  for (const CompilerMessage& message : compiler.getMessages()) {
    // An error message marks the compile as failed even when nothing was thrown. Messages of every
    // type are appended, on success too, after whatever the string already holds.
    broke = broke || message.type == MessageType::error;
    if (messages != nullptr) {
      *messages += std::to_string(message.line) + ": " + message.text + "\n";
    }
  }
  if (failed != nullptr) {
    *failed = broke;
  }
  // A list produced alongside errors is discarded. As a valid compile might also give an empty
  // list, failed is what tells the two apart.
  return broke ? std::vector<Assembler>{} : program;
}

std::string listingText(const std::vector<Assembler>& program) {
  std::string text;
  for (const Assembler& instr : program) {
    text += instr.str() + "\n";
  }
  return text;
}

}  // namespace vorlix::compiler::testsupport
