// Waveform sizes, the raw sample encoders and the waveform index.
#include "compiler/builtins/waveform.h"

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <limits>
#include <sstream>

#include "compiler/builtins/raw_wave.h"
#include "compiler/builtins/signal.h"
#include "compiler/builtins/wavetable.h"
#include "compiler/frame/awg_compiler_config.h"
#include "compiler/frame/device_constants.h"

namespace vorlix::compiler {
namespace {

// The constants are built on first use and kept until the program ends, so the reference stays
// valid for every waveform and table made from it.
const DeviceConstants& pralo() {
  static const DeviceConstants constants = getDeviceConstants(AwgDeviceType::Pralo);
  return constants;
}

// The channel count is the number of marker bit entries, so that list must not be empty: the
// length is divided by it. Six samples with two entries make three frames. Both sizes are read
// before the vectors are moved away.
Waveform waveform(std::vector<double> samples, std::vector<uint8_t> markers, std::vector<uint8_t> markerBits) {
  Waveform result("w", 2, pralo());
  result.channels = static_cast<uint16_t>(markerBits.size());
  result.length = samples.size() / result.channels;
  result.samples = std::move(samples);
  result.markers = std::move(markers);
  result.marker_bits = std::move(markerBits);
  return result;
}

// The little-endian 16-bit words of an encoder.
std::vector<uint16_t> words(RawWave& raw) {
  std::vector<uint16_t> result;
  const uint8_t* bytes = raw.data();
  // The bound i + 1 leaves out a last odd byte instead of reading past the end. The low byte comes
  // first, so the bytes 0xFF 0x7F give 0x7FFF.
  for (size_t i = 0; i + 1 < raw.size(); i += 2) {
    result.push_back(static_cast<uint16_t>(bytes[i] | bytes[i + 1] << 8));
  }
  return result;
}

TEST(Waveform, SizeInBytes) {
  struct Case {
    uint16_t channels;
    uint64_t length;
    uint32_t bytes;
  };
  // Two bytes per sample: 112 × 2 channels × 2 = 448, while 48 frames need no rounding and give 48
  // × 3 × 2 = 288. The minimum does not apply to an empty waveform, which stays at 0 bytes. In the
  // last case the low 32 bits hold 16, which the minimum raises to 32 samples, or 64 bytes.
  const Case cases[] = {
      {2, 100, 448},  // 112 samples per channel
      {1, 10, 64},    // the minimum of 32
      {1, 0, 0},
      {3, 48, 288},
      {1, (uint64_t{1} << 32) + 16, 64},  // the low 32 bits
  };
  for (const Case& c : cases) {
    Waveform w("w", 2, pralo());
    w.channels = c.channels;
    w.length = c.length;
    w.minLength = 1000;  // the device's minimum counts, not the waveform's
    EXPECT_EQ(w.getSizeBytes(), c.bytes) << c.channels << " x " << c.length;
  }
}

TEST(Waveform, ChannelsAndDataFromAFile) {
  Waveform w("w", 0, pralo());
  w.samples.assign(6, 0.5);
  w.marker_bits = {2};
  w.setChannels(3);  // new channels repeat the last marker bits
  EXPECT_EQ(w.marker_bits, (std::vector<uint8_t>{2, 2, 2}));
  EXPECT_EQ(w.length, 2U);
  w.setChannels(2);
  EXPECT_EQ(w.marker_bits, (std::vector<uint8_t>{2, 2}));
  EXPECT_EQ(w.length, 3U);
  // With no last entry to repeat, a new channel gets marker bits 0.
  w.marker_bits.clear();
  w.setChannels(1);
  EXPECT_EQ(w.marker_bits, (std::vector<uint8_t>{0}));
  // Zero channels must give length 0 and not divide the six samples by zero.
  w.setChannels(0);
  EXPECT_EQ(w.length, 0U);

  w.isPlaceholder = true;
  // The channel count follows from the four marker bit entries, so eight samples make two frames.
  // Real data also ends the placeholder state.
  w.setData(std::vector<double>(8, 0.0), std::vector<uint8_t>(8, 1), {1, 0, 0, 0});
  EXPECT_FALSE(w.isPlaceholder);
  EXPECT_EQ(w.channels, 4U);
  EXPECT_EQ(w.length, 2U);
  w.setData({}, {}, {});
  EXPECT_EQ(w.channels, 0U);
  EXPECT_EQ(w.length, 0U);
}

TEST(RawWave, WordsOfEachLayout) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Two markers in the low bits, whatever the channels use.
  Waveform twoMarkers = waveform({1.0, -1.0, 2.5, 0.5, nan, -0.25}, {3, 0, 1, 2, 3, 0}, {3, 2});
  auto fiorel = twoMarkers.makeRawWave(SampleFormat::fiorel);
  // A sample takes the upper 14 bits: 1.0 is 8191 << 2 = 0x7FFC, and marker 3 makes it 0x7FFF. 2.5
  // is clipped to the same value, NaN becomes 0 and keeps its marker, and 0.5 gives 4095.5,
  // rounded to 4096, hence 0x4000 plus marker 2.
  EXPECT_EQ(words(*fiorel), (std::vector<uint16_t>{0x7FFF, 0x8004, 0x7FFD, 0x4002, 0x0003, 0xE000}));
  // Format 2 encodes like format 0.
  EXPECT_EQ(words(*twoMarkers.makeRawWave(SampleFormat::ondrel)), words(*fiorel));

