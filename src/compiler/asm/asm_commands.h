// AsmCommands: the one place where the compiler makes asm-list entries. One
// builder per machine command, one per scheduling pseudo-command and a few
// composite sequences; every builder returns finished entries by value and the
// caller appends them. Entries carry the current source line `line` (label
// definitions and messages carry 0), `fixed` false unless a builder takes it,
// register fields -1 unless named. Commands whose encoding depends on the device
// generation go through the encoder (AsmCommandsImpl).
//
// One per Compiler, shared with the scheduler; used by the compiling thread.
//
// Failures: a register argument of -1 throws ResourcesException "<NAME> command
// without valid register" (NAME as each builder states); a command the
// generation lacks throws ResourcesException "<NAME> is not a valid opcode".
// Nothing is built when a builder throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compiler/asm/asm_commands_impl.h"
#include "compiler/asm/asm_entry.h"
#include "compiler/frame/device_constants.h"

namespace vorlix::compiler {

class Value;

class AsmCommands {
 public:
  using Warning = std::function<void(const std::string&)>;

  // `warn` receives the warnings of immediateFromValue; it may be empty.
  AsmCommands(std::unique_ptr<AsmCommandsImpl> impl, Warning warn);
  // With the encoder of the target's generation.
  AsmCommands(AwgDeviceType deviceType, Warning warn);
  ~AsmCommands();

  // --- Generic forms -------------------------------------------------------
  // dst := src <op> imm. An immediate outside -524287 to 524286 is split: for
  // addi into addi dst, src, low 12 bits and addiu dst, dst, upper 20 bits; for
  // andi, ori and xnori the constant is built in dst (or, when dst is src, in a
  // fresh register) by addi and addiu from R0, then combined with the register
  // form. Checks both registers, named by the mnemonic.
  AsmList immediateInstr(int32_t command, int32_t dst, int32_t src, int32_t imm) const;
  // lhs := lhs <op> src. Checks both registers, named by the mnemonic.
  AsmEntry registerInstr(int32_t command, int32_t lhs, int32_t src) const;

  // --- Arithmetic and logic (checks named by the mnemonic) -------------------
  AsmList ADDI(int32_t dst, int32_t src, int32_t imm) const;
  AsmList ADDI(int32_t dst, int32_t src, const Value& imm) const;
  AsmList ANDI(int32_t dst, int32_t src, int32_t imm) const;
  AsmList ANDI(int32_t dst, int32_t src, const Value& imm) const;
  AsmList ORI(int32_t dst, int32_t src, int32_t imm) const;
  AsmList ORI(int32_t dst, int32_t src, const Value& imm) const;
  AsmList XNORI(int32_t dst, int32_t src, int32_t imm) const;
  AsmEntry ADDR(int32_t lhs, int32_t src) const;
  AsmEntry SUBR(int32_t lhs, int32_t src) const;
  AsmEntry ANDR(int32_t lhs, int32_t src) const;
  AsmEntry ORR(int32_t lhs, int32_t src) const;
  // Shift by one bit (check: SSL, SSR).
  AsmEntry SSL(int32_t reg) const;
  AsmEntry SSR(int32_t reg) const;
  // addi reg, R0, 1 and addi reg, R0, 0; no register check.
  AsmEntry setRegisterOne(int32_t reg) const;
  AsmEntry clearRegister(int32_t reg) const;

  // --- Loads and stores of I/O addresses (each checks under its own name) ----
  AsmEntry LD(int32_t reg, int32_t address) const;
  AsmEntry LCNT(int32_t reg, int32_t counter) const;  // address 100 + counter
  AsmEntry LDIO(int32_t reg) const;                   // address 32
  AsmEntry LTRIG(int32_t reg) const;                  // address 34
  AsmEntry LUSER(int32_t reg, int32_t userRegister) const;
  AsmEntry LDIOTRIG(int32_t reg) const;  // address 96 (Fiorel) or 104 (Brastow)
  AsmEntry ST(int32_t reg, int32_t address) const;
  AsmEntry SDIO(int32_t reg) const;   // address 32
  AsmEntry SDI(int32_t reg) const;    // address 33
  AsmEntry STRIG(int32_t reg) const;  // address 34
  AsmEntry SUSER(int32_t reg, int32_t userRegister) const;
  AsmEntry clearIO110() const;                 // zero to address 110
  AsmEntry mapTrigger(int32_t trigger) const;  // zero to address 64 + trigger

  // --- Branches (`fixed` keeps the entry in place for the optimiser) ----------
  AsmEntry BRGZ(int32_t reg, const std::string& label, bool fixed = false) const;
  AsmEntry BRNZ(int32_t reg, const std::string& label, bool fixed = false) const;
  // brz; on Brastow a branch on R0 is jmp.
  AsmEntry BRZ(int32_t reg, const std::string& label, bool fixed = false) const;
  // Unconditional: jmp on Brastow, brz on R0 on Fiorel.
  AsmEntry JMP(const std::string& label, bool fixed = false) const;

