// A vector value (waveform, spectrum, block of samples) and its reassembly from
// the blocks of a vector transfer.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "nodedata/qz_vector_data.h"

namespace vorlix {

struct SemVer {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;

  // "major.minor.patch".
  std::string toString() const;
};

// Reassembly state of a transfer in progress; belongs to one vector object and
// is never copied with it.
struct VectorTransferState {
  bool complete = false;
  bool valid = false;
  uint32_t elementType = 0;
  uint32_t blockCount = 0;
  uint64_t receivedElements = 0;
  uint64_t totalElements = 0;
  uint32_t sequenceNumber = 0;
  uint64_t timestamp = 0;
  uint8_t extraHeaderInfoTop = 0;
  SemVer version;
  uint32_t extraHeaderBytes = 0;
  uint64_t extraHeaderRemaining = 0;
  std::vector<uint8_t> payload;
  std::vector<uint8_t> header;
};

class CoreVectorData {
 public:
  using Bytes = std::vector<uint8_t>;
  static constexpr uint8_t kFlagTransferFailed = 0x2;
  // Largest transfer accepted, in bytes (extra header included). The size of a
  // transfer is a 64-bit element count chosen by the sender; the buffers grow
  // with the blocks that really arrive, and this bound refuses a claim beyond
  // what a device sends (wave memories, scope and result-logger records are far
  // smaller) at the transfer's first block.
  static constexpr uint64_t kMaxTransferBytes = uint64_t{1} << 30;

  // Element type uint8, no bytes, empty transfer state.
  CoreVectorData();
  // The bytes as uint8 elements.
  explicit CoreVectorData(const std::vector<uint8_t>& bytes);
  // The values as double elements.
  explicit CoreVectorData(const std::vector<double>& values);
  // The bytes as elements of `elementType`.
  CoreVectorData(uint32_t elementType, Bytes bytes);
  // Shares the byte buffers; starts with an empty transfer state and does not
  // parse the extra header.
  CoreVectorData(const CoreVectorData& other);
  // Shares the byte buffers and keeps this object's transfer state; parses the
  // raw extra header when it is not empty (QZVersionException for a major
  // version other than 0).
  CoreVectorData& operator=(const CoreVectorData& other);
  virtual ~CoreVectorData();

  // Decodes the raw extra header into the fields of a derived type.
  virtual void parseExtraHeader();

  // The copy assignment; true.
  bool assign(const CoreVectorData& other);
  // Exchanges timestamp, flags, element type, extra-header top byte and version
  // and the transfer state with `other`; the byte buffers stay where they are.
  void swapTransferState(CoreVectorData& other) noexcept;
  void resetTransferState();

  uint64_t timestamp() const noexcept { return timestamp_; }
  void setTimestamp(uint64_t timestamp) noexcept { timestamp_ = timestamp; }
  uint8_t flags() const noexcept { return flags_; }
  uint32_t elementType() const noexcept { return elementType_; }
  // Never null; shared by copies.
  const std::shared_ptr<Bytes>& data() const noexcept { return data_; }
  const std::shared_ptr<Bytes>& extraHeader() const noexcept { return extraHeader_; }
  const SemVer& extraHeaderVersion() const noexcept { return extraHeaderVersion_; }
  // (major << 5 | minor) modulo 256.
  uint8_t packedExtraHeaderVersion() const noexcept;
  uint8_t extraHeaderInfoTop() const noexcept { return extraHeaderInfoTop_; }
  const VectorTransferState& transferState() const noexcept { return transfer_; }

  // Not a failed transfer and a timestamp other than 0.
  bool isValid() const noexcept { return (flags_ & kFlagTransferFailed) == 0 && timestamp_ != 0; }
  // Payload bytes / element size; 0 for an unknown element type.
  uint64_t elementCount() const noexcept;

  // Points `data` to a new buffer holding the values as (real, imaginary) pairs
  // and makes the element type complex_double; vectors sharing the old buffer
  // keep it.
  void setComplexData(const std::vector<std::complex<double>>& values);
  // The payload read as complex doubles (payload bytes / 16 of them), whatever
  // the element type.
  std::span<const std::complex<double>> asComplexSpan() const noexcept;
  // The payload as one signed 32-bit value per element of `elementType`
  // (zero-extended unsigned, low 32 bits of uint64, floats truncated toward zero,
  // text bytes as signed); empty for the complex and unknown types.
  std::vector<int32_t> toElementVector(uint32_t elementType) const;

  // Takes one block of a transfer; `bytes` holds its blockElements × element size
  // bytes. True when a vector (good or failed) has just been handed over into
  // this object.
  bool appendBlock(const QZVectorData& block, const uint8_t* bytes);

 protected:
  // Replaces the payload by a new buffer of doubles (element type double).
  void setDoubleData(std::vector<double> values);

 private:
  bool checkBlock(const QZVectorData& block) const;
  void startTransfer(const QZVectorData& block);

  uint64_t timestamp_ = 0;
  uint8_t flags_ = 0;
  uint32_t elementType_ = 0;
  std::shared_ptr<Bytes> data_;
  std::shared_ptr<Bytes> extraHeader_;
  uint8_t extraHeaderInfoTop_ = 0;
  SemVer extraHeaderVersion_;
  VectorTransferState transfer_;
};

}  // namespace vorlix