  // Without markers the full 16 bits: 0.5 × 32767 = 16383.5 rounds away from zero.
  Waveform plain = waveform({0.5, -0.5, 1.0, -1.0}, {0, 0, 0, 0}, {0});
  EXPECT_EQ(words(*plain.makeRawWave(SampleFormat::brastow16)),
            (std::vector<uint16_t>{16384, static_cast<uint16_t>(-16384), 32767, static_cast<uint16_t>(-32767)}));
  // Marker bits [1, 0]: one marker bit for both channels.
  Waveform oneMarker = waveform({1.0, 0.5, -1.0, 0.0}, {1, 0, 1, 2}, {1, 0});
  // One marker bit leaves 15 for the sample: -1.0 is -16383 << 1 = 0x8002, plus marker 1. The last
  // marker, 2, lies outside the single bit and is dropped.
  EXPECT_EQ(words(*oneMarker.makeRawWave(SampleFormat::brastow16)),
            (std::vector<uint16_t>{0x7FFF, 0x4000, 0x8003, 0x0000}));
  // Bit 1 anywhere: two marker bits.
  Waveform highMarker = waveform({1.0, 0.0}, {3, 2}, {0, 2});
  EXPECT_EQ(words(*highMarker.makeRawWave(SampleFormat::brastow16)), (std::vector<uint16_t>{0x7FFF, 0x0002}));
}

TEST(RawWave, PlaceholdersAreZeroBytesInEveryFormat) {
  Waveform placeholder("p", 2, pralo());
  placeholder.isPlaceholder = true;
  placeholder.channels = 2;
  placeholder.length = 32;
  for (const SampleFormat format : {SampleFormat::fiorel, SampleFormat::brastow16, SampleFormat::ondrel}) {
    const auto raw = placeholder.makeRawWave(format);
    EXPECT_EQ(raw->size(), 128U);
    // 32 frames × 2 channels × 2 bytes, though the waveform holds no samples at all.
    const uint8_t* bytes = raw->data();
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 128), std::vector<uint8_t>(128, 0));
    EXPECT_EQ(raw->data(), bytes);  // made once
  }
}

class WaveformIndexTest : public ::testing::Test {
 protected:
  // Registers a silent one-channel waveform and sets its index directly, without reserving it in
  // the table's registry. The table learns of it as a used waveform only when index() is called.
  Wavetable::WaveformPtr add(const std::string& name, int32_t index, uint64_t length = 32) {
    auto waveform = table.addGeneratedNamed(name, Signal(std::vector<double>(length, 0.0), 1), "rect", {});
    waveform->used = true;
    waveform->index = index;
    used.push_back(waveform);
    return waveform;
  }

  std::string index() {
    table.setUsedWaveforms(used);
    return table.getJsonIndex(SampleFormat::brastow16);
  }

  Wavetable table{pralo(), 0, 0, ""};
  std::vector<Wavetable::WaveformPtr> used;
};

TEST_F(WaveformIndexTest, NothingToListIsAnEmptyText) {
  EXPECT_EQ(index(), "{\"waveforms\":\"\"}\n");
  add("empty", 0, 0);  // used but without length
  // This one has a length and an index and is in the list passed to the table, so only the cleared
  // flag keeps it out of the text.
  add("unused", 1)->used = false;
  EXPECT_EQ(index(), "{\"waveforms\":\"\"}\n");
}

TEST_F(WaveformIndexTest, EntriesInIndexOrderWithEveryValueAText) {
  // Added before "one", so the expected order can only come from the index.
  const auto three = add("three", 3);
  add("one", 1, 64);
  three->file = std::make_shared<Waveform::File>();
  three->file->path = "waves/three.csv";
  three->function = "gauss(32, 1.0)";
  three->channels = 2;
  three->length = 16;
  // The text shows the number of marker bits the whole waveform needs, repeated for each channel:
  // {1, 0} needs one bit and gives 1;1.
  three->marker_bits = {1, 0};
  // Written as an unsigned 32-bit number, so -1 reads 4294967295.
  three->play_config = -1;
  EXPECT_EQ(index(),
            "{\"waveforms\":["
            "{\"name\":\"one\",\"filename\":\"\",\"function\":\"\",\"channels\":\"1\",\"marker_bits\":\"0\","
            "\"length\":\"64\",\"timestamp\":\"0000000000000000\",\"play_config\":\"0\"},"
            "{\"name\":\"three\",\"filename\":\"waves\\/three.csv\",\"function\":\"gauss(32, 1.0)\","
            "\"channels\":\"2\",\"marker_bits\":\"1;1\",\"length\":\"16\",\"timestamp\":\"0000000000000000\","
            "\"play_config\":\"4294967295\"}]}\n");
  // A JSON reader gets the path back.
  std::istringstream text(index());
  boost::property_tree::ptree root;
  boost::property_tree::read_json(text, root);
  EXPECT_EQ(root.get_child("waveforms").back().second.get<std::string>("filename"), "waves/three.csv");
}

TEST_F(WaveformIndexTest, WaveformsWithoutChannelsHaveNoMarkerBits) {
  Waveform none("n", 2, pralo());
  EXPECT_EQ(none.toIndexEntry().get<std::string>("marker_bits"), "");
  none.channels = 3;
  // One channel with marker bits 3 needs two bits, so all three channels report 2.
  none.marker_bits = {0, 3, 0};
  EXPECT_EQ(none.toIndexEntry().get<std::string>("marker_bits"), "2;2;2");
}

}  // namespace
}  // namespace vorlix::compiler
