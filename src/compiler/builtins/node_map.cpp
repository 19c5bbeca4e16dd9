/*
 * Builds, for a device type, the table from node path to register address, value kind and, for
 * some nodes, a second local address the sequencer can write directly. Tables are described as
 * blocks of leaves, and addBlock expands their indices into one entry per path. makeNodeMap picks
 * the builder for the device; the Vesk builders share several blocks, while the others list their
 * own. Addresses are absolute, so a leaf need not lie near the rest of its block.
 */
#include "compiler/builtins/node_map.h"

#include <string_view>
#include <vector>

#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/device_constants.h"
#include "compiler/frame/error_messages.h"

namespace vorlix::compiler {
namespace {

using K = NodeValueKind;

// One leaf of a key block: its name after the block's prefix, with up to two
// inner indices {j} and {k}, its address for all indices 0 and the steps per
// inner index. A direct leaf's local address is localBase + localStep * i, or
// with a modulo, localStep * (i mod localModulo).
struct Leaf {
  // The tables below fill these fields by position, so their order matters: a new field belongs at
  // the end, or the brace lists shift.
  std::string_view name;
  uint32_t address;
  K kind = K::Int32;
  // Counts default to 1 so that a plain leaf passes once through the loops over j and k.
  uint32_t jCount = 1;
  uint32_t jStep = 0;
  uint32_t kCount = 1;
  uint32_t kStep = 0;
  // Tells a real local address of 0, as oscillator 0 has, from a leaf that has none.
  bool direct = false;
  uint32_t localBase = 0;
  uint32_t localStep = 0;
  // 0 means no modulo, and addBlock tests for it before dividing.
  uint32_t localModulo = 0;
};

// Shorthand for a single Float32 leaf; the bare brace lists default to Int32.
Leaf floatLeaf(std::string_view name, uint32_t address) { return Leaf{name, address, K::Float32}; }
// A leaf repeated over j.
Leaf listLeaf(std::string_view name, uint32_t address, uint32_t count, uint32_t step, K kind = K::Int32) {
  // The k fields keep their defaults, so a leaf with two inner indices has to be written out in
  // full.
  return Leaf{name, address, kind, count, step};
}

// Replaces the first placeholder of that name and returns the text unchanged if there is none,
// which lets plain leaves go through the same path. With j = 1, "channels/{j}/bwlimit" becomes
// "channels/1/bwlimit".
std::string fill(std::string_view pattern, char name, uint32_t index) {
  std::string text(pattern);
  const std::string placeholder = std::string("{") + name + "}";
  if (const auto at = text.find(placeholder); at != std::string::npos) {
    text.replace(at, placeholder.size(), std::to_string(index));
  }
  return text;
}

// Inserts the leaves under the prefix for i = 0 .. count - 1, the addresses
// stepping by `step` per i.
void addBlock(NodeMap& map, std::string_view prefix, uint32_t count, uint32_t step, const std::vector<Leaf>& leaves) {
  for (uint32_t i = 0; i < count; ++i) {
    // The prefix is expanded for i alone; j and k are replaced in the leaf's name only.
    const std::string head = fill(prefix, 'i', i);
    for (const Leaf& leaf : leaves) {
      uint32_t local = 0;
      if (leaf.direct) {
        // Depends on i but not on j or k, so the entries of a repeated direct leaf would all get
        // the same local address.
        local = leaf.localBase + leaf.localStep * (leaf.localModulo != 0 ? i % leaf.localModulo : i);
      }
      for (uint32_t j = 0; j < leaf.jCount; ++j) {
        for (uint32_t k = 0; k < leaf.kCount; ++k) {
          // For sigouts/1/amplitudes/3 on the Vesk devices the address is 0x2004 + 0x40 * 1 + 0x8
          // * 3 = 0x205c.
          const std::string key = head + fill(fill(leaf.name, 'j', j), 'k', k);
          map.emplace(key, NodeMapEntry(leaf.address + step * i + leaf.jStep * j + leaf.kStep * k, leaf.kind,
                                        leaf.direct ? 1 : 0, local));
        }
      }
    }
  }
}

// --- Blocks the lock-in and the quantum analyser of the Vesk family share ---

void addVeskScope(NodeMap& map) {
  // There is one scope, so the prefix has its 0 written in and the step is 0. The two channels
  // interleave their limits: channel 1 has limitlower at 0x1aac and limitupper at 0x1ab0.
  addBlock(map, "scopes/0/", 1, 0,
           {{"enable", 0x1a00},
            {"time", 0x1a04},
            {"trigenable", 0x1a08},
            {"trigrising", 0x1a0c},
            {"trigfalling", 0x1a10},
            floatLeaf("triglevel", 0x1a14),
            {"length", 0x1a18},
            floatLeaf("trigholdoff", 0x1a1c),
            {"trigchannel", 0x1a24},
            listLeaf("channels/{j}/inputselect", 0x1a28, 2, 0x8),
            listLeaf("channels/{j}/bwlimit", 0x1a2c, 2, 0x8),
            {"segments/count", 0x1a38},
            {"channel", 0x1a3c},
            {"single", 0x1a40},
            floatLeaf("trighysteresis/absolute", 0x1a50),
            {"cont", 0x1a54},
            floatLeaf("trighysteresis/relative", 0x1a5c),
            {"trighysteresis/mode", 0x1a60},
            {"trigforce", 0x1a64},
            {"segments/counts/enable", 0x1a6c},
            {"trigstate", 0x1a78},
            {"triggate/enable", 0x1a80},
            {"triggate/inputselect", 0x1a84},
            floatLeaf("trigreference", 0x1a88),
            floatLeaf("trigdelay", 0x1a8c),
            {"trigholdofftriggerenable", 0x1a90},
            {"trigholdofftrigger", 0x1a94},
            listLeaf("channels/{j}/limitlower", 0x1aa0, 2, 0xc, K::Float32),
            listLeaf("channels/{j}/limitupper", 0x1aa4, 2, 0xc, K::Float32),
            listLeaf("stream/enables/{j}", 0xec00, 2, 0x4),
            {"stream/rate", 0xec08}});
}

// Enables and amplitudes alternate word by word, a pair taking 8 bytes. Eight pairs fill 0x40
// bytes, exactly the step from one output to the next, so output 1 starts at 0x2040 without
// overlap.
void addVeskSignals(NodeMap& map) {
  addBlock(map, "sigins/{i}/", 2, 0x80,
           {{"ac", 0x1d04},
            {"imp50", 0x1d08},
            {"bw", 0x1d20},
            {"on", 0x1d24},
            {"range", 0x1d28},
            {"diff", 0x1d3c},
            {"autorange", 0x1d40},
            floatLeaf("scaling", 0x1d44)});
  addBlock(map, "sigouts/{i}/", 2, 0x40,
           {{"on", 0x1e00},
            floatLeaf("range", 0x1e04),
            {"imp50", 0x1e14},
            {"autorange", 0x1e20},
            floatLeaf("offset", 0x1e30),
            listLeaf("enables/{j}", 0x2000, 8, 0x8),
            listLeaf("amplitudes/{j}", 0x2004, 8, 0x8, K::Float32)});
}

// Everything hangs under awgs/0. The trigger leaves repeat every 0x40 bytes and the auxtriggers
// every 0x10, so triggers/1/level is at 0x5240 and auxtriggers/1/channel at 0x5310.
void addVeskAwg(NodeMap& map) {
  addBlock(map, "awgs/0/", 1, 0,
           {{"enable", 0x5000},
            {"single", 0x5004},
            {"time", 0x5008},
            listLeaf("userregs/{j}", 0x5060, 16, 0x4),
            listLeaf("triggers/{j}/level", 0x5200, 2, 0x40, K::Float32),
            listLeaf("triggers/{j}/hysteresis/absolute", 0x5204, 2, 0x40, K::Float32),
            listLeaf("triggers/{j}/hysteresis/relative", 0x5208, 2, 0x40, K::Float32),
            listLeaf("triggers/{j}/hysteresis/mode", 0x520c, 2, 0x40),
            listLeaf("triggers/{j}/rising", 0x5210, 2, 0x40),
            listLeaf("triggers/{j}/falling", 0x5214, 2, 0x40),
            listLeaf("triggers/{j}/channel", 0x5218, 2, 0x40),
            listLeaf("triggers/{j}/force", 0x521c, 2, 0x40),
            listLeaf("triggers/{j}/state", 0x5220, 2, 0x40),
            listLeaf("triggers/{j}/gate/enable", 0x5224, 2, 0x40),
            listLeaf("triggers/{j}/gate/inputselect", 0x5228, 2, 0x40),
            listLeaf("auxtriggers/{j}/channel", 0x5300, 2, 0x10),
            listLeaf("auxtriggers/{j}/rising", 0x5304, 2, 0x10),
            listLeaf("auxtriggers/{j}/falling", 0x5308, 2, 0x10),
            listLeaf("auxtriggers/{j}/state", 0x530c, 2, 0x10),
            listLeaf("outputs/{j}/amplitude", 0x5500, 2, 0x40, K::Float32),
            listLeaf("outputs/{j}/mode", 0x5504, 2, 0x40)});
}

// preoffset is a Float64 and takes the two words at 0xd700 and 0xd704, which is why offset starts
// at 0xd708. For auxouts/3/offset the address is 0xd708 + 3 * 0x40 = 0xd7c8.
void addVeskAuxAndTriggers(NodeMap& map) {
  // The offset is a voltage like preoffset, in the word right after it.
  addBlock(map, "auxouts/{i}/", 4, 0x40,
           {{"preoffset", 0xd700, K::Float64},
            floatLeaf("offset", 0xd708),
            floatLeaf("scale", 0xd710),
            floatLeaf("limitlower", 0xd720),
            floatLeaf("limitupper", 0xd724),
            {"outputselect", 0xd734},
            {"demodselect", 0xd738}});
  addBlock(map, "triggers/in/{i}/", 4, 0x20, {{"imp50", 0xd900}, {"level", 0xd904}, {"dcc_fedge", 0xd910}});
  addBlock(map, "triggers/out/{i}/", 4, 0x20,
           {{"srcsel", 0xda00}, {"dir", 0xda04}, {"static_value", 0xda08}, {"hold", 0xda10}, floatLeaf("delay", 0xda14)});
}

// A frequency node the sequencer writes at 8 bytes per oscillator.
Leaf oscillatorFrequency(uint32_t address) {
  // The local base stays 0, so oscillator 3 has the local address 3 * 0x8 = 0x18 whatever step its
  // block uses for the ordinary address.
  Leaf leaf{"freq", address, K::Frequency};
  leaf.direct = true;
  leaf.localStep = 0x8;
  return leaf;
}

// Makes a leaf whose local address follows i. The inner counts stay at 1, as the local address
// couldn't tell such entries apart.
Leaf directLeaf(std::string_view name, uint32_t address, uint32_t localBase, uint32_t localStep,
                uint32_t localModulo = 0, K kind = K::Int32) {
  Leaf leaf{name, address, kind};
  leaf.direct = true;
  leaf.localBase = localBase;
  leaf.localStep = localStep;
  leaf.localModulo = localModulo;
  return leaf;
}

}  // namespace

// The 64-bit kinds and Frequency take two 32-bit words, and the remaining kinds, Phase among them,
// take one. A new two-word kind must be added here or it will count as one.
uint32_t nodeWordCount(const NodeMapEntry& entry) {
  return entry.kind == K::Int64 || entry.kind == K::Float64 || entry.kind == K::Frequency ? 2 : 1;
}

// Combines the shared Vesk blocks with the demodulators, modulators, boxcars, PIDs and arithmetic
// units listed here.
NodeMap makeNodeMapVeskLi() {
  NodeMap map;
  // Only oscselect and phaseshift can be written directly, each with its own local step. For
  // demods/2/phaseshift the address is 0x1518 + 0x100 = 0x1618 and the local one 0x3000008c + 0x80
  // = 0x3000010c.
  addBlock(map, "demods/{i}/", 8, 0x80,
           {{"adcselect", 0x1500},
            {"order", 0x1504},
            floatLeaf("rate", 0x150c),
            directLeaf("oscselect", 0x1510, 0x30000040, 0x4),
            {"harmonic", 0x1514},
            directLeaf("phaseshift", 0x1518, 0x3000008c, 0x40),
            {"sinc", 0x151c},
            {"bypass", 0x1520},
            floatLeaf("timeconstant", 0x1524),
            {"enable", 0x1528}});
  addVeskScope(map);
  addVeskSignals(map);
  // Most settings hold the carrier's word followed by those of the two sidebands: carrier/order is
  // at 0x223c and sidebands/1/order at 0x2244. The sideband gains have their index inside the name
  // instead of a path element, so they are written out one by one.
  addBlock(map, "mods/{i}/", 2, 0x100,
           {{"enable", 0x2200},
            {"output", 0x2204},
            {"mode", 0x2208},
            listLeaf("sidebands/{j}/mode", 0x220c, 2, 0x4),
            {"freqdevenable", 0x2214},
            floatLeaf("freqdev", 0x2218),
            floatLeaf("index", 0x221c),
            {"sampleenable", 0x2220},
            {"operation", 0x2224},
            floatLeaf("rate", 0x2228),
            {"trigger", 0x222c},
            {"carrier/inputselect", 0x2230},
            listLeaf("sidebands/{j}/inputselect", 0x2234, 2, 0x4),
            {"carrier/order", 0x223c},
            listLeaf("sidebands/{j}/order", 0x2240, 2, 0x4),
            floatLeaf("carrier/timeconstant", 0x2248),
            listLeaf("sidebands/{j}/timeconstant", 0x224c, 2, 0x4, K::Float32),
            {"carrier/oscselect", 0x2254},
            listLeaf("sidebands/{j}/oscselect", 0x2258, 2, 0x4),
            {"carrier/harmonic", 0x2260},
            listLeaf("sidebands/{j}/harmonic", 0x2264, 2, 0x4),
            floatLeaf("carrier/phaseshift", 0x226c),
            listLeaf("sidebands/{j}/phaseshift", 0x2270, 2, 0x4, K::Float32),
            {"carrier_enable", 0x2278},
            listLeaf("sidebands/{j}/enable", 0x227c, 2, 0x4),
            floatLeaf("carrier_gain", 0x2284),
            floatLeaf("sideband0_gain", 0x2288),
            floatLeaf("sideband1_gain", 0x228c)});
  addBlock(map, "boxcars/{i}/", 2, 0x80,
           {{"enable", 0x4200},
            {"periods", 0x4204},
            floatLeaf("windowstart", 0x4208),
            {"insel", 0x4218},
            {"oscsel", 0x421c},
            floatLeaf("limitrate", 0x422c),
            {"baseline/enable", 0x4230},
            floatLeaf("baseline/windowstart", 0x4234),
            floatLeaf("windowsize", 0x423c)});
  // samplecount is an Int64 over two words, so holdoff follows at 0x4328 and not at 0x4324.
  addBlock(map, "outputpwas/{i}/", 2, 0x80,
           {{"enable", 0x4300},
            {"single", 0x4304},
            {"oscselect", 0x4308},
            {"insel", 0x430c},
            {"mode", 0x4310},
            {"harmonic", 0x4314},
            floatLeaf("shift", 0x4318),
            {"termination", 0x431c},
            {"samplecount", 0x4320, K::Int64},
            floatLeaf("holdoff", 0x4328),
            floatLeaf("progress", 0x432c),
            {"status", 0x4330}});
  // Repeats the layout of outputpwas 0x100 higher up to holdoff, but has no progress or status
  // leaf.
  addBlock(map, "inputpwas/{i}/", 2, 0x80,
           {{"enable", 0x4400},
            {"single", 0x4404},
            {"oscselect", 0x4408},
            {"insel", 0x440c},
            {"mode", 0x4410},
            {"harmonic", 0x4414},
            floatLeaf("shift", 0x4418),
            {"termination", 0x441c},
            {"samplecount", 0x4420, K::Int64},
            floatLeaf("holdoff", 0x4428)});
  // center is a Float64 and also covers the word at 0x4878. The blocks are 0x100 apart, so
  // pids/2/setpoint is at 0x4810 + 0x200 = 0x4a10.
  addBlock(map, "pids/{i}/", 4, 0x100,
           {{"enable", 0x4800},
            {"demod/adcselect", 0x4804},
            {"demod/order", 0x4808},
            floatLeaf("demod/timeconstant", 0x480c),
            floatLeaf("setpoint", 0x4810),
            floatLeaf("dlimittimeconstant", 0x4814),
            floatLeaf("limitupper", 0x4818),
            floatLeaf("limitlower", 0x481c),
            floatLeaf("p", 0x4820),
            floatLeaf("i", 0x4824),
            floatLeaf("d", 0x4828),
            {"demod/harmonic", 0x482c},
            {"outputchannel", 0x4834},
            {"output", 0x4838},
            {"phaseunwrap", 0x4848},
            floatLeaf("stream/rate", 0x485c),
            floatLeaf("rate", 0x4864),
            {"mode", 0x4868},
            {"inputsource", 0x486c},
            {"inputchannel", 0x4870},
            {"center", 0x4874, K::Float64},
            {"pll/automode", 0x4894}});
  addVeskAwg(map);
  addVeskAuxAndTriggers(map);
  // Each op takes 0x10 bytes, one word for each of its four leaves, so aucarts/1/ops/1/scale is at
  // 0xe81c + 0x40 + 0x10 = 0xe86c.
  addBlock(map, "aucarts/{i}/", 2, 0x40,
           {{"mode", 0xe800},
            {"enable", 0xe804},
            floatLeaf("rate", 0xe808),
            listLeaf("ops/{j}/demodselect", 0xe810, 2, 0x10),
            listLeaf("ops/{j}/value", 0xe814, 2, 0x10),
            listLeaf("ops/{j}/coeff", 0xe818, 2, 0x10),
            listLeaf("ops/{j}/scale", 0xe81c, 2, 0x10, K::Float32)});
  // Has the op layout of aucarts; flags at 0xea34 lies behind the second op, which ends at 0xea2f.
  addBlock(map, "aupolars/{i}/", 2, 0x40,
           {{"mode", 0xea00},
            {"enable", 0xea04},
            floatLeaf("rate", 0xea08),
            {"reserved1", 0xea0c},
            listLeaf("ops/{j}/demodselect", 0xea10, 2, 0x10),
            listLeaf("ops/{j}/value", 0xea14, 2, 0x10),
            listLeaf("ops/{j}/coeff", 0xea18, 2, 0x10),
            listLeaf("ops/{j}/scale", 0xea1c, 2, 0x10, K::Float32),
            {"flags", 0xea34}});
  addBlock(map, "oscs/{i}/", 8, 0x8, {oscillatorFrequency(0x1400)});
  // The prefix is part of the key, so the lookup needs the full text "__setDIO/dios/0/output".
  // Pralo has the same key at another address.
  addBlock(map, "__setDIO/dios/0/", 1, 0, {{"output", 0x1c0c}});
  return map;
}

// Takes the four shared Vesk blocks and adds two direct nodes. Paths of the lock-in such as demods
// or pids don't exist in this map.
NodeMap makeNodeMapVeskQa() {
  NodeMap map;
  addVeskScope(map);
  addVeskSignals(map);
  addVeskAwg(map);
  addVeskAuxAndTriggers(map);
  addBlock(map, "qas/0/", 1, 0, {directLeaf("integration/length", 0x673c, 0x34, 0)});
  // A single oscillator, so neither its address nor its local address ever steps.
  addBlock(map, "oscs/0/", 1, 0, {oscillatorFrequency(0x1400)});
  return map;
}

// In the sines block the modulo is 2, so generators 1 and 3 have the same local address but
// different ordinary ones. For sines/3/phaseshift these are 0xa0 + 0xc * (3 mod 2) = 0xac and
// 0x1514 + 3 * 0x40 = 0x15d4.
NodeMap makeNodeMapPralo() {
  NodeMap map;
  // Two sine generators per AWG share the local registers of their AWG.
  addBlock(map, "sines/{i}/", 8, 0x40,
           {listLeaf("enables/{j}", 0x1500, 2, 0x4),
            listLeaf("amplitudes/{j}", 0x1508, 2, 0x4, K::Float32),
            directLeaf("oscselect", 0x1510, 0x9c, 0xc, 2),
            directLeaf("phaseshift", 0x1514, 0xa0, 0xc, 2, K::Phase),
            directLeaf("harmonic", 0x1518, 0xa4, 0xc, 2)});
  addBlock(map, "sigouts/{i}/", 8, 0x80,
           {{"on", 0x1b00},
            floatLeaf("range", 0x1b04),
            {"direct", 0x1b1c},
            floatLeaf("offset", 0x1b30),
            {"filter", 0x1b38},
            floatLeaf("delay", 0x1b4c)});
  addBlock(map, "awgs/{i}/", 4, 0x200,
           {{"enable", 0x5000}, {"single", 0x5004}, {"time", 0x5008}, listLeaf("userregs/{j}", 0x5060, 16, 0x4)});
  // The (0) and (1) are literal parts of the names, as fill replaces placeholders in braces only.
  // The leaves ending in (1) lie 0x40 above their (0) counterparts.
  addBlock(map, "modulation/{i}/", 4, 0x80,
           {floatLeaf("gain(0)", 0x6c00),
            {"modulation_mode(0)", 0x6c08},
            {"hold(0)", 0x6c0c},
            floatLeaf("gain_0(0)", 0x6c14),
            floatLeaf("gain_1(0)", 0x6c1c),
            floatLeaf("gain(1)", 0x6c40),
            {"modulation_mode(1)", 0x6c48},
            {"hold(1)", 0x6c4c},
            floatLeaf("gain_0(1)", 0x6c54),
            floatLeaf("gain_1(1)", 0x6c5c)});
  // A second block under the awgs prefix, since addBlock has one step per call and these leaves
  // step by 0x100 instead of 0x200. Four carriers of 0x20 fill an output, and two outputs of 0x80
  // fill an AWG, so awgs/1/outputs/1/modulation/carriers/2/harmonic is at 0x43008 + 0x100 + 0x80 +
  // 0x40 = 0x431c8.
  addBlock(map, "awgs/{i}/", 4, 0x100,
           {{"outputs/{j}/modulation/carriers/{k}/oscselect", 0x43000, K::Int32, 2, 0x80, 4, 0x20},
            {"outputs/{j}/modulation/carriers/{k}/phaseshift", 0x43004, K::Float32, 2, 0x80, 4, 0x20},
            {"outputs/{j}/modulation/carriers/{k}/harmonic", 0x43008, K::Int32, 2, 0x80, 4, 0x20}});
  // The ordinary addresses step by 0x10 but the local ones by 0x8: oscs/3/freq is at 0x1438, with
  // the local address 0x18.
  addBlock(map, "oscs/{i}/", 16, 0x10, {oscillatorFrequency(0x1408)});
  addBlock(map, "oscs/", 1, 0, {directLeaf("phasereset", 0xdcac, 0x88, 0)});
  addBlock(map, "__setDIO/dios/0/", 1, 0, {{"output", 0x1a0c}});
  return map;
}

// Two calls share one prefix because the sines step by 0x40 per channel and the oscillators by
// 0x80. No leaf here has a local address.
NodeMap makeNodeMapDorvanSg() {
  NodeMap map;
  addBlock(map, "sgchannels/{i}/", 8, 0x40, {{"sines/0/phaseshift", 0x9001c, K::Phase}});
  // Eight oscillators of 0x10 bytes fill the channel step of 0x80, so sgchannels/2/oscs/3/freq is
  // at 0x91400 + 0x100 + 0x30 = 0x91530.
  addBlock(map, "sgchannels/{i}/", 8, 0x80, {listLeaf("oscs/{j}/freq", 0x91400, 8, 0x10, K::Frequency)});
  return map;
}

// Lists one frequency per channel, without a local address; qachannels/3/oscs/0/freq is at 0x83600
// + 0x60 = 0x83660.
NodeMap makeNodeMapDorvanQa() {
  NodeMap map;
  addBlock(map, "qachannels/{i}/", 4, 0x20, {{"oscs/0/freq", 0x83600, K::Frequency}});
  return map;
}

// Builds a new map on each call, so a caller with many lookups does better to keep the result.
NodeMap makeNodeMap(AwgDeviceType type) {
  switch (type) {
    case AwgDeviceType::VeskLI:
      return makeNodeMapVeskLi();
    case AwgDeviceType::Pralo:
      return makeNodeMapPralo();
    case AwgDeviceType::VeskQA:
      return makeNodeMapVeskQa();
    case AwgDeviceType::DorvanQA:
      return makeNodeMapDorvanQa();
    case AwgDeviceType::DorvanSG:
    // DorvanQC gets the signal generator map, so the qachannels paths are not found for it.
    case AwgDeviceType::DorvanQC:
      return makeNodeMapDorvanSg();
  }
  // Reached by a type that has no case above; the message carries its numeric value. A new device
  // needs both a builder and a case.
  throw CustomFunctionsException(ErrorMessages::format(209, std::to_string(static_cast<uint32_t>(type))));
}

}  // namespace vorlix::compiler
