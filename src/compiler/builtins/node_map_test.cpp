/*
 * Pins the node maps down from outside, through the builders, the lookup by device type and the
 * word count. The tests go from the broad to the particular: sizes and rules that hold over whole
 * maps, then hand-picked entries compared field by field, then paths that must miss, then the
 * words per value kind. Nothing is shared between tests; each builds the maps it needs, so they
 * can run in any order.
 */
#include "compiler/builtins/node_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "compiler/frame/device_constants.h"

namespace vorlix::compiler {
namespace {

using K = NodeValueKind;

// Copies the entry out, so it also works on a temporary map. A missing path gives an empty
// optional, which compares unequal to any expected entry, so the check fails with the path instead
// of dereferencing end().
std::optional<NodeMapEntry> find(const NodeMap& map, const std::string& path) {
  const auto found = map.find(path);
  return found == map.end() ? std::nullopt : std::optional<NodeMapEntry>(found->second);
}

// Adding or removing a node, or changing who writes it, means changing the counts in this table
// too.
TEST(NodeMaps, EachMapHasItsEntriesAndItsDirectOnes) {
  const struct {
    const char* name;
    NodeMap map;
    size_t entries;
    size_t direct;
  } cases[] = {
      {"VeskLI", makeNodeMapVeskLi(), 566, 24}, {"Pralo", makeNodeMapPralo(), 334, 41},
      {"VeskQA", makeNodeMapVeskQa(), 209, 2},  {"DorvanQA", makeNodeMapDorvanQa(), 4, 0},
      {"DorvanSG", makeNodeMapDorvanSg(), 72, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.map.size(), c.entries);
    EXPECT_EQ(std::count_if(c.map.begin(), c.map.end(), [](const auto& e) { return e.second.direct != 0; }),
              static_cast<std::ptrdiff_t>(c.direct));
    for (const auto& [path, entry] : c.map) {
      // The rule runs one way only. A direct entry may still have local address 0, as
      // "oscs/0/freq" of the VeskQA map does.
      if (entry.direct == 0) {
        EXPECT_EQ(entry.localAddress, 0U) << path;
      }
      EXPECT_NE(path.front(), '/') << path;
      EXPECT_NE(path.back(), '/') << path;
    }
  }
}

TEST(NodeMaps, EntriesCarryTheirAddressKindAndLocalAddress) {
  // Built once here; the rows below refer to these maps instead of each holding a copy.
  const NodeMap vesk = makeNodeMapVeskLi();
  const NodeMap pralo = makeNodeMapPralo();
  const NodeMap qa = makeNodeMapVeskQa();
  const NodeMap sg = makeNodeMapDorvanSg();
  const NodeMap dorvanQa = makeNodeMapDorvanQa();
  // The rows sample the address strides. Pralo oscillators 1 and 8 lie 0x1488 - 0x1418 = 0x70
  // apart, 0x10 per oscillator, while their local addresses 8 and 0x40 step by 8. Local addresses
  // need not be unique: Pralo sines 0 and 2 both have 0xa0.
  const struct {
    const NodeMap& map;
    const char* path;
    NodeMapEntry expected;
  } cases[] = {
      {vesk, "demods/3/phaseshift", {0x1698, K::Int32, 1, 0x3000014c}},
      {vesk, "demods/7/oscselect", {0x1510 + 7 * 0x80, K::Int32, 1, 0x3000005c}},
      {vesk, "demods/0/order", {0x1504, K::Int32, 0, 0}},
      {vesk, "sigouts/1/amplitudes/5", {0x206c, K::Float32, 0, 0}},
      {vesk, "scopes/0/channels/1/limitupper", {0x1ab0, K::Float32, 0, 0}},
      {vesk, "outputpwas/1/samplecount", {0x43a0, K::Int64, 0, 0}},
      {vesk, "pids/3/center", {0x4b74, K::Float64, 0, 0}},
      {vesk, "awgs/0/userregs/15", {0x509c, K::Int32, 0, 0}},
      {vesk, "auxouts/1/offset", {0xd748, K::Float32, 0, 0}},
      {vesk, "auxouts/3/preoffset", {0xd7c0, K::Float64, 0, 0}},
      {vesk, "oscs/7/freq", {0x1438, K::Frequency, 1, 0x38}},
      {vesk, "__setDIO/dios/0/output", {0x1c0c, K::Int32, 0, 0}},
      {qa, "auxouts/1/offset", {0xd748, K::Float32, 0, 0}},
      {qa, "qas/0/integration/length", {0x673c, K::Int32, 1, 0x34}},
      {qa, "oscs/0/freq", {0x1400, K::Frequency, 1, 0}},
      {pralo, "oscs/8/freq", {0x1488, K::Frequency, 1, 0x40}},
      {pralo, "oscs/1/freq", {5144, K::Frequency, 1, 8}},
      {pralo, "sines/0/phaseshift", {5396, K::Phase, 1, 0xa0}},
      {pralo, "sines/2/phaseshift", {0x1594, K::Phase, 1, 0xa0}},
      {pralo, "sines/3/phaseshift", {0x15d4, K::Phase, 1, 0xac}},
      {pralo, "sines/7/harmonic", {0x16d8, K::Int32, 1, 0xb0}},
      {pralo, "sigouts/0/on", {6912, K::Int32, 0, 0}},
      {pralo, "awgs/1/time", {0x5208, K::Int32, 0, 0}},
      {pralo, "awgs/1/outputs/0/modulation/carriers/0/oscselect", {0x43100, K::Int32, 0, 0}},
      {pralo, "awgs/3/outputs/1/modulation/carriers/3/phaseshift", {0x433e4, K::Float32, 0, 0}},
      {pralo, "modulation/0/gain(1)", {0x6c40, K::Float32, 0, 0}},
      {pralo, "oscs/phasereset", {56492, K::Int32, 1, 136}},
      {pralo, "__setDIO/dios/0/output", {0x1a0c, K::Int32, 0, 0}},
      {sg, "sgchannels/7/sines/0/phaseshift", {0x9001c + 7 * 0x40, K::Phase, 0, 0}},
      {sg, "sgchannels/1/oscs/7/freq", {0x91400 + 0x80 + 0x70, K::Frequency, 0, 0}},
      {dorvanQa, "qachannels/3/oscs/0/freq", {0x83660, K::Frequency, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find(c.map, c.path), c.expected) << c.path;
  }
}

TEST(NodeMaps, LookupsMatchTheWholeTextOnly) {
  const NodeMap vesk = makeNodeMapVeskLi();
  const NodeMap pralo = makeNodeMapPralo();
  // Each path departs from a valid one in a single way: letter case, a slash at either end, an
  // index one too high, or a node that only another device's map has.
  for (const char* path : {"Demods/0/order", "/demods/0/order", "demods/0/order/", "demods/8/order", "oscs/8/freq",
                           "__setdio/dios/0/output", "qas/0/integration/length"}) {
    EXPECT_FALSE(find(vesk, path)) << path;
  }
  EXPECT_FALSE(find(pralo, "awgs/4/enable"));
  EXPECT_FALSE(find(makeNodeMapDorvanQa(), "qachannels/0/oscs/1/freq"));
  EXPECT_FALSE(find(makeNodeMapVeskQa(), "demods/0/order"));
  // Compares every path and entry, since map equality uses the entry's own operator==.
  EXPECT_EQ(makeNodeMap(AwgDeviceType::DorvanSG), makeNodeMap(AwgDeviceType::DorvanQC));
  // Type 3 has no map. Only the std::exception base is asked for, not the message number.
  EXPECT_THROW(makeNodeMap(static_cast<AwgDeviceType>(3)), std::exception);
}

TEST(NodeMaps, TwoWordKindsTakeTwoWords) {
  const struct {
    K kind;
    uint32_t words;
  } cases[] = {{K::Int32, 1}, {K::Int64, 2}, {K::Float32, 1}, {K::Float64, 2}, {K::Frequency, 2}, {K::Phase, 1}};
  for (const auto& [kind, words] : cases) {
    EXPECT_EQ(nodeWordCount(NodeMapEntry(0, kind, 0, 0)), words);
  }
}

}  // namespace
}  // namespace vorlix::compiler
