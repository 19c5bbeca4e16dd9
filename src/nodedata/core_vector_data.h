// A vector value (waveform, spectrum, block of samples) and its reassembly from
// the blocks of a vector transfer.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "nodedata/qz_vector_data.h"

namespace vorlix {

struct SemVer {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t patch = 0;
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

  CoreVectorData();
  // Shares the byte buffers; starts with an empty transfer state.
  CoreVectorData(const CoreVectorData& other);
  // Shares the byte buffers and keeps this object's transfer state; parses the
  // raw extra header when it is not empty.
  CoreVectorData& operator=(const CoreVectorData& other);
  virtual ~CoreVectorData();

  // Decodes the raw extra header into the fields of a derived type.
  virtual void parseExtraHeader();

  uint64_t timestamp() const noexcept { return timestamp_; }
  void setTimestamp(uint64_t timestamp) noexcept { timestamp_ = timestamp; }
  uint8_t flags() const noexcept { return flags_; }
  uint32_t elementType() const noexcept { return elementType_; }
  const std::shared_ptr<Bytes>& data() const noexcept { return data_; }
  const std::shared_ptr<Bytes>& extraHeader() const noexcept { return extraHeader_; }
  const SemVer& extraHeaderVersion() const noexcept { return extraHeaderVersion_; }
  uint8_t extraHeaderInfoTop() const noexcept { return extraHeaderInfoTop_; }
  const VectorTransferState& transferState() const noexcept { return transfer_; }

  // Not a failed transfer and a timestamp other than 0.
  bool isValid() const noexcept { return (flags_ & kFlagTransferFailed) == 0 && timestamp_ != 0; }
  // Payload bytes / element size; 0 for an unknown element type.
  uint64_t elementCount() const noexcept;

  // Takes one block of a transfer; `bytes` holds its blockElements × element size
  // bytes. True when a vector (good or failed) has just been handed over into
  // this object.
  bool appendBlock(const QZVectorData& block, const uint8_t* bytes);

 private:
  bool checkBlock(const QZVectorData& block) const;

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
