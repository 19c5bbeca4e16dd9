// A model of one sequencer core's integer side, for tests that check what a
// compiled program computes rather than how its listing reads: it runs the
// instruction list that Compiler::compile returns (immediate and register
// arithmetic and logic, shifts, loads and stores, branches, jumps, end) and
// records the stores. Waveform, prefetch, trigger, wait and synchronisation
// words are counted and otherwise skipped.
//
// Registers hold 32-bit values that wrap; R0 reads as zero and ignores writes.
// I/O addresses below the device's user-register count are the user registers
// (ld reads them, st writes them); a load from any other address gives 0. A
// program announces a user-register write by storing the request command 11 to
// address 16 and the register's index to address 17: each announcement is
// recorded with the register's value at that moment, which is what the firmware
// and the user see of setUserReg.
//
// Plain data, any thread; one model per run.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "compiler/asm/asm_entry.h"
#include "compiler/frame/device_constants.h"

namespace vorlix::compiler::testsupport {

struct UserRegisterWrite {
  int32_t index = 0;
  int32_t value = 0;
  bool operator==(const UserRegisterWrite&) const = default;
};

struct CoreRun {
  std::vector<std::pair<int32_t, int32_t>> stores;  // every st: address, value
  std::vector<UserRegisterWrite> writes;            // announced user-register writes
  bool ended = false;    // reached end (or ran off the end of the list)
  std::string fault;     // why the run stopped early; empty when it ended
  uint64_t steps = 0;    // instructions executed
  uint64_t skipped = 0;  // instructions outside the integer core, passed over
};

class CoreModel {
 public:
  explicit CoreModel(AwgDeviceType device);

  // Runs `program` from its first instruction. `userRegisters` gives the
  // initial value of user registers (absent ones hold 0). A run that exceeds
  // `stepLimit` instructions, jumps to a missing label, names a register the
  // core lacks or executes a word the model does not know stops with a fault.
  CoreRun run(const std::vector<Assembler>& program, const std::map<int32_t, int32_t>& userRegisters = {},
              uint64_t stepLimit = 1000000) const;

 private:
  DeviceConstants constants_;
  bool shiftsOwnRegister_;  // the generation whose ssl and ssr name no source
};

// Compiles `source` for `device` as vorlix-ostc does (no wave files) and returns
// the instruction list. On failure returns nothing and puts the compiler's
// messages, one per line, into `messages`.
std::vector<Assembler> compileForCore(const std::string& source, AwgDeviceType device, std::string* messages,
                                      bool* failed);

// A listing of `program` as vorlix-ostc prints it, for failure messages.
std::string listingText(const std::vector<Assembler>& program);

// One device type of each kind of integer core that the model's tests run on:
// user registers stored directly, stored back and waited for, and the fourth
// generation.
inline constexpr std::array<AwgDeviceType, 3> kCoreDeviceTypes{AwgDeviceType::VeskLI, AwgDeviceType::Pralo,
                                                               AwgDeviceType::DorvanSG};

// The name of a test over (case, device type) pairs: the case's name and the
// device type's number.
template <typename ParamInfo>
std::string caseOnDeviceName(const ParamInfo& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::to_string(static_cast<int>(std::get<1>(info.param)));
}

}  // namespace vorlix::compiler::testsupport
