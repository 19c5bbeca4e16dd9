/*
 * Builds the value-frame payloads of one simulated scope shot. buildScopeShot works out the shot's
 * geometry and trigger time from the options, then fills packet after packet: a packet head, and
 * for each frame a fixed header and packed samples. The sample values come from a formula over
 * shot sequence and sample index, so a receiver's result can be checked without storing the data.
 * Nothing is kept between calls; the caller supplies the sequence, the last timestamp and the
 * first frame number.
 */
#include "simserver/scope_stream.h"

#include <algorithm>
#include <cstring>

#include "connection/binmsg/binmsg_payload.h"

namespace vorlix::simserver {

namespace {

// Copies the value in host byte order. memcpy is needed because the path in front of the frames
// has any length, so `at` need not be aligned for T; `out` must already be large enough.
template <class T>
void put(std::vector<uint8_t>& out, size_t at, T value) {
  std::memcpy(out.data() + at, &value, sizeof(T));
}

// Two channels only when both enable bits are set. Control 0 still gives 1, which keeps the
// divisions by the channel count defined.
uint32_t channels(const ScopeStreamOptions& o) { return (o.control & 3u) == 3u ? 2u : 1u; }

// Packs samples [first, first + n) of a frame's data.
void encodeSamples(std::vector<uint8_t>& out, size_t at, const ScopeStreamOptions& o, uint32_t sequence,
                   uint64_t first, uint64_t n) {
  switch (o.encoding) {
    case 1:
    case 5:
      // Two 12-bit samples share three bytes: 0xABC and 0x123 become BC 3A 12. An odd last sample
      // would be paired with 0.
      for (uint64_t i = 0; i + 1 < n + 1; i += 2, at += 3) {
        const uint32_t a = scopeRawSample(sequence, first + i, o.encoding);
        const uint32_t b = i + 1 < n ? scopeRawSample(sequence, first + i + 1, o.encoding) : 0;
        out[at] = static_cast<uint8_t>(a & 0xFF);
        out[at + 1] = static_cast<uint8_t>((a >> 8) & 0x0F) | static_cast<uint8_t>((b & 0x0F) << 4);
        out[at + 2] = static_cast<uint8_t>(b >> 4);
      }
      break;
    case 2:
    case 6:
      for (uint64_t i = 0; i < n; ++i, at += 2) put<uint16_t>(out, at, static_cast<uint16_t>(scopeRawSample(sequence, first + i, o.encoding)));
      break;
    default:
      for (uint64_t i = 0; i < n; ++i, at += 3) {
        const uint32_t v = scopeRawSample(sequence, first + i, o.encoding);
        out[at] = static_cast<uint8_t>(v);
        out[at + 1] = static_cast<uint8_t>(v >> 8);
        out[at + 2] = static_cast<uint8_t>(v >> 16);
      }
      break;
  }
}

}  // namespace

uint32_t scopeStreamHeaderBytes(uint16_t encoding) { return encoding >= 5 ? 76 : 52; }

uint64_t scopeStreamSamplesPerFrame(const ScopeStreamOptions& o) {
  const uint64_t bytes = uint64_t{o.dwordsPerFrame} * 4;
  switch (o.encoding) {
    case 1:
    case 5:
      // Divides before multiplying so that only whole three-byte pairs count: 100 data words are
      // 400 bytes, 133 pairs, 266 samples, and the last byte stays zero.
      return bytes / 3 * 2;
    case 2:
    case 6:
      return bytes / 2;
    default:
      return bytes / 3;
  }
}

uint32_t scopeRawSample(uint32_t sequence, uint64_t index, uint16_t encoding) {
  const uint32_t mask = encoding == 1 || encoding == 5 ? 0xFFFu : encoding == 2 || encoding == 6 ? 0xFFFFu : 0xFFFFFFu;
  // Shot 1 starts 106, 143, 180. The mask wraps the ramp at the sample width: index 200 of shot 1
  // gives 7506, which is 3410 in 12 bits.
  return static_cast<uint32_t>((index * 37 + uint64_t{sequence} * 101 + 5) & mask);
}

std::vector<std::vector<uint8_t>> buildScopeShot(const std::string& path, const ScopeStreamOptions& o,
                                                 uint32_t sequence, uint64_t lastTimestamp, uint32_t firstFrame) {
  const uint32_t headerBytes = scopeStreamHeaderBytes(o.encoding);
  const uint32_t frameSize = headerBytes + o.dwordsPerFrame * 4;
  const uint64_t perFrame = scopeStreamSamplesPerFrame(o);
  const uint32_t ch = channels(o);
  const bool single = o.totalFrames <= 1;
  const uint32_t framesInShot = single ? o.framesPerPacket : o.totalFrames;
  // Samples per channel in the whole shot: by default 192 samples a frame times 8 frames on one
  // channel, 1536.
  const uint64_t returned = perFrame * std::max<uint32_t>(o.totalFrames, 1) / ch;
  const uint32_t length = single ? static_cast<uint32_t>(perFrame / ch) : (o.length ? o.length : static_cast<uint32_t>(returned));
  const uint32_t preTrigger = single ? static_cast<uint32_t>(perFrame / ch) : o.preTrigger;

  auto frameHeader = [&](std::vector<uint8_t>& out, size_t at, uint32_t number, uint64_t lastTS, uint64_t triggerTS) {
    put<uint32_t>(out, at, (sequence & 0xFFFFFFu) | uint32_t{o.rate} << 24);
    put<uint32_t>(out, at + 4, (o.totalFrames & 0xFFFFFFu) | uint32_t(o.control & 0xFFu) << 24);
    put<uint32_t>(out, at + 8, (number & 0xFFFFFFu) | uint32_t(o.control >> 8) << 24);
    put<uint16_t>(out, at + 12, o.segment);
    put<uint16_t>(out, at + 14, 0);
    put<uint32_t>(out, at + 16, static_cast<uint32_t>(triggerTS));
    put<uint32_t>(out, at + 20, length);
    put<float>(out, at + 24, o.gain0);
    put<float>(out, at + 28, o.gain1);
    put<uint32_t>(out, at + 32, preTrigger);
    put<uint32_t>(out, at + 36, o.dwordsPerFrame);
    put<uint32_t>(out, at + 40, static_cast<uint32_t>(triggerTS >> 32));
    put<uint64_t>(out, at + 44, lastTS);
    if (headerBytes == 76) {
      put<uint64_t>(out, at + 52, o.channel0Offset);
      put<uint64_t>(out, at + 60, o.channel1Offset);
      put<uint16_t>(out, at + 68, o.extensionValue);
      put<uint16_t>(out, at + 70, o.inputExtension);
    }
  };

  const uint64_t spacing = uint64_t{1} << o.rate;
  // Samples from the trigger to the last one, 1535 for the default shot. A positive triggerShift
  // shortens this distance and so moves the trigger later; the clamp below keeps it from passing
  // the last sample.
  const int64_t toEnd = static_cast<int64_t>(returned) - static_cast<int64_t>(preTrigger) - 1 - o.triggerShift;
  const uint64_t shotTrigger = lastTimestamp - static_cast<uint64_t>(std::max<int64_t>(toEnd, 0)) * spacing;

  std::vector<std::vector<uint8_t>> packets;
  const uint32_t perPacket = std::max<uint32_t>(o.framesPerPacket, 1);
  for (uint32_t start = 0, index = 0; start < framesInShot; start += perPacket, ++index) {
    const uint32_t count = std::min(perPacket, framesInShot - start);
    // Skipping still advances `start` and `index`, so the frames after a lost packet keep their
    // numbers and the receiver sees a gap.
    if (std::find(o.lostPackets.begin(), o.lostPackets.end(), index) != o.lostPackets.end()) continue;
    std::vector<uint8_t> payload;
    appendU16(payload, 35);
    appendU32(payload, count);
    appendString(payload, path);
    if (o.olderForm) {
      appendU16(payload, static_cast<uint16_t>(frameSize));
    } else {
      appendU16(payload, o.encoding);
      appendDouble(payload, o.clock);
      appendU16(payload, static_cast<uint16_t>(frameSize));
    }
    size_t at = payload.size();
    // Makes the room that put() and encodeSamples() write into. The zero fill also covers header
    // bytes that are not set and data bytes left over behind the last whole sample.
    payload.resize(at + size_t{count} * frameSize, 0);
    for (uint32_t k = 0; k < count; ++k, at += frameSize) {
      const uint32_t frameIndex = start + k;
      const uint32_t number = single ? (firstFrame + frameIndex) & 0xFFFFFFu : frameIndex;
      uint64_t lastTS = lastTimestamp;
      uint64_t triggerTS = shotTrigger;
      if (single) {
        // Each single frame ends one frame length before the next. With two frames of 192 samples
        // and rate 0, the first ends 192 ticks before lastTimestamp.
        lastTS = lastTimestamp - uint64_t{framesInShot - 1 - frameIndex} * (perFrame / ch) * spacing;
        triggerTS = lastTS;
      }
      frameHeader(payload, at, number, lastTS, triggerTS);
      // Counting samples from the frame number lets the ramp run on across frame and packet
      // borders.
      encodeSamples(payload, at + headerBytes, o, sequence, uint64_t{number} * perFrame, perFrame);
    }
    packets.push_back(std::move(payload));
  }
  return packets;
}

}  // namespace vorlix::simserver
