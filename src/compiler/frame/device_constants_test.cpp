/*
 * Pins down the per-generation constants and the arithmetic built on them. One test compares the
 * record of each of the six generations with a table, one covers refused type values and the type
 * names, and two work out byte counts for single waveforms and for the largest waveform. The
 * expected columns of the record table and the list of names are matched to kTypes by position, so
 * the order of that array ties the tests together. The footprint and limit tests take their inputs
 * from getDeviceConstants, so a changed constant can fail them as well as the table.
 */
#include "compiler/frame/device_constants.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "foundation/qz_exception.h"
#include "foundation/testsupport/expect_throw.h"

namespace vorlix::compiler {
namespace {

// The position in this array is the column in Row::values and the index into the list of names
// below. Reordering it, or adding a type, means changing those in the same way.
constexpr std::array<AwgDeviceType, 6> kTypes = {AwgDeviceType::VeskLI,   AwgDeviceType::Pralo,
                                                 AwgDeviceType::VeskQA,   AwgDeviceType::DorvanQA,
                                                 AwgDeviceType::DorvanSG, AwgDeviceType::DorvanQC};

// One field of the record with its expected value for each generation. Reading through double lets
// flags, the enum, integers and the clock rate share one table and one comparison; the numbers
// listed are whole and far below 2^53, so the conversion loses nothing.
struct Row {
  const char* field;
  std::function<double(const DeviceConstants&)> read;
  std::array<double, 6> values;  // for the types 1, 2, 4, 8, 16, 32
};

// The whole record of every generation, field by field.
TEST(DeviceConstants, RecordOfEveryGeneration) {
  // A field added to DeviceConstants goes unchecked until it gets a row here, since nothing ties
  // the table to the struct.
  const Row rows[] = {
      {"deviceType", [](auto& c) { return static_cast<double>(c.deviceType); }, {1, 2, 4, 8, 16, 32}},
      {"fifoPlayModeRequired", [](auto& c) { return c.fifoPlayModeRequired; }, {0, 1, 0, 0, 0, 0}},
      {"minBitstreamRevision", [](auto& c) { return c.minBitstreamRevision; },
       {38322, 68463, 38322, 68491, 68466, 68466}},
      {"waveMemorySize", [](auto& c) { return c.waveMemorySize; },
       {131072, 1048576, 131072, 1048576, 393216, 393216}},
      {"cacheGranularity", [](auto& c) { return c.cacheGranularity; }, {32, 64, 32, 64, 64, 64}},
      {"wavePageSize", [](auto& c) { return c.wavePageSize; }, {4096, 4096, 4096, 4096, 4096, 4096}},
      {"pagesPerWaveform", [](auto& c) { return c.pagesPerWaveform; }, {4, 4, 4, 4, 104, 104}},
      {"pagesPerWaveformFifo", [](auto& c) { return c.pagesPerWaveformFifo; }, {2, 2, 2, 2, 2, 2}},
      {"reservedCountA", [](auto& c) { return c.reservedCountA; }, {16, 16, 16, 16, 16, 16}},
      {"waveformAlignment", [](auto& c) { return c.waveformAlignment; }, {64, 64, 64, 64, 64, 64}},
      {"registerCount", [](auto& c) { return c.registerCount; }, {16, 16, 16, 16, 16, 16}},
      {"userRegisterCount", [](auto& c) { return c.userRegisterCount; }, {1024, 1024, 1024, 1024, 1024, 1024}},
      {"clockPeriodPs", [](auto& c) { return c.clockPeriodPs; }, {4444, 3333, 4444, 3333, 3333, 3333}},
      {"waitOverheadCycles", [](auto& c) { return c.waitOverheadCycles; }, {6, 6, 6, 6, 6, 6}},
      {"minPlayLength", [](auto& c) { return c.minPlayLength; }, {16, 32, 16, 32, 32, 32}},
      {"waveformGranularity", [](auto& c) { return c.waveformGranularity; }, {8, 16, 8, 16, 16, 16}},
      {"minDigTriggerWaveformLength", [](auto& c) { return c.minDigTriggerWaveformLength; },
       {0, 128, 0, 128, 128, 128}},
      {"minIndexedWaveformLength", [](auto& c) { return c.minIndexedWaveformLength; }, {16, 32, 16, 32, 16, 16}},
      {"bitsPerSample", [](auto& c) { return c.bitsPerSample; }, {16, 16, 16, 16, 16, 16}},
      {"counterCount", [](auto& c) { return c.counterCount; }, {0, 2, 0, 2, 2, 2}},
      {"instructionMemorySize", [](auto& c) { return c.instructionMemorySize; },
       {1024, 16384, 1024, 16384, 32768, 32768}},
      {"maxWaveforms", [](auto& c) { return c.maxWaveforms; }, {16000, 16000, 16000, 16000, 16000, 16000}},
      {"userRegReadSelect", [](auto& c) { return c.userRegReadSelect; }, {0, 1165, 0, 1165, 1165, 1165}},
      {"sampleClock", [](auto& c) { return c.sampleClock; }, {1.8e9, 2.4e9, 1.8e9, 2.0e9, 2.0e9, 2.0e9}},
      {"tableIndexBits", [](auto& c) { return c.tableIndexBits; }, {0, 10, 0, 10, 12, 12}},
      {"oscPhaseResetValue", [](auto& c) { return c.oscPhaseResetValue; }, {0, 5, 0, 0, 3, 3}},
      {"directWaveIndexing", [](auto& c) { return c.directWaveIndexing; }, {0, 1, 0, 1, 1, 1}},
      {"oscillatorCount", [](auto& c) { return c.oscillatorCount; }, {0, 0, 0, 1, 8, 8}},
      {"schedulePlayFlag", [](auto& c) { return c.schedulePlayFlag; }, {0, 0, 0, 0, 1, 1}},
  };
  for (size_t t = 0; t < kTypes.size(); ++t) {
    const DeviceConstants constants = getDeviceConstants(kTypes[t]);
    for (const Row& row : rows) {
      // EXPECT rather than ASSERT keeps the loops going, so one run lists every field that
      // differs, with its name and the numeric type.
      EXPECT_EQ(row.read(constants), row.values[t]) << row.field << " of type " << static_cast<int>(kTypes[t]);
    }
  }
}

TEST(DeviceConstants, UnsupportedTypesAndNames) {
  // No bit at all, two valid bits combined (1 | 2), the first bit above DorvanQC, and all bits
  // set. The enum has a fixed underlying type, so casting such values to it is well defined.
  for (uint32_t type : {0U, 3U, 64U, 0xFFFFFFFFU}) {
    VORLIX_EXPECT_THROW_TEXT(getDeviceConstants(static_cast<AwgDeviceType>(type)), QZAWGCompilerException,
                             "Instantiated compiler for unsupported device type");
  }
  // The loop above already requires the value 3 to throw; this second call exists to get hold of
  // the exception object and look at its throw line.
  try {
    getDeviceConstants(static_cast<AwgDeviceType>(3));
  } catch (const QZAWGCompilerException& e) {
    EXPECT_NE(throwLine(e), -1) << "the throw site travels with the exception";
  }
  const char* names[] = {"VeskLI", "Pralo", "VeskQA", "DorvanQA", "DorvanSG", "DorvanQC (SG)"};
  for (size_t t = 0; t < kTypes.size(); ++t) {
    EXPECT_EQ(awgDeviceTypeName(kTypes[t]), names[t]);
  }
  // The name lookup answers an unknown type with an empty text, where getDeviceConstants throws.
  EXPECT_EQ(awgDeviceTypeName(static_cast<AwgDeviceType>(3)), "");
}

TEST(DeviceConstants, WaveformFootprint) {
  const DeviceConstants pralo = getDeviceConstants(AwgDeviceType::Pralo);
  // 100 samples round up to 112, the next multiple of 16, which is already above the minimum of
  // 32.
  EXPECT_EQ(waveformSizeBytes(2, 100, pralo.minPlayLength, pralo), 448U);  // 112 x 2 x 16 / 8
  // 10 samples round up to 16 and are then raised to the minimum play length of 32.
  EXPECT_EQ(waveformSizeBytes(2, 10, pralo.minPlayLength, pralo), 128U);   // 32 x 2 x 16 / 8
  // An empty waveform takes no memory: the minimum length is not applied to it.
  EXPECT_EQ(waveformSizeBytes(2, 0, pralo.minPlayLength, pralo), 0U);
  // With a minimum of 0 only the granularity counts: 16 samples x 1 channel x 2 bytes.
  EXPECT_EQ(waveformSizeBytes(1, 16, 0, pralo), 32U);
  const DeviceConstants vesk = getDeviceConstants(AwgDeviceType::VeskLI);
  // The granularity here is 8, so 17 becomes 24, above the minimum of 16, and 24 x 2 bytes is 48.
  EXPECT_EQ(waveformSizeBytes(1, 17, vesk.minPlayLength, vesk), 48U);  // 24 samples
}

// DorvanSG and DorvanQC hold one waveform in their wave memory; the others are
// bounded by the address space above the base address and by what the largest
// image leaves beside the headers every image has.
TEST(DeviceConstants, LargestWaveformOfEveryGeneration) {
  struct Case {
    AwgDeviceType type;
    uint32_t baseAddress;
    uint64_t imageLimit;
    uint64_t bytes;
  };
  // 276 bytes: 52 + 64 + 160.
  constexpr uint64_t headers = kLeastImageOverheadBytes;
  // Where two bounds apply, the smaller one is expected. For base 0xD0000000 the address space
  // leaves 0x30000000 bytes, so an image limit of 0x10000000 decides; for base 0xF8000000 only
  // 0x08000000 are left and the address space decides. Base 0 without a limit gives 2^32, which
  // needs the 64-bit result, and a limit equal to the headers leaves 0 bytes.
  const Case cases[] = {
      {AwgDeviceType::DorvanSG, 0, 0x80000000, 393216},
      {AwgDeviceType::DorvanQC, 0, 0, 393216},
      {AwgDeviceType::VeskLI, 0xD0000000, 0x10000000, 0x10000000 - headers},
      {AwgDeviceType::VeskQA, 0xD0000000, 0, 0x30000000},
      {AwgDeviceType::VeskLI, 0xF8000000, 0x10000000, 0x08000000},
      {AwgDeviceType::Pralo, 0x80000000, 0x10000000, 0x10000000 - headers},
      {AwgDeviceType::Pralo, 0x80000000, 0x80000000, 0x80000000 - headers},
      {AwgDeviceType::DorvanQA, 0, 0x80000000, 0x80000000 - headers},
      {AwgDeviceType::DorvanQA, 0, 0, uint64_t{1} << 32},
      {AwgDeviceType::VeskLI, 0xD0000000, headers, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(maxWaveformBytes(getDeviceConstants(c.type), c.baseAddress, c.imageLimit), c.bytes)
        << static_cast<uint32_t>(c.type) << " at " << c.baseAddress;
  }
}

}  // namespace
}  // namespace vorlix::compiler
