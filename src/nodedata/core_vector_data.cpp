#include "nodedata/core_vector_data.h"

#include <algorithm>

#include "foundation/logger.h"
#include "foundation/vector_element_type.h"

namespace vorlix {
namespace {

// Storage reserved at the first block of a transfer is limited to what one event
// can carry; longer transfers grow as their blocks arrive.
constexpr uint64_t kMaxReserveBytes = 0x400000;

}  // namespace

CoreVectorData::CoreVectorData()
    : data_(std::make_shared<Bytes>()), extraHeader_(std::make_shared<Bytes>()) {}

CoreVectorData::CoreVectorData(const CoreVectorData& other)
    : timestamp_(other.timestamp_),
      flags_(other.flags_),
      elementType_(other.elementType_),
      data_(other.data_),
      extraHeader_(other.extraHeader_),
      extraHeaderInfoTop_(other.extraHeaderInfoTop_),
      extraHeaderVersion_(other.extraHeaderVersion_) {}

CoreVectorData& CoreVectorData::operator=(const CoreVectorData& other) {
  if (this == &other) return *this;
  timestamp_ = other.timestamp_;
  flags_ = other.flags_;
  elementType_ = other.elementType_;
  data_ = other.data_;
  extraHeader_ = other.extraHeader_;
  extraHeaderInfoTop_ = other.extraHeaderInfoTop_;
  extraHeaderVersion_ = other.extraHeaderVersion_;
  if (!extraHeader_->empty()) parseExtraHeader();
  return *this;
}

CoreVectorData::~CoreVectorData() = default;

void CoreVectorData::parseExtraHeader() {}

uint64_t CoreVectorData::elementCount() const noexcept {
  const uint32_t size = elementTypeSize(elementType_);
  return size == 0 ? 0 : data_->size() / size;
}

bool CoreVectorData::checkBlock(const QZVectorData& b) const {
  const VectorTransferState& s = transfer_;
  if (b.blockNumber == 0) {
    if ((b.flags & kFlagTransferFailed) != 0) {
      VORLIX_LOG(error) << "Vector transfer: transfer from device failed with flags " << unsigned{b.flags};
      return false;
    }
    if (b.blockOffset != 0) {
      VORLIX_LOG(error) << "Vector transfer: invalid block offset " << b.blockOffset << " for the first block";
      return false;
    }
    if (elementTypeSize(b.elementType) == 0) {
      VORLIX_LOG(error) << "Vector transfer: invalid vector element type " << unsigned{b.elementType};
      return false;
    }
    return true;
  }
  if (!s.valid) {
    VORLIX_LOG(error) << "Vector transfer: skipped block " << b.blockNumber << " due to previous errors";
    return false;
  }
  if (b.sequenceNumber != s.sequenceNumber) {
    VORLIX_LOG(error) << "Vector transfer: sequence number has changed during transfer: " << s.sequenceNumber
                      << "->" << b.sequenceNumber;
    return false;
  }
  if (b.elementType != s.elementType) {
    VORLIX_LOG(error) << "Vector transfer: element type has changed during transfer: " << s.elementType << "->"
                      << unsigned{b.elementType};
    return false;
  }
  if (b.blockNumber != s.blockCount) {
    VORLIX_LOG(error) << "Vector transfer: lost block(s) " << s.blockCount << " - " << b.blockNumber - 1;
    return false;
  }
  if (b.blockOffset != s.receivedElements) {
    VORLIX_LOG(error) << "Vector transfer: block offset inconsistency " << s.receivedElements
                      << " != " << b.blockOffset;
    return false;
  }
  if (b.totalElements != s.totalElements) {
    VORLIX_LOG(error) << "Vector transfer: total elements inconsistency " << s.totalElements
                      << " != " << b.totalElements;
    return false;
  }
  return true;
}

bool CoreVectorData::appendBlock(const QZVectorData& b, const uint8_t* bytes) {
  VectorTransferState& s = transfer_;
  if (b.blockNumber == 0) s.timestamp = b.timeStamp;
  if (!checkBlock(b)) {
    if ((b.flags & kFlagTransferFailed) != 0) s.complete = true;
    s.valid = false;
  } else {
    const uint64_t elementSize = elementTypeSize(b.elementType);
    if (b.blockNumber == 0) {
      s.elementType = b.elementType;
      s.sequenceNumber = b.sequenceNumber;
      s.totalElements = b.totalElements;
      s.extraHeaderInfoTop = static_cast<uint8_t>(b.extraHeaderInfo >> 24);
      s.version = SemVer{(b.extraHeaderInfo >> 21) & 0x7, (b.extraHeaderInfo >> 16) & 0x1F, 0};
      s.extraHeaderBytes = 4 * (b.extraHeaderInfo & 0xFFFF);
      s.extraHeaderRemaining = s.extraHeaderBytes;
      s.blockCount = 0;
      s.receivedElements = 0;
      s.payload.clear();
      s.header.clear();
      const uint64_t totalBytes = elementSize * std::min<uint64_t>(b.totalElements, kMaxReserveBytes);
      if (totalBytes > s.extraHeaderBytes) {
        s.payload.reserve(std::min<uint64_t>(totalBytes - s.extraHeaderBytes, kMaxReserveBytes));
      }
      s.header.reserve(std::min<uint64_t>(s.extraHeaderBytes, kMaxReserveBytes));
      s.valid = true;
    }
    const uint64_t n = s.receivedElements + b.blockElements;
    if (n > s.totalElements) {
      VORLIX_LOG(error) << "Vector transfer: received " << n << " elements, > " << s.totalElements
                        << " expected total elements";
      s.valid = false;
    } else {
      const uint64_t blockBytes = uint64_t{b.blockElements} * elementSize;
      const uint64_t toHeader = std::min(blockBytes, s.extraHeaderRemaining);
      s.header.insert(s.header.end(), bytes, bytes + toHeader);
      s.extraHeaderRemaining -= toHeader;
      s.payload.insert(s.payload.end(), bytes + toHeader, bytes + blockBytes);
      ++s.blockCount;
      s.receivedElements = n;
      if (s.receivedElements >= s.totalElements) s.complete = true;
    }
  }
  if (!s.complete) return false;

  if (s.valid) {
    extraHeaderInfoTop_ = s.extraHeaderInfoTop;
    extraHeaderVersion_ = s.version;
    data_->swap(s.payload);
    extraHeader_->swap(s.header);
    s.complete = false;
    s.valid = false;
    flags_ = 0;
    parseExtraHeader();
  } else {
    flags_ = kFlagTransferFailed;
    s.complete = false;
    s.valid = false;
  }
  timestamp_ = s.timestamp;
  elementType_ = s.elementType;
  return true;
}

}  // namespace vorlix
