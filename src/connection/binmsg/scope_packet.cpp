/*
 * Parses the scope packets of the data server and unpacks their samples. parseScopePacket splits a
 * received block into path, encoding, clock and frames, and checks that the frames lie inside the
 * block and can hold their header. Only after that may parseScopeFrameHeader read a frame, because
 * it does no length checks of its own. decodeScopeSamples then writes the packed 12-, 16- or
 * 24-bit samples left-aligned into 16- or 32-bit words. No state is kept between calls, apart from
 * the skip count that the caller passes in.
 */
#include "connection/binmsg/scope_packet.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace vorlix {

namespace {

// Fields follow a path of any length and may be unaligned, so they are copied and not read through
// a cast pointer. The bytes are taken in host order.
template <class T>
T load(const uint8_t* at) noexcept {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

template <class T>
void store(uint8_t* at, T value) noexcept {
  std::memcpy(at, &value, sizeof(T));
}

uint8_t inputNumber(uint32_t nibble, uint32_t extension) noexcept {
  if (extension == 0) return static_cast<uint8_t>(nibble);
  // With an extension, bit 3 of the nibble moves to bit 4 and the extension's low three bits go to
  // bits 5 to 7. Nibble 0xB with extension 2 gives 3 + 16 + 64 = 83.
  return static_cast<uint8_t>((nibble & 7u) | (nibble & 8u) << 1 | (extension & 7u) << 5);
}

}  // namespace

uint32_t scopeHeaderBytes(uint32_t encoding) noexcept {
  switch (encoding) {
    case 1:
    case 2:
    case 3:
      return kScopeHeaderBytes;
    case 5:
    case 6:
    case 7:
      return kScopeExtendedHeaderBytes;
    default:
      // Zero marks an unknown encoding; both parsers below rely on it to reject the data.
      return 0;
  }
}

uint64_t scopeSamplesInBytes(uint64_t sampleBytes, uint32_t encoding) noexcept {
  switch (encoding) {
    case 1:
    case 5:
      // Dividing first counts only complete three-byte groups: 384 bytes give 256 samples, and so
      // do 385.
      return sampleBytes / 3 * 2;
    case 2:
    case 6:
      return sampleBytes / 2;
    case 3:
    case 7:
      return sampleBytes / 3;
    default:
      return 0;
  }
}

uint64_t ScopeFrameHeader::dataSizeInSamples() const noexcept {
  // Widened before multiplying, since a 32-bit count of 0x20000000 dwords times 8 would wrap to 0.
  const uint64_t dwords = dataSizeInDWords;
  switch (encoding) {
    case 1:
    case 5:
      return dwords * 8 / 3;
    case 2:
    case 6:
      return dwords * 2;
    case 3:
    case 7:
      return dwords * 4 / 3;
    default:
      return 0;
  }
}

uint8_t ScopeFrameHeader::channelInput(int channel) const noexcept {
  // Control holds the input of channel 0 in bits 4 to 7 and that of the other channel in bits 8 to
  // 11. Control 0x5035 gives input 3 for channel 0.
  const uint32_t shift = channel == 0 ? 4 : 8;
  const uint32_t extensionShift = channel == 0 ? 0 : 4;
  return inputNumber((control >> shift) & 0xFu, (inputExtension >> extensionShift) & 0xFu);
}

uint8_t ScopeFrameHeader::triggerInput() const noexcept {
  return inputNumber((control >> 12) & 0xFu, (inputExtension >> 8) & 0xFu);
}

std::string ScopeFrameHeader::toString() const {
  std::ostringstream text;
  text << "{sequence " << sequence << ", frame " << frameNumber << " of " << totalFrames << ", encoding " << encoding
       << ", rate " << rate << ", control 0x" << std::hex << control << std::dec << ", length " << length
       << ", preTrigger " << preTrigger << ", dwords " << dataSizeInDWords << ", triggerTS " << triggerTS
       << ", lastTS " << lastTS << "}";
  return text.str();
}

ScopeFrameHeader parseScopeFrameHeader(const uint8_t* frame, uint32_t encoding) noexcept {
  ScopeFrameHeader h;
  h.encoding = encoding;
  h.valid = scopeHeaderBytes(encoding) != 0;
  // Returns before touching `frame`, so an unknown encoding reads no bytes at all.
  if (!h.valid) return h;
  const uint32_t word0 = load<uint32_t>(frame);
  const uint32_t word1 = load<uint32_t>(frame + 4);
  const uint32_t word2 = load<uint32_t>(frame + 8);
  h.sequence = word0 & 0xFFFFFFu;
  h.rate = word0 >> 24;
  h.totalFrames = word1 & 0xFFFFFFu;
  h.frameNumber = word2 & 0xFFFFFFu;
  // The 16 control bits are split over the top bytes of two words whose lower 24 bits are
  // counters. Top bytes 0x35 and 0x50 make 0x5035.
  h.control = static_cast<uint16_t>((word1 >> 24) | (word2 >> 24) << 8);
  h.segment = load<uint16_t>(frame + 12);
  h.missedTriggers = load<uint16_t>(frame + 14);
  h.triggerTS = uint64_t{load<uint32_t>(frame + 16)} | uint64_t{load<uint32_t>(frame + 40)} << 32;
  h.length = load<uint32_t>(frame + 20);
  h.gain0 = load<float>(frame + 24);
  h.gain1 = load<float>(frame + 28);
  h.preTrigger = load<uint32_t>(frame + 32);
  h.dataSizeInDWords = load<uint32_t>(frame + 36);
  h.lastTS = load<uint64_t>(frame + 44);
  if (encoding >= 5) {
    h.channel0Offset = load<uint64_t>(frame + 52);
    h.channel1Offset = load<uint64_t>(frame + 60);
    h.extensionValue = load<uint16_t>(frame + 68);
    h.inputExtension = load<uint16_t>(frame + 70);
  }
  return h;
}

ScopePacketStatus parseScopePacket(const uint8_t* block, size_t size, ScopePacket& packet) noexcept {
  // Clears results of an earlier parse. After a failure, the fields read up to that point stay
  // set.
  packet = ScopePacket();
  // Value header: u16 value type, u32 count, u16 path length and the path.
  if (block == nullptr || size < 8) return ScopePacketStatus::truncated;
  packet.count = load<uint32_t>(block + 2);
  const uint16_t pathLength = load<uint16_t>(block + 6);
  size_t at = 8;
  if (size - at < pathLength) return ScopePacketStatus::truncated;
  // The path, like `frames` below, points into the block, so the packet may be used only while the
  // block exists.
  packet.path = std::string_view(reinterpret_cast<const char*>(block + at), pathLength);
  at += pathLength;

  if (size - at < 2) return ScopePacketStatus::truncated;
  const uint16_t first = load<uint16_t>(block + at);
  at += 2;
  if (first < 8) {
    // Current form: encoding, clock, frame size.
    if (size - at < 10) return ScopePacketStatus::truncated;
    packet.encoding = first;
    packet.clock = load<double>(block + at);
    packet.frameSize = load<uint16_t>(block + at + 8);
    at += 10;
  } else {
    // Older form: the frame size tells the encoding.
    packet.frameSize = first;
    // Size 244 leaves 192 bytes, a multiple of 64, so encoding 1. Size 452 leaves 400, which is
    // not, but divides by 4, so encoding 2. The signed type keeps sizes below 52 from wrapping.
    if ((static_cast<int64_t>(first) - 52) % 64 == 0) {
      packet.encoding = 1;
      packet.clock = 1.8e9;
    } else if (first % 4 == 0) {
      packet.encoding = 2;
      packet.clock = 60e6;
    } else {
      packet.encoding = 0;
    }
  }
  packet.frames = block + at;
  // The frames must lie inside the block before anything holds or decodes them.
  if (static_cast<uint64_t>(packet.count) * packet.frameSize > size - at) return ScopePacketStatus::truncated;
  if (packet.count == 0) return ScopePacketStatus::noFrames;
  packet.headerBytes = scopeHeaderBytes(packet.encoding);
  if (packet.headerBytes == 0) return ScopePacketStatus::illegalLength;
  if (packet.frameSize < packet.headerBytes) return ScopePacketStatus::tooShort;
  if (packet.frameSize == packet.headerBytes) return ScopePacketStatus::empty;
  return ScopePacketStatus::ok;
}

uint64_t decodeScopeSamples(const uint8_t* bytes, uint64_t sampleBytes, uint32_t encoding, uint64_t& skip,
                            uint8_t* out, uint64_t room) noexcept {
  const uint64_t total = scopeSamplesInBytes(sampleBytes, encoding);
  // Skipping can span several calls: with skip 300 and 256 samples here, all are dropped and 44
  // remain for the next call.
  const uint64_t dropped = std::min(skip, total);
  skip -= dropped;
  const uint64_t n = std::min(total - dropped, room);
  // Without an output buffer the call only counts, but the skip has already been used up.
  if (out == nullptr || n == 0) return n;
  const uint64_t begin = dropped;
  const uint64_t end = begin + n;
  switch (encoding) {
    case 2:
    case 6:
      std::memcpy(out, bytes + begin * 2, n * 2);
      break;
    case 3:
    case 7: {
      const uint8_t* in = bytes + begin * 3;
      for (uint64_t i = 0; i < n; ++i, in += 3) {
        const uint32_t sample = (uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16) << 8;
        store(out + i * 4, sample);
      }
      break;
    }
    case 1:
    case 5: {
      // Three bytes b0 b1 b2 carry two samples.
      uint64_t i = begin;
      uint8_t* to = out;
      // An odd start falls on the second sample of a group, made of the high nibble of b1 and all
      // of b2. Writing it alone leaves the loop below with whole groups.
      if (i % 2 == 1 && i < end) {
        const uint8_t* g = bytes + i / 2 * 3;
        store(to, static_cast<uint16_t>(g[2] << 8 | (g[1] & 0xF0)));
        to += 2;
        ++i;
      }
      const uint8_t* g = bytes + i / 2 * 3;
      for (; i + 1 < end; i += 2, g += 3, to += 4) {
        store(to, static_cast<uint16_t>((g[0] | (g[1] & 0x0F) << 8) << 4));
        store(to + 2, static_cast<uint16_t>(g[2] << 8 | (g[1] & 0xF0)));
      }
      // An odd end takes only the first sample of the last group. Bytes BC FA DE would give 0xABC0
      // here and 0xDEF0 for the second.
      if (i < end) store(to, static_cast<uint16_t>((g[0] | (g[1] & 0x0F) << 8) << 4));
      break;
    }
    default:
      return 0;
  }
  return n;
}

}  // namespace vorlix
