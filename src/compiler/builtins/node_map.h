// The device node maps: per AWG device generation, the table from a node path
// relative to the device ("demods/0/order") to what a program needs to write the
// node: its register address, the kind of value it holds and whether the
// sequencer writes it itself or asks the firmware to. The node-writing built-ins
// (setInt, setDouble, resetOscPhase) use the entries; the built-ins that change a
// node through other registers only look it up to record it as written.
//
// Pure functions; any thread. A map is read-only once built.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace vorlix::compiler {

enum class AwgDeviceType : uint32_t;

// What a node holds and how many 32-bit words its value takes.
enum class NodeValueKind : int32_t {
  Int32 = 0,      // one word
  Int64 = 1,      // two words, low first
  Float32 = 2,    // single-precision bit pattern
  Float64 = 3,    // double-precision bit pattern, two words, low first
  Frequency = 4,  // Hz times 2^48 over the sample rate, two words, low first
  Phase = 5,      // degrees as a 23-bit two's-complement word
};

// One node of a map.
struct NodeMapEntry {
  NodeMapEntry(uint32_t address, NodeValueKind kind, uint8_t direct, uint32_t localAddress)
      : address(address), kind(kind), direct(direct), localAddress(localAddress) {}

  uint32_t address;       // names the node in the write request and the written-node list
  NodeValueKind kind;
  uint8_t direct;         // 1: the sequencer writes localAddress itself; 0: the firmware writes on a trap
  uint32_t localAddress;  // in the sequencer's local register window; 0 unless direct

  bool operator==(const NodeMapEntry&) const = default;
};

// Node path (exact, case-sensitive, no leading or trailing slash) to its entry.
using NodeMap = std::map<std::string, NodeMapEntry>;

// The words a value of the entry's kind takes: 2 for Int64, Float64 and
// Frequency, else 1.
uint32_t nodeWordCount(const NodeMapEntry& entry);

// The five maps; each call builds a new one. Fail only when memory runs out.
NodeMap makeNodeMapVeskLi();
NodeMap makeNodeMapPralo();
NodeMap makeNodeMapVeskQa();
NodeMap makeNodeMapDorvanQa();
NodeMap makeNodeMapDorvanSg();  // types 16 and 32

// The map of the device type; throws CustomFunctionsException 209 for a type
// without one.
NodeMap makeNodeMap(AwgDeviceType type);

}  // namespace vorlix::compiler
