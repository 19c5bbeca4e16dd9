/*
 * Checks the device property lookup from the outside, through makeAwgDeviceProps with device types
 * built from their names. One table covers accepted pairs of type and sequencer, another the
 * refused ones with their exact message, and a separate test covers the option that changes the
 * image limit.
 */
#include "awg/awg_device_props.h"

#include <gtest/gtest.h>

#include "foundation/qz_exception.h"

namespace vorlix {
namespace {

using compiler::AwgDeviceType;
using detail::AwgSequencerType;

TEST(AwgDevicePropsTest, TargetOfEachDeviceAndSequencer) {
  // DorvanQC is listed twice because its target follows the sequencer: qa gives 8, the number
  // DorvanQA2 also has, and sg gives 32. VeskLI and Pralo4 get their targets with an explicit
  // sequencer too.
  const struct {
    const char* type;
    AwgSequencerType sequencer;
    uint32_t target;
    uint32_t baseAddress;
    const char* dataNode;
  } cases[] = {
      {"VeskLI", AwgSequencerType::sg, 1, 0xD0000000u, "/$device$/awgs/$index$/elf/data"},
      {"VeskQA", AwgSequencerType::automatic, 4, 0xD0000000u, "/$device$/awgs/$index$/elf/data"},
      {"Pralo4", AwgSequencerType::qa, 2, 0x80000000u, "/$device$/awgs/$index$/elf/data"},
      {"DorvanQA2", AwgSequencerType::automatic, 8, 0, "/$device$/qachannels/$index$/generator/elf/data"},
      {"DorvanSG4", AwgSequencerType::automatic, 16, 0, "/$device$/sgchannels/$index$/awg/elf/data"},
      {"DorvanQC", AwgSequencerType::qa, 8, 0, "/$device$/qachannels/$index$/generator/elf/data"},
      {"DorvanQC", AwgSequencerType::sg, 32, 0, "/$device$/sgchannels/$index$/awg/elf/data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const detail::AwgDeviceProps props = detail::makeAwgDeviceProps(DeviceType(c.type, ""), c.sequencer);
    EXPECT_EQ(static_cast<uint32_t>(props.awgDeviceType), c.target);
    EXPECT_EQ(props.baseAddress, c.baseAddress);
    EXPECT_EQ(props.elfDataNode, c.dataNode);
  }
}

TEST(AwgDevicePropsTest, PraloLargestImageFollowsTheMemoryOption) {
  EXPECT_EQ(detail::makeAwgDeviceProps(DeviceType("Pralo8", ""), AwgSequencerType::automatic).maxElfSize,
            0x10000000u);
  // The empty braces value-initialize the sequencer type, which gives the enumeration value 0.
  const detail::AwgDeviceProps props = detail::makeAwgDeviceProps(DeviceType("Pralo8", "ME"), {});
  EXPECT_EQ(props.maxElfSize, 0x80000000u);
  EXPECT_EQ(props.revisionNode, "/$device$/system/slaverevision");
}

TEST(AwgDevicePropsTest, UnsupportedTargetsAreRefusedWithTheirNames) {
  // DorvanQC needs an explicit qa or sg, so automatic is refused. The cast 7 matches no enumerator
  // and reaches the "unknown" wording.
  const struct {
    const char* type;
    AwgSequencerType sequencer;
    const char* text;
  } cases[] = {
      {"DorvanQC", AwgSequencerType::automatic, "Unsupported device or sequencer type (DorvanQC, sequencer: auto)."},
      {"Tamber", AwgSequencerType::sg, "Unsupported device or sequencer type (Tamber, sequencer: SG)."},
      {"DorvanQC", static_cast<AwgSequencerType>(7), "Unsupported device or sequencer type (DorvanQC, sequencer: unknown)."},
  };
  for (const auto& c : cases) {
    try {
      detail::makeAwgDeviceProps(DeviceType(c.type, ""), c.sequencer);
      // Reached only when nothing was thrown; without it an accepted pair would pass unnoticed.
      ADD_FAILURE() << c.type << " accepted";
    } catch (const QZException& e) {
      EXPECT_STREQ(e.what(), c.text);
      EXPECT_EQ(static_cast<uint32_t>(e.getCode()), 0x801Fu);
    }
  }
}

}  // namespace
}  // namespace vorlix
