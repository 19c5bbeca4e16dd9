// Scope packets: the data of a value frame of value type 35, a run of scope frames
// as the device sends them, and the decoding of their 12-, 16- and 24-bit samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorlix {

inline constexpr uint32_t kScopeHeaderBytes = 52;
inline constexpr uint32_t kScopeExtendedHeaderBytes = 76;

// Header bytes of a frame of the encoding; 0 for an unusable encoding (0, 4, 8 and above).
uint32_t scopeHeaderBytes(uint32_t encoding) noexcept;
// Encodings 3 and 7 decode into 32-bit samples, the others into 16-bit samples.
inline bool isWideScopeEncoding(uint32_t encoding) noexcept { return encoding == 3 || encoding == 7; }
// Samples that `sampleBytes` bytes of the encoding hold (whole groups only).
uint64_t scopeSamplesInBytes(uint64_t sampleBytes, uint32_t encoding) noexcept;

// The header of one scope frame.
struct ScopeFrameHeader {
  bool valid = false;  // a usable encoding
  uint32_t encoding = 0;
  uint32_t sequence = 0;     // the shot
  uint32_t rate = 0;         // sample spacing is 2^rate clock periods
  uint32_t totalFrames = 0;  // 0 or 1: single-frame mode
  uint32_t frameNumber = 0;
  uint16_t control = 0;
  uint16_t segment = 0;
  uint16_t missedTriggers = 0;
  uint64_t triggerTS = 0;
  uint32_t length = 0;  // requested samples per channel
  float gain0 = 0;
  float gain1 = 0;
  uint32_t preTrigger = 0;
  uint32_t dataSizeInDWords = 0;
  uint64_t lastTS = 0;
  // Encodings 5 to 7 only.
  uint64_t channel0Offset = 0;
  uint64_t channel1Offset = 0;
  uint16_t extensionValue = 0;
  uint16_t inputExtension = 0;

  bool singleFrameMode() const noexcept { return totalFrames <= 1; }
  // Channel enable mask; 0 counts as channel 0 alone.
  uint32_t enableMask() const noexcept { return (control & 3u) == 0 ? 1u : control & 3u; }
  uint32_t channelCount() const noexcept { return (control & 3u) == 3u ? 2u : 1u; }
  uint64_t dataSizeInSamples() const noexcept;
  // Input numbers of channel 0 or 1 and of the trigger.
  uint8_t channelInput(int channel) const noexcept;
  uint8_t triggerInput() const noexcept;
  uint8_t triggerEnable() const noexcept { return static_cast<uint8_t>((control >> 2) & 3u); }
  std::string toString() const;
};

// Reads the header at `frame`, which holds at least scopeHeaderBytes(encoding) bytes.
ScopeFrameHeader parseScopeFrameHeader(const uint8_t* frame, uint32_t encoding) noexcept;

struct ScopePacket {
  std::string_view path;
  uint32_t count = 0;  // scope frames
  uint32_t encoding = 0;
  double clock = 0;  // Hz
  uint32_t frameSize = 0;
  uint32_t headerBytes = 0;
  const uint8_t* frames = nullptr;

  const uint8_t* frame(uint32_t index) const noexcept { return frames + static_cast<size_t>(index) * frameSize; }
  uint32_t sampleBytes() const noexcept { return frameSize - headerBytes; }
};

enum class ScopePacketStatus {
  ok,
  truncated,      // the packet fields, or count frames of frame size, run past the block
  noFrames,       // a count of 0
  illegalLength,  // an unusable encoding
  tooShort,       // frame size below the header
  empty,          // frame size equal to the header
};

// Reads a whole value-frame block of value type 35 (value type, count, path, then
// the packet) without copying; nothing outside [block, block + size) is touched.
ScopePacketStatus parseScopePacket(const uint8_t* block, size_t size, ScopePacket& packet) noexcept;

// Decodes the samples of one frame into `out` (16-bit or 32-bit samples by the
// encoding; null: only counted). The first `skip` samples are dropped and `skip`
// is counted down; at most `room` samples are written. Returns the samples written.
uint64_t decodeScopeSamples(const uint8_t* bytes, uint64_t sampleBytes, uint32_t encoding, uint64_t& skip,
                            uint8_t* out, uint64_t room) noexcept;

}  // namespace vorlix
