// The per-generation encoders of the instruction builders. The two sequencer
// generations share the language but differ in the waveform-play forms, the
// unconditional jump, the second operand of the shifts, the I/O address of the
// DIO trigger state and whether plays carry marker bits. AsmCommands owns one
// encoder, chosen once from the target, and routes those builders through it.
// Stateless; used by the compiling thread.
//
// Every operation that builds an entry takes the source line last and returns one
// entry (with the next asm id, `fixed` false unless given). A command that the
// generation lacks throws ResourcesException "<NAME> is not a valid opcode".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "compiler/asm/asm_entry.h"
#include "compiler/frame/device_constants.h"

namespace vorlix::compiler {

// Throws ResourcesException "<name> command without valid register" when `reg` is -1.
void checkRegister(int32_t reg, const std::string& name);

class AsmCommandsImpl {
 public:
  virtual ~AsmCommandsImpl() = default;

  // Whether plays carry the waveform's marker bits in their play configuration.
  virtual bool hasMarkerBits() const = 0;
  // Waits until the waveform queue is empty.
  virtual AsmEntry WWVFQ(int32_t line) const = 0;
  virtual AsmEntry waitQueue(int32_t line) const = 0;
  // Plays a waveform (a, b registers).
  virtual AsmEntry WVF(int32_t a, int32_t b, int32_t imm, int32_t line) const = 0;
  virtual AsmEntry WVFI(int32_t a, int32_t b, int32_t imm, int32_t line) const = 0;
  virtual AsmEntry WVFS(int32_t flag, int32_t reg, int32_t imm, int32_t line) const = 0;
  virtual AsmEntry WVFT(int32_t reg, int32_t imm, int32_t line) const = 0;
  // Branches to the label when `reg` is zero; on register 0 unconditionally.
  virtual AsmEntry jump(int32_t reg, const std::string& label, bool fixed, int32_t line) const = 0;
  // Shifts the register left or right by one bit.
  virtual AsmEntry SSL(int32_t reg, int32_t line) const = 0;
  virtual AsmEntry SSR(int32_t reg, int32_t line) const = 0;
  // Reads the DIO trigger state into the register.
  virtual AsmEntry LDIOTRIG(int32_t reg, int32_t line) const = 0;

  // The Brastow encoder for Pralo and Dorvan targets (2, 8, 16, 32), the Fiorel
  // encoder for every other value.
  static std::unique_ptr<AsmCommandsImpl> create(AwgDeviceType type);
};

// The Vesk generation (targets 1 and 4): no wvfs, wvfet or wwvfq; a jump is a brz
// on R0; shifts name their register twice; the DIO trigger state is at address 96.
class AsmCommandsImplFiorel : public AsmCommandsImpl {
 public:
  bool hasMarkerBits() const override { return false; }
  AsmEntry WWVFQ(int32_t line) const override;
  AsmEntry waitQueue(int32_t line) const override;
  AsmEntry WVF(int32_t a, int32_t b, int32_t imm, int32_t line) const override;
  // Throws "WVFI command without valid register" unless b is 0.
  AsmEntry WVFI(int32_t a, int32_t b, int32_t imm, int32_t line) const override;
  AsmEntry WVFS(int32_t flag, int32_t reg, int32_t imm, int32_t line) const override;
  AsmEntry WVFT(int32_t reg, int32_t imm, int32_t line) const override;
  AsmEntry jump(int32_t reg, const std::string& label, bool fixed, int32_t line) const override;
  AsmEntry SSL(int32_t reg, int32_t line) const override;
  AsmEntry SSR(int32_t reg, int32_t line) const override;
  AsmEntry LDIOTRIG(int32_t reg, int32_t line) const override;
};

// The Pralo and Dorvan generation: no wvfi; a jump on R0 is jmp; a play on R0 is
// wvfe; shifts take R0 as second operand; the DIO trigger state is at address 104.
class AsmCommandsImplBrastow : public AsmCommandsImpl {
 public:
  bool hasMarkerBits() const override { return true; }
  AsmEntry WWVFQ(int32_t line) const override;
  AsmEntry waitQueue(int32_t line) const override;
  AsmEntry WVF(int32_t a, int32_t b, int32_t imm, int32_t line) const override;
  AsmEntry WVFI(int32_t a, int32_t b, int32_t imm, int32_t line) const override;
  AsmEntry WVFS(int32_t flag, int32_t reg, int32_t imm, int32_t line) const override;
  AsmEntry WVFT(int32_t reg, int32_t imm, int32_t line) const override;
  AsmEntry jump(int32_t reg, const std::string& label, bool fixed, int32_t line) const override;
  AsmEntry SSL(int32_t reg, int32_t line) const override;
  AsmEntry SSR(int32_t reg, int32_t line) const override;
  AsmEntry LDIOTRIG(int32_t reg, int32_t line) const override;
};

}  // namespace vorlix::compiler