  // --- Waveform, prefetch and trigger commands --------------------------------
  AsmEntry WVF(int32_t a, int32_t b, int32_t imm) const;   // check a: WVF
  AsmEntry WVFI(int32_t a, int32_t b, int32_t imm) const;  // check a: WVFI; Fiorel only
  // A register that is not positive becomes R0; Brastow only.
  AsmEntry WVFS(int32_t flag, int32_t reg, int32_t imm) const;
  AsmEntry WVFT(int32_t reg, int32_t imm) const;  // Brastow only
  AsmEntry CWVF(int32_t value) const;
  AsmEntry CWVFR(int32_t reg) const;
  AsmEntry WWVF() const;
  // Waits for an empty play queue (the word wprf and wwvfq share).
  AsmEntry WPRF() const;
  AsmEntry PRF(int32_t a, int32_t b, int32_t imm) const;  // check a, b: PRF
  AsmEntry WTRIG(int32_t a, int32_t b) const;             // check a, b: WTRIG
  AsmEntry WTRIGI(int32_t value) const;

  // --- Control and text entries ---------------------------------------------
  AsmEntry END() const;
  AsmEntry NOP() const;
  AsmEntry TRAP() const;
  // Defines a label at its place in the list (command 2, line 0).
  AsmEntry label(const std::string& name) const;
  // A message for the optimiser to report (command 3, line 0): the text behind
  // "e" for an error, "i" for an information.
  AsmEntry message(const std::string& text, bool isError) const;

  // --- Composite sequences ----------------------------------------------------
  // a := value, then a to address 98 and b to address 99 (check a, b: SMAP).
  AsmList SMAP(int32_t a, int32_t b, int32_t value) const;
  // Zero to the addresses 68 and 69: the frame of Vesk programs.
  AsmList prologue() const;
  // The handshake of two Vesk cores over the addresses 68 and 69, with a and b
  // two free registers; the `first` side writes 68 (ten entries), the other 69
  // (nine entries).
  AsmList syncHandshake(int32_t a, int32_t b, bool first) const;

  // --- Scheduling pseudo-commands: a placeholder entry (command -1) carrying a
  // new node of the type, with the named node fields set ----------------------
  AsmEntry load() const;
  // The waveform, when given, is marked used and, while it has no wave index,
  // receives the play word (default rate -1).
  AsmEntry play(const std::shared_ptr<Waveform>& wave, bool secondChannel, bool pairFlag, bool holdFlag, int32_t rate,
                int32_t playField, bool maskInWord, int32_t p1, int32_t p2, int32_t p3, int32_t highBits) const;
  AsmEntry branch() const;
  AsmEntry loop() const;
  AsmEntry setVar(int32_t reg) const;
  AsmEntry rate(int32_t value) const;
  AsmEntry lock(const std::shared_ptr<Waveform>& wave) const;
  AsmEntry unlock(const std::shared_ptr<Waveform>& wave) const;
  AsmEntry syncFiorel() const;
  // The waveform, when given, is marked used.
  AsmEntry table(int32_t p4, const std::shared_ptr<Waveform>& wave, bool secondChannel, bool pairFlag, int32_t rate,
                 int32_t playField, bool maskInWord, int32_t p1, int32_t p2) const;
  AsmEntry wtrig(int32_t value) const;
  AsmEntry dummyPlay() const;
  AsmEntry setPrecomp(int32_t value) const;
  // The waveform, when given, is marked used.
  AsmEntry plainLoad(const std::shared_ptr<Waveform>& wave, int32_t p1, int32_t p2) const;

  // --- Supporting functions ---------------------------------------------------
  // The play configuration of a waveform (may be null): channel mask (2 for a
  // one-channel waveform on the second channel), marker bits where the
  // generation has them, the other fields as given.
  PlayConfig fillPlayConfig(const std::shared_ptr<Waveform>& wave, bool secondChannel, bool noWave, bool pairFlag,
                            bool holdFlag, int32_t rate, int32_t playField, bool maskInWord, int32_t highBits) const;
  // The value as a 32-bit immediate; a number out of range is clamped to the
  // nearest 32-bit limit with the warning "value <v> is out of range for 32
  // bits". Other conversion errors of Value::toInt propagate.
  int32_t immediateFromValue(const Value& value) const;

  int32_t line = 0;  // current source line

 private:
  AsmEntry entry(const Assembler& instruction, bool fixed = false) const;
  AsmEntry placeholder(NodeType type) const;
  // ld and st, checking the register under the caller's name.
  AsmEntry loadFrom(const char* name, int32_t reg, int32_t address) const;
  AsmEntry storeTo(const char* name, int32_t reg, int32_t address) const;
  AsmEntry branchOn(int32_t command, const char* name, int32_t reg, const std::string& label, bool fixed) const;

  std::unique_ptr<AsmCommandsImpl> impl_;
  Warning warn_;
};

}  // namespace vorlix::compiler
