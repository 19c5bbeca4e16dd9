/*
 * Builds the entries of a sequencer program, each pairing an instruction or a scheduling node with
 * a source line. Real instructions are filled in here or, where their form depends on the device,
 * by the implementation object chosen at construction. Scheduling pseudo-commands produce
 * placeholder entries whose node carries the parameters. Most entries take the line from the
 * shared member line, so a caller has to set it before asking for them. Commands that may need
 * several instructions return a list, whose order must be kept.
 */
#include "compiler/asm/asm_commands.h"

#include <boost/numeric/conversion/converter_policies.hpp>

#include <algorithm>
#include <limits>

#include "compiler/asm/opcode_table.h"
#include "compiler/builtins/wavetable.h"
#include "compiler/frame/error_messages.h"
#include "compiler/frame/value.h"
#include "compiler/scope/resources.h"

namespace vorlix::compiler {
namespace {

// I/O addresses of the sequencer.
constexpr int32_t kDigitalIo = 32;
constexpr int32_t kDigitalIn = 33;
constexpr int32_t kTrigger = 34;
constexpr int32_t kTriggerMap = 64;
constexpr int32_t kSyncFirst = 68;
constexpr int32_t kSyncSecond = 69;
constexpr int32_t kSmapValue = 98;
constexpr int32_t kSmapSecond = 99;
constexpr int32_t kCounters = 100;
constexpr int32_t kIo110 = 110;

// The largest range one immediate instruction takes: one less than the 20-bit
// signed range at both ends.
constexpr int32_t kImmediateMin = -524287;
constexpr int32_t kImmediateMax = 524286;

// The handshake's two wait values, each outside one immediate's range.
constexpr int32_t kSyncLow = 0x400000;
constexpr int32_t kSyncHigh = 0x800000;

// The register form of a logic immediate: andi -> andr, ori -> orr, xnori ->
// xnorr; -1 for an opcode without one.
int32_t registerFormOf(int32_t immediateOpcode) {
  // addi is absent because immediateInstr splits it without a register form: it can add the
  // constant in two parts. Logic operations need the complete constant in a register first.
  switch (immediateOpcode) {
    case opcode::andi:
      return opcode::andr;
    case opcode::ori:
      return opcode::orr;
    case opcode::xnori:
      return opcode::xnorr;
    default:
      return -1;
  }
}

// Register 0 as src makes an addi load the bare immediate, which is how constants are built
// throughout.
Assembler immediateForm(int32_t command, int32_t dst, int32_t src, int32_t imm) {
  Assembler instruction = makeInstruction(command);
  instruction.dstReg = dst;
  instruction.srcReg = src;
  instruction.immediates = {imm};
  return instruction;
}

}  // namespace

AsmCommands::AsmCommands(std::unique_ptr<AsmCommandsImpl> impl, Warning warn)
    : impl_(std::move(impl)), warn_(std::move(warn)) {}

// Delegates to the constructor above with the implementation created for the device type.
AsmCommands::AsmCommands(AwgDeviceType deviceType, Warning warn)
    : AsmCommands(AsmCommandsImpl::create(deviceType), std::move(warn)) {}

AsmCommands::~AsmCommands() = default;

// Stamps the instruction with the current source line; fixed is handed to the entry unchanged.
AsmEntry AsmCommands::entry(const Assembler& instruction, bool fixed) const {
  return AsmEntry(instruction, line, fixed);
}

AsmEntry AsmCommands::placeholder(NodeType type) const {
  // The entry has to exist before its node, because makeNode takes it as an argument.
  AsmEntry entry(line);
  entry.node = makeNode(type, entry);
  return entry;
}

// Generic forms.

AsmList AsmCommands::immediateInstr(int32_t command, int32_t dst, int32_t src, int32_t imm) const {
  const std::string name = opcodeName(command);
  // Both registers are checked before anything is built, so a refused register leaves no partial
  // list behind.
  checkRegister(dst, name);
  checkRegister(src, name);
  const int32_t registerForm = registerFormOf(command);
  // An opcode that cannot be split keeps its immediate; the assembler reports
  // one that does not fit.
  if ((imm >= kImmediateMin && imm <= kImmediateMax) || (command != opcode::addi && registerForm < 0)) {
    return {entry(immediateForm(command, dst, src, imm))};
  }
  // Splits the constant into its low 12 and its upper 20 bits, so that high * 4096 + low gives it
  // back: 524287 is 0x7FFFF, hence low 0xFFF and high 0x7F. The shift is done unsigned so that a
  // negative constant yields a plain bit pattern: -524288 is 0xFFF80000, hence low 0 and high
  // 0xFFF80.
  const int32_t low = imm & 0xfff;
  const int32_t high = static_cast<int32_t>(static_cast<uint32_t>(imm) >> 12);
  AsmList entries;
  if (command == opcode::addi) {
    // src is read only here, and the second step continues from dst, so dst and src may be the
    // same register.
    entries.push_back(entry(immediateForm(opcode::addi, dst, src, low)));
    if (high != 0) {
      entries.push_back(entry(immediateForm(opcode::addiu, dst, dst, high)));
    }
    return entries;
  }
  // The constant is built before the source is read; a source that is the
  // destination itself would be overwritten, so the constant then goes into a
  // register of its own.
  const int32_t constant = dst == src ? nextUniqueId() : dst;
  // With dst 5 and src 6 the constant is built in register 5. With both 5, it goes into a new
  // register and 5 keeps the source value.
  entries.push_back(entry(immediateForm(opcode::addi, constant, 0, low)));
  if (high != 0) {
    entries.push_back(entry(immediateForm(opcode::addiu, constant, constant, high)));
  }
  // The left register already holds one operand, either the constant or the source, so the other
  // one is passed as src. Swapping them does no harm, as and, or and xnor give the same result in
  // either order.
  entries.push_back(registerInstr(registerForm, dst, constant == dst ? src : constant));
  return entries;
}

// lhs is the left operand and also receives the result; immediateInstr depends on this when it
// builds a constant in dst.
AsmEntry AsmCommands::registerInstr(int32_t command, int32_t lhs, int32_t src) const {
  const std::string name = opcodeName(command);
  checkRegister(lhs, name);
  checkRegister(src, name);
  Assembler instruction = makeInstruction(command);
  instruction.lhsReg = lhs;
  instruction.srcReg = src;
  return entry(instruction);
}

// Arithmetic and logic.

AsmList AsmCommands::ADDI(int32_t dst, int32_t src, int32_t imm) const {
  return immediateInstr(opcode::addi, dst, src, imm);
}

// A Value beyond 32 bits is clamped with a warning before it reaches the integer form, which may
// then split it into two instructions.
AsmList AsmCommands::ADDI(int32_t dst, int32_t src, const Value& imm) const {
  return immediateInstr(opcode::addi, dst, src, immediateFromValue(imm));
}

AsmList AsmCommands::ANDI(int32_t dst, int32_t src, int32_t imm) const {
  return immediateInstr(opcode::andi, dst, src, imm);
}

AsmList AsmCommands::ANDI(int32_t dst, int32_t src, const Value& imm) const {
  return immediateInstr(opcode::andi, dst, src, immediateFromValue(imm));
}

AsmList AsmCommands::ORI(int32_t dst, int32_t src, int32_t imm) const {
  return immediateInstr(opcode::ori, dst, src, imm);
}

AsmList AsmCommands::ORI(int32_t dst, int32_t src, const Value& imm) const {
  return immediateInstr(opcode::ori, dst, src, immediateFromValue(imm));
}

// xnori takes the same splitting path as the other logic immediates, with xnorr as its register
// form.
AsmList AsmCommands::XNORI(int32_t dst, int32_t src, int32_t imm) const {
  return immediateInstr(opcode::xnori, dst, src, imm);
}

AsmEntry AsmCommands::ADDR(int32_t lhs, int32_t src) const { return registerInstr(opcode::addr, lhs, src); }

AsmEntry AsmCommands::SUBR(int32_t lhs, int32_t src) const { return registerInstr(opcode::subr, lhs, src); }

AsmEntry AsmCommands::ANDR(int32_t lhs, int32_t src) const { return registerInstr(opcode::andr, lhs, src); }

AsmEntry AsmCommands::ORR(int32_t lhs, int32_t src) const { return registerInstr(opcode::orr, lhs, src); }

// The encoding is left to the device implementation. It gets the line as an argument, since
// entry() is not used on this path.
AsmEntry AsmCommands::SSL(int32_t reg) const {
  checkRegister(reg, "SSL");
  return impl_->SSL(reg, line);
}

AsmEntry AsmCommands::SSR(int32_t reg) const {
  checkRegister(reg, "SSR");
  return impl_->SSR(reg, line);
}

// Yields a single entry where ADDI would return a list; 1 always fits one immediate.
AsmEntry AsmCommands::setRegisterOne(int32_t reg) const { return entry(immediateForm(opcode::addi, reg, 0, 1)); }

AsmEntry AsmCommands::clearRegister(int32_t reg) const { return entry(immediateForm(opcode::addi, reg, 0, 0)); }

// Loads and stores.

AsmEntry AsmCommands::loadFrom(const char* name, int32_t reg, int32_t address) const {
  checkRegister(reg, name);
  Assembler instruction = makeInstruction(opcode::ld);
  instruction.dstReg = reg;
  instruction.immediates = {address};
  return entry(instruction);
}

// The register is the source here, so storing register 0 writes zero, which the clearing commands
// below use.
AsmEntry AsmCommands::storeTo(const char* name, int32_t reg, int32_t address) const {
  checkRegister(reg, name);
  Assembler instruction = makeInstruction(opcode::st);
  instruction.srcReg = reg;
  instruction.immediates = {address};
  return entry(instruction);
}

AsmEntry AsmCommands::LD(int32_t reg, int32_t address) const { return loadFrom("LD", reg, address); }

// Counters sit one after another from address 100: counter 2 is read from 102.
AsmEntry AsmCommands::LCNT(int32_t reg, int32_t counter) const { return loadFrom("LCNT", reg, kCounters + counter); }

AsmEntry AsmCommands::LDIO(int32_t reg) const { return loadFrom("LDIO", reg, kDigitalIo); }

AsmEntry AsmCommands::LTRIG(int32_t reg) const { return loadFrom("LTRIG", reg, kTrigger); }

// The user register number is itself the address, with no base added; SUSER stores to the same
// one.
AsmEntry AsmCommands::LUSER(int32_t reg, int32_t userRegister) const { return loadFrom("LUSER", reg, userRegister); }

AsmEntry AsmCommands::LDIOTRIG(int32_t reg) const {
  checkRegister(reg, "LDIOTRIG");
  return impl_->LDIOTRIG(reg, line);
}

AsmEntry AsmCommands::ST(int32_t reg, int32_t address) const { return storeTo("ST", reg, address); }

AsmEntry AsmCommands::SDIO(int32_t reg) const { return storeTo("SDIO", reg, kDigitalIo); }

AsmEntry AsmCommands::SDI(int32_t reg) const { return storeTo("SDI", reg, kDigitalIn); }

AsmEntry AsmCommands::STRIG(int32_t reg) const { return storeTo("STRIG", reg, kTrigger); }

AsmEntry AsmCommands::SUSER(int32_t reg, int32_t userRegister) const { return storeTo("SUSER", reg, userRegister); }

AsmEntry AsmCommands::clearIO110() const { return ST(0, kIo110); }

// The trigger number selects the address and the stored value is zero: trigger 3 gives address 67.
AsmEntry AsmCommands::mapTrigger(int32_t trigger) const { return ST(0, kTriggerMap + trigger); }

// Branches.

AsmEntry AsmCommands::branchOn(int32_t command, const char* name, int32_t reg, const std::string& label,
                               bool fixed) const {
  checkRegister(reg, name);
  Assembler instruction = makeInstruction(command);
  instruction.srcReg = reg;
  instruction.label = label;
  return entry(instruction, fixed);
}

AsmEntry AsmCommands::BRGZ(int32_t reg, const std::string& label, bool fixed) const {
  return branchOn(opcode::brgz, "BRGZ", reg, label, fixed);
}

AsmEntry AsmCommands::BRNZ(int32_t reg, const std::string& label, bool fixed) const {
  return branchOn(opcode::brnz, "BRNZ", reg, label, fixed);
}

// Unlike BRGZ and BRNZ, this branch is built by the device implementation, through the same call
// that JMP uses.
AsmEntry AsmCommands::BRZ(int32_t reg, const std::string& label, bool fixed) const {
  checkRegister(reg, "BRZ");
  return impl_->jump(reg, label, fixed, line);
}

// An unconditional jump is a branch on zero with register 0, so it needs no register check.
AsmEntry AsmCommands::JMP(const std::string& label, bool fixed) const { return impl_->jump(0, label, fixed, line); }

// Waveform, prefetch and trigger commands.

AsmEntry AsmCommands::WVF(int32_t a, int32_t b, int32_t imm) const {
  checkRegister(a, "WVF");
  return impl_->WVF(a, b, imm, line);
}

AsmEntry AsmCommands::WVFI(int32_t a, int32_t b, int32_t imm) const {
  checkRegister(a, "WVFI");
  return impl_->WVFI(a, b, imm, line);
}

// A negative register is turned into register 0 instead of being refused.
AsmEntry AsmCommands::WVFS(int32_t flag, int32_t reg, int32_t imm) const {
  return impl_->WVFS(flag, reg > 0 ? reg : 0, imm, line);
}

AsmEntry AsmCommands::WVFT(int32_t reg, int32_t imm) const { return impl_->WVFT(reg, imm, line); }

AsmEntry AsmCommands::CWVF(int32_t value) const {
  Assembler instruction = makeInstruction(opcode::cwvf);
  instruction.immediates = {value};
  return entry(instruction);
}

AsmEntry AsmCommands::CWVFR(int32_t reg) const {
  Assembler instruction = makeInstruction(opcode::cwvfr);
  instruction.srcReg = reg;
  return entry(instruction);
}

AsmEntry AsmCommands::WWVF() const { return entry(makeInstruction(opcode::wwvf)); }

AsmEntry AsmCommands::WPRF() const { return entry(makeInstruction(opcode::wprf)); }

AsmEntry AsmCommands::PRF(int32_t a, int32_t b, int32_t imm) const {
  checkRegister(a, "PRF");
  checkRegister(b, "PRF");
  Assembler instruction = makeInstruction(opcode::prf);
  instruction.lhsReg = a;
  instruction.srcReg = b;
  instruction.immediates = {imm};
  return entry(instruction);
}

AsmEntry AsmCommands::WTRIG(int32_t a, int32_t b) const {
  checkRegister(a, "WTRIG");
  checkRegister(b, "WTRIG");
  Assembler instruction = makeInstruction(opcode::wtrig);
  instruction.lhsReg = a;
  instruction.srcReg = b;
  return entry(instruction);
}

AsmEntry AsmCommands::WTRIGI(int32_t value) const {
  Assembler instruction = makeInstruction(opcode::wtrigi);
  instruction.immediates = {value};
  return entry(instruction);
}

// Control and text entries.

AsmEntry AsmCommands::END() const { return entry(makeInstruction(kCommandEnd)); }

AsmEntry AsmCommands::NOP() const { return entry(makeInstruction(kCommandNop)); }

AsmEntry AsmCommands::TRAP() const { return entry(makeInstruction(opcode::trap)); }

AsmEntry AsmCommands::label(const std::string& name) const {
  Assembler instruction = makeInstruction(kCommandLabel);
  instruction.label = name;
  return AsmEntry(instruction, 0, false);
}

AsmEntry AsmCommands::message(const std::string& text, bool isError) const {
  Assembler instruction = makeInstruction(kCommandMessage);
  // The first character records the kind of message: the text "abc" becomes "eabc" for an error
  // and "iabc" for information.
  instruction.label = (isError ? "e" : "i") + text;
  return AsmEntry(instruction, 0, false);
}

// Composite sequences.

AsmList AsmCommands::SMAP(int32_t a, int32_t b, int32_t value) const {
  checkRegister(a, "SMAP");
  checkRegister(b, "SMAP");
  // The value is loaded into a, overwriting it, before b is stored. The two must be different
  // registers, or both stores would write the value. A large value makes the load two
  // instructions.
  AsmList entries = immediateInstr(opcode::addi, a, 0, value);
  entries.push_back(ST(a, kSmapValue));
  entries.push_back(ST(b, kSmapSecond));
  return entries;
}

// Stores zero to both sync addresses, the two that syncHandshake later writes to, one for each
// side.
AsmList AsmCommands::prologue() const { return {ST(0, kSyncFirst), ST(0, kSyncSecond)}; }

// Builds one side of a two-sided handshake; first selects the side and with it the sync address
// written. Register b keeps the low wait value to the end while a is reloaded on the way, so they
// must be different registers.
AsmList AsmCommands::syncHandshake(int32_t a, int32_t b, bool first) const {
  AsmList entries;
  const auto append = [&entries](AsmList more) {
    entries.insert(entries.end(), more.begin(), more.end());
  };
  // 0x400000 exceeds one immediate, so this load becomes two instructions with low 0 and high
  // 0x400. The same holds for 0x800000, with high 0x800.
  append(immediateInstr(opcode::addi, b, 0, kSyncLow));
  if (first) {
    // This side stores 1 before its first wait, then clears its address after each of the two
    // waits. In all it takes ten instructions.
    append(immediateInstr(opcode::addi, a, 0, 1));
    entries.push_back(ST(a, kSyncFirst));
    append(immediateInstr(opcode::addi, a, 0, kSyncHigh));
    entries.push_back(WTRIG(a, a));
    entries.push_back(ST(0, kSyncFirst));
    entries.push_back(WTRIG(b, b));
    entries.push_back(ST(0, kSyncFirst));
  } else {
    // The other side waits first and stores its 1 only afterwards, then clears it after the second
    // wait. Reversing the order would make both sides signal before waiting. In all it takes nine
    // instructions.
    append(immediateInstr(opcode::addi, a, 0, kSyncHigh));
    entries.push_back(WTRIG(a, a));
    append(immediateInstr(opcode::addi, a, 0, 1));
    entries.push_back(ST(a, kSyncSecond));
    entries.push_back(WTRIG(b, b));
    entries.push_back(ST(0, kSyncSecond));
  }
  return entries;
}

// Scheduling pseudo-commands.

AsmEntry AsmCommands::load() const { return placeholder(NodeType::load); }

// Creates a play node and notes the use on the shared waveform itself, so other holders of that
// waveform see the change. A null wave is allowed and leaves the configuration marked as having
// none.
AsmEntry AsmCommands::play(const std::shared_ptr<Waveform>& wave, bool secondChannel, bool pairFlag, bool holdFlag,
                           int32_t rate, int32_t playField, bool maskInWord, int32_t p1, int32_t p2, int32_t p3,
                           int32_t highBits) const {
  AsmEntry entry = placeholder(NodeType::play);
  Node& node = *entry.node;
  node.playConfig =
      fillPlayConfig(wave, secondChannel, true, pairFlag, holdFlag, rate, playField, maskInWord, highBits);
  node.param1 = p1;
  node.param2 = p2;
  node.param3 = p3;
  if (wave) {
    wave->used = true;
    node.waveform = wave;
    // Only a waveform with a negative index gets its play_config set from this node; one with an
    // index keeps what it has.
    if (wave->index < 0) {
      wave->play_config = static_cast<int32_t>(node.playConfig.word(-1));
    }
  }
  return entry;
}

AsmEntry AsmCommands::branch() const { return placeholder(NodeType::branch); }

AsmEntry AsmCommands::loop() const { return placeholder(NodeType::loop); }

AsmEntry AsmCommands::setVar(int32_t reg) const {
  AsmEntry entry = placeholder(NodeType::setvar);
  entry.node->param1 = reg;
  return entry;
}

AsmEntry AsmCommands::rate(int32_t value) const {
  AsmEntry entry = placeholder(NodeType::rate);
  entry.node->rate = value;
  return entry;
}

// Only refers to the waveform; unlike play, table and plainLoad, it does not mark it as used.
AsmEntry AsmCommands::lock(const std::shared_ptr<Waveform>& wave) const {
  AsmEntry entry = placeholder(NodeType::lock);
  entry.node->waveform = wave;
  return entry;
}

AsmEntry AsmCommands::unlock(const std::shared_ptr<Waveform>& wave) const {
  AsmEntry entry = placeholder(NodeType::unlock);
  entry.node->waveform = wave;
  return entry;
}

AsmEntry AsmCommands::syncFiorel() const { return placeholder(NodeType::syncFiorel); }

// Differs from play in its fixed settings: noWave stays false even without a wave, hold is off and
// the high bits are 0. It also leaves the waveform's own play_config alone.
AsmEntry AsmCommands::table(int32_t p4, const std::shared_ptr<Waveform>& wave, bool secondChannel, bool pairFlag,
                            int32_t rate, int32_t playField, bool maskInWord, int32_t p1, int32_t p2) const {
  AsmEntry entry = placeholder(NodeType::table);
  Node& node = *entry.node;
  node.playConfig = fillPlayConfig(wave, secondChannel, false, pairFlag, false, rate, playField, maskInWord, 0);
  node.param1 = p1;
  node.param2 = p2;
  node.param4 = p4;
  if (wave) {
    wave->used = true;
    node.waveform = wave;
  }
  return entry;
}

// Makes a scheduling node that carries the value, whereas WTRIG and WTRIGI emit instructions at
// once.
AsmEntry AsmCommands::wtrig(int32_t value) const {
  AsmEntry entry = placeholder(NodeType::wtrig);
  entry.node->triggerArg = value;
  return entry;
}

AsmEntry AsmCommands::dummyPlay() const { return placeholder(NodeType::dummyplay); }

AsmEntry AsmCommands::setPrecomp(int32_t value) const {
  AsmEntry entry = placeholder(NodeType::setprecomp);
  entry.node->precomp = value;
  return entry;
}

AsmEntry AsmCommands::plainLoad(const std::shared_ptr<Waveform>& wave, int32_t p1, int32_t p2) const {
  AsmEntry entry = placeholder(NodeType::plainload);
  entry.node->param1 = p1;
  entry.node->param2 = p2;
  if (wave) {
    wave->used = true;
    entry.node->waveform = wave;
  }
  return entry;
}

// Supporting functions.

PlayConfig AsmCommands::fillPlayConfig(const std::shared_ptr<Waveform>& wave, bool secondChannel, bool noWave,
                                       bool pairFlag, bool holdFlag, int32_t rate, int32_t playField, bool maskInWord,
                                       int32_t highBits) const {
  PlayConfig config;
  config.channelMask = 0;
  config.markerBits = 0;
  config.noWave = noWave;
  // The mask gets one bit per channel: two channels give (1 << 2) - 1 = 3. The shift is done in 64
  // bits because shifting a 32-bit value by 32 would be undefined.
  if (wave) {
    // Beyond 32 channels every bit is set; the mask has no room for more.
    config.channelMask = static_cast<int32_t>((uint64_t{1} << std::min<uint32_t>(wave->channels, 32)) - 1);
    // A one-channel wave meant for the second channel moves from mask 1 to mask 2; a wider mask
    // already covers that channel and stays.
    if (secondChannel && config.channelMask == 1) {
      config.channelMask = 2;
    }
    if (impl_->hasMarkerBits()) {
      uint32_t bits = 0;
      // Going backwards puts the first element into the lowest two bits. Each element is folded so
      // that 2 becomes 3 and 1 stays 1: {1, 2} gives 3 first, then 3 * 4 + 1 = 13.
      for (auto m = wave->marker_bits.rbegin(); m != wave->marker_bits.rend(); ++m) {
        bits = (bits << 2) | ((*m >> 1 | *m) & 3U);
      }
      config.markerBits = static_cast<int32_t>(bits);
      // A value up to 3 fills only the first pair of bits, so it moves to the second pair: 1
      // becomes 4. Larger values already reach beyond the first pair.
      if (secondChannel && config.markerBits <= 3) {
        config.markerBits <<= 2;
      }
    }
    config.noWave = false;
  }
  config.rate = rate;
  config.playField = playField;
  config.maskInWord = maskInWord;
  config.highBits = highBits;
  config.pairFlag = pairFlag;
  config.holdFlag = holdFlag;
  config.topBits = 0;
  return config;
}

// Converts to 32 bits and falls back to the nearest limit on overflow: 3000000000 becomes
// 2147483647. Exceptions other than the two overflow types pass through to the caller.
int32_t AsmCommands::immediateFromValue(const Value& value) const {
  int32_t clamped = 0;
  try {
    return value.toInt();
  } catch (const boost::numeric::positive_overflow&) {
    clamped = std::numeric_limits<int32_t>::max();
  } catch (const boost::numeric::negative_overflow&) {
    clamped = std::numeric_limits<int32_t>::min();
  }
  // The callback may be empty, in which case the value is clamped silently. The message gets the
  // original number, not the clamped one.
  if (warn_) {
    warn_(ErrorMessages::format(5, value.toDouble(), 32));
  }
  return clamped;
}

}  // namespace vorlix::compiler
