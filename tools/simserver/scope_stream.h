// Scope shots as the simulated device streams them: scope frames of every encoding
// packed into value frames of value type 35, in the current or the older packet form.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vorlix::simserver {

struct ScopeStreamOptions {
  // 1, 2, 3 (12-, 16-, 24-bit) or 5, 6, 7 (the same with the extended header).
  uint16_t encoding = 2;
  // Packets carry only the frame size (encodings 1 and 2; the frame size must tell
  // the encoding: 12-bit frames hold a multiple of 16 data words, 16-bit frames not).
  bool olderForm = false;
  double clock = 1.8e9;  // Hz, sent in the current form
  // Frames of one shot; 1 streams single frames with a running frame counter.
  uint32_t totalFrames = 8;
  uint32_t dwordsPerFrame = 96;
  uint32_t framesPerPacket = 2;
  // Bits 0-1 channel enable, 2-3 trigger enable, 4-7, 8-11, 12-15 channel 0, channel 1
  // and trigger input.
  uint16_t control = 1;
  uint16_t inputExtension = 0;
  uint16_t extensionValue = 0;
  uint64_t channel0Offset = 0;
  uint64_t channel1Offset = 0;
  uint8_t rate = 0;
  float gain0 = 1.0f;
  float gain1 = 1.0f;
  uint16_t segment = 0;
  // Requested samples per channel; 0: every sample the shot returns.
  uint32_t length = 0;
  uint32_t preTrigger = 0;
  // Moves the trigger this many samples later than where the shot's window puts it.
  int64_t triggerShift = 0;
  // Packet indices of each shot that are never sent.
  std::vector<uint32_t> lostPackets;
  uint32_t shots = 1;  // shots per subscription (0: without end)
  std::chrono::milliseconds interval{5};
  uint32_t firstSequence = 1;
  uint32_t firstFrameNumber = 0;  // single-frame streams

  // Whole scope records (value type 36) instead of frames (features/scope_records.cpp):
  bool records = false;
  uint32_t recordLength = 1000;   // samples per channel and segment
  uint32_t recordSegments = 1;
  uint32_t recordBlocks = 1;      // blocks per segment; blockmarker 1 on the last
  uint8_t recordFormat = 0;       // sampleformat 0 to 2, or 4 to 6 (interleaved)
  uint8_t recordChannels = 1;     // channel enable mask, bits 0 to 3
  // Channel c is a sine of (c + 1) / 8 full scale with this period in samples;
  // 0: channel c sample k is 8000 c + k mod 8000.
  uint32_t sinePeriod = 0;
  // 0 none; 1 a middle block left out; 2 a middle block of another
  // sequencenumber; 3 a middle block claiming one sample more than it holds; 4 a
  // middle block claiming (and holding) all four channels.
  uint32_t recordFault = 0;
};

// Header bytes of one frame of the encoding.
uint32_t scopeStreamHeaderBytes(uint16_t encoding);
// Samples in one frame.
uint64_t scopeStreamSamplesPerFrame(const ScopeStreamOptions& options);
// The raw value of sample `index` (channels interleaved) of shot `sequence`, in the
// encoding's width (12, 16 or 24 bits).
uint32_t scopeRawSample(uint32_t sequence, uint64_t index, uint16_t encoding);

// The value-frame payloads of one shot whose last sample has `lastTimestamp`. For a
// single-frame stream, one packet of framesPerPacket frames numbered from
// `firstFrame`, each frame a shot of its own ending framesPerPacket-1-k samples
// periods before `lastTimestamp`. Lost packets are left out.
std::vector<std::vector<uint8_t>> buildScopeShot(const std::string& path, const ScopeStreamOptions& options,
                                                 uint32_t sequence, uint64_t lastTimestamp, uint32_t firstFrame = 0);

}  // namespace vorlix::simserver
