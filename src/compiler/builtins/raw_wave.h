// The raw sample encoders: the bytes of one waveform as the device's wave memory
// holds them. Every sample value becomes one little-endian 16-bit word, in the
// order of the waveform's samples (channels interleaved); the word carries the
// sample clamped to [-1, 1] and up to two marker bits (see sample_conversion.h).
// An encoder owns its bytes; data() stays valid while it lives. Made by
// Waveform::makeRawWave; used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorlix::compiler {

struct Waveform;

class RawWave {
 public:
  virtual ~RawWave() = default;
  virtual size_t size() const = 0;  // bytes
  virtual const uint8_t* data() = 0;
};

// An encoder whose bytes are made when it is constructed.
class RawWaveBytes : public RawWave {
 public:
  size_t size() const override { return bytes_.size(); }
  const uint8_t* data() override { return bytes_.data(); }

 protected:
  std::vector<uint8_t> bytes_;
};

// Every sample with its two marker bits (14-bit sample, markers in bits 1 and 0).
class RawWaveFiorel final : public RawWaveBytes {
 public:
  explicit RawWaveFiorel(const Waveform& waveform);
};

// Every sample in the one layout the whole waveform needs: the full 16 bits when
// no channel uses a marker bit, one marker bit when only bit 0 is used, else two.
class RawWaveBrastow16 final : public RawWaveBytes {
 public:
  explicit RawWaveBrastow16(const Waveform& waveform);
};

// Zero bytes for a waveform without sample data; the buffer is made by the first
// call of data().
class RawWavePlaceHolder final : public RawWave {
 public:
  explicit RawWavePlaceHolder(size_t size) : size_(size) {}
  size_t size() const override { return size_; }
  const uint8_t* data() override;

 private:
  size_t size_;
  std::vector<uint8_t> bytes_;
};

}  // namespace vorlix::compiler
