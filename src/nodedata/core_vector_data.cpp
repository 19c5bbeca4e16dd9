/*
 * Rebuilds a vector value from the blocks of a transfer and converts its bytes to and from typed
 * elements. appendBlock drives the reassembly: checkBlock judges a block, startTransfer resets the
 * state on block 0, and the bytes gather in transfer_ until the announced element count is
 * reached. Only then do they move into new shared buffers, after which parseExtraHeader lets a
 * derived type decode the header. Vector objects share buffers through shared pointers, so the
 * code here replaces a buffer and does not write into an existing one. Blocks must arrive in
 * order, beginning with block 0.
 */
#include "nodedata/core_vector_data.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "foundation/logger.h"
#include "foundation/vector_element_type.h"

namespace vorlix {
namespace {

// Copies the bytes out instead of casting the pointer, so `at` needs no alignment for V. At least
// sizeof(V) bytes must be readable there.
template <class V>
V load(const uint8_t* at) noexcept {
  V value;
  std::memcpy(&value, at, sizeof(V));
  return value;
}

// Truncates toward zero to 64 bits and keeps the low 32; a value that is no
// 64-bit integer gives what the processor's conversion gives (the lowest 64-bit
// integer, whose low 32 bits are 0).
int32_t truncateToInt32(double value) noexcept {
  // The negated comparison also catches NaN, for which every comparison is false. Casting NaN or a
  // value outside the 64-bit range would be undefined behaviour.
  if (!(std::fabs(value) < 9223372036854775808.0)) return 0;
  // Going through the unsigned types keeps the low bits: 4294967298.5 truncates to 2^32 + 2, whose
  // low 32 bits give 2.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(value))));
}

// Appends `n` bytes, growing the buffer geometrically but never beyond `total`,
// the size the finished transfer will have.
void appendBounded(std::vector<uint8_t>& buffer, const uint8_t* bytes, uint64_t n, uint64_t total) {
  if (n == 0) return;
  const uint64_t needed = buffer.size() + n;
  if (needed > buffer.capacity()) {
    // With a total of 36 and a capacity of 12, needing 28 bytes reserves max(28, 24) = 28; needing
    // 36 next would double to 56, but the total caps it at 36.
    buffer.reserve(static_cast<size_t>(std::min(total, std::max(needed, 2 * uint64_t{buffer.capacity()}))));
  }
  buffer.insert(buffer.end(), bytes, bytes + n);
}

template <class E, class Convert>
std::vector<int32_t> convertElements(const std::vector<uint8_t>& bytes, Convert convert) {
  // Integer division leaves out an incomplete last element: 3 bytes read as uint16 give one value.
  const size_t n = bytes.size() / sizeof(E);
  std::vector<int32_t> values(n);
  for (size_t i = 0; i < n; ++i) values[i] = convert(load<E>(bytes.data() + i * sizeof(E)));
  return values;
}

}  // namespace

std::string SemVer::toString() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

CoreVectorData::CoreVectorData()
    : data_(std::make_shared<Bytes>()), extraHeader_(std::make_shared<Bytes>()) {}

CoreVectorData::CoreVectorData(const std::vector<uint8_t>& bytes)
    : data_(std::make_shared<Bytes>(bytes)), extraHeader_(std::make_shared<Bytes>()) {}

// Delegating first gives both buffer pointers an object, so extraHeader_ is not null even though
// setDoubleData replaces only data_.
CoreVectorData::CoreVectorData(const std::vector<double>& values) : CoreVectorData() {
  setDoubleData(values);
}

CoreVectorData::CoreVectorData(uint32_t elementType, Bytes bytes)
    : elementType_(elementType),
      data_(std::make_shared<Bytes>(std::move(bytes))),
      extraHeader_(std::make_shared<Bytes>()) {}

// A virtual call made here would reach this class's empty parseExtraHeader and no override, so a
// derived type has to copy its decoded fields itself.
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
  // Comes last because an override may read the header bytes and version assigned above. If it
  // throws, those members already hold the new values.
  if (!extraHeader_->empty()) parseExtraHeader();
  return *this;
}

CoreVectorData::~CoreVectorData() = default;

// Does nothing for a plain vector. Overrides are reached from the assignment and from a successful
// handover in appendBlock.
void CoreVectorData::parseExtraHeader() {}

bool CoreVectorData::assign(const CoreVectorData& other) {
  *this = other;
  return true;
}

void CoreVectorData::swapTransferState(CoreVectorData& other) noexcept {
  std::swap(timestamp_, other.timestamp_);
  std::swap(flags_, other.flags_);
  std::swap(elementType_, other.elementType_);
  std::swap(extraHeaderInfoTop_, other.extraHeaderInfoTop_);
  std::swap(extraHeaderVersion_, other.extraHeaderVersion_);
  std::swap(transfer_, other.transfer_);
}

// Clears `valid` too, so blocks of the abandoned transfer are refused until a new block 0 arrives.
void CoreVectorData::resetTransferState() { transfer_ = VectorTransferState(); }

uint8_t CoreVectorData::packedExtraHeaderVersion() const noexcept {
  // Version 1.3 packs to 1 << 5 | 3 = 35, and 7.31, the highest a transfer can carry, to 255.
  return static_cast<uint8_t>((extraHeaderVersion_.major << 5) | extraHeaderVersion_.minor);
}

uint64_t CoreVectorData::elementCount() const noexcept {
  const uint32_t size = elementTypeSize(elementType_);
  // An unknown type has size 0, which must not reach the division.
  return size == 0 ? 0 : data_->size() / size;
}

void CoreVectorData::setComplexData(const std::vector<std::complex<double>>& values) {
  // The new buffer is complete before data_ and elementType_ change, so a failed allocation leaves
  // the vector as it was.
  auto bytes = std::make_shared<Bytes>(values.size() * sizeof(std::complex<double>));
  if (!values.empty()) std::memcpy(bytes->data(), values.data(), bytes->size());
  data_ = std::move(bytes);
  elementType_ = QZ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE;
}

void CoreVectorData::setDoubleData(std::vector<double> values) {
  auto bytes = std::make_shared<Bytes>(values.size() * sizeof(double));
  if (!values.empty()) std::memcpy(bytes->data(), values.data(), bytes->size());
  data_ = std::move(bytes);
  elementType_ = QZ_VECTOR_ELEMENT_TYPE_DOUBLE;
}

// The span does not own the bytes. It is valid only while something holds this buffer; a setter,
// an assignment or a finished transfer may release the last reference.
std::span<const std::complex<double>> CoreVectorData::asComplexSpan() const noexcept {
  // Byte buffers come from the global allocation, which aligns them for any
  // standard type.
  return {reinterpret_cast<const std::complex<double>*>(data_->data()),
          data_->size() / sizeof(std::complex<double>)};
}

// Reads the payload as the type passed in, not as elementType_, so the caller must pass the
// matching type to get meaningful numbers.
std::vector<int32_t> CoreVectorData::toElementVector(uint32_t elementType) const {
  const Bytes& bytes = *data_;
  switch (elementType) {
    case QZ_VECTOR_ELEMENT_TYPE_UINT8:
      return convertElements<uint8_t>(bytes, [](uint8_t v) { return static_cast<int32_t>(v); });
    case QZ_VECTOR_ELEMENT_TYPE_UINT16:
      return convertElements<uint16_t>(bytes, [](uint16_t v) { return static_cast<int32_t>(v); });
    case QZ_VECTOR_ELEMENT_TYPE_UINT32:
      return convertElements<uint32_t>(bytes, [](uint32_t v) { return static_cast<int32_t>(v); });
    case QZ_VECTOR_ELEMENT_TYPE_UINT64:
      return convertElements<uint64_t>(bytes,
                                       [](uint64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); });
    case QZ_VECTOR_ELEMENT_TYPE_FLOAT:
      return convertElements<float>(bytes, [](float v) { return truncateToInt32(v); });
    case QZ_VECTOR_ELEMENT_TYPE_DOUBLE:
      return convertElements<double>(bytes, [](double v) { return truncateToInt32(v); });
    case QZ_VECTOR_ELEMENT_TYPE_ASCIIZ:
      return convertElements<int8_t>(bytes, [](int8_t v) { return static_cast<int32_t>(v); });
    default:
      return {};
  }
}

// Judges block 0 on its own fields alone, so a new transfer can begin at any time, even over an
// unfinished one. Later blocks must match the stored state. Changes nothing itself; appendBlock
// acts on the result.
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
    const uint64_t elementSize = elementTypeSize(b.elementType);
    if (elementSize == 0) {
      VORLIX_LOG(error) << "Vector transfer: invalid vector element type " << unsigned{b.elementType};
      return false;
    }
    // The sender chooses the size: refuse what cannot be a real vector before
    // anything is reserved for it.
    if (b.totalElements > kMaxTransferBytes / elementSize) {
      VORLIX_LOG(error) << "Vector transfer: " << b.totalElements << " elements of " << elementSize
                        << " bytes exceed the largest transfer of " << kMaxTransferBytes << " bytes";
      return false;
    }
    // The low 16 bits count 32-bit words. The products here cannot overflow, because the check
    // above has bounded the transfer to 2^30 bytes. A header no longer than the transfer also
    // keeps the payload size that appendBlock subtracts from going below zero.
    const uint64_t headerBytes = 4 * uint64_t{b.extraHeaderInfo & 0xFFFF};
    if (headerBytes > b.totalElements * elementSize) {
      VORLIX_LOG(error) << "Vector transfer: extra header of " << headerBytes << " bytes exceeds the transfer of "
                        << b.totalElements * elementSize << " bytes";
      return false;
    }
    return true;
  }
  // After a refused block everything is skipped until the next accepted block 0.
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
  // blockCount is the number of blocks taken so far and therefore the number expected next. A
  // repeated block fails here as well.
  if (b.blockNumber != s.blockCount) {
    VORLIX_LOG(error) << "Vector transfer: lost block(s) " << s.blockCount << " - " << b.blockNumber - 1;
    return false;
  }
  // Offsets count elements, not bytes, and include those that hold the extra header.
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

// Expects a block 0 that checkBlock has accepted. The timestamp is not set here, since appendBlock
// takes it before the check.
void CoreVectorData::startTransfer(const QZVectorData& b) {
  VectorTransferState& s = transfer_;
  s.elementType = b.elementType;
  s.sequenceNumber = b.sequenceNumber;
  s.totalElements = b.totalElements;
  s.extraHeaderInfoTop = static_cast<uint8_t>(b.extraHeaderInfo >> 24);
  // Bits 21 to 23 hold the major and bits 16 to 20 the minor version. 0xAB010001 means top byte
  // 0xAB, version 0.1 and one header word, or 4 bytes.
  s.version = SemVer{(b.extraHeaderInfo >> 21) & 0x7, (b.extraHeaderInfo >> 16) & 0x1F, 0};
  s.extraHeaderBytes = 4 * (b.extraHeaderInfo & 0xFFFF);
  s.extraHeaderRemaining = s.extraHeaderBytes;
  s.blockCount = 0;
  s.receivedElements = 0;
  // The buffers grow as the blocks arrive: the announced total only bounds them.
  s.payload.clear();
  s.header.clear();
  s.valid = true;
}

bool CoreVectorData::appendBlock(const QZVectorData& b, const uint8_t* bytes) {
  VectorTransferState& s = transfer_;
  // Taken before the check, so that a first block reporting a failure still supplies the timestamp
  // of the failed vector.
  if (b.blockNumber == 0) s.timestamp = b.timeStamp;
  if (!checkBlock(b)) {
    // A refused block carrying the failure flag ends the transfer, and a failed vector is handed
    // over. Other refusals return false and leave the vector's value untouched.
    if ((b.flags & kFlagTransferFailed) != 0) s.complete = true;
    s.valid = false;
  } else {
    if (b.blockNumber == 0) startTransfer(b);
    const uint64_t n = s.receivedElements + b.blockElements;
    if (n > s.totalElements) {
      VORLIX_LOG(error) << "Vector transfer: received " << n << " elements, > " << s.totalElements
                        << " expected total elements";
      s.valid = false;
    } else {
      const uint64_t blockBytes = uint64_t{b.blockElements} * elementTypeSize(s.elementType);
      // The header is filled first and may span several blocks. With 4 header bytes outstanding, a
      // 16-byte block gives 4 to the header and 12 to the payload.
      const uint64_t toHeader = std::min(blockBytes, s.extraHeaderRemaining);
      appendBounded(s.header, bytes, toHeader, s.extraHeaderBytes);
      s.extraHeaderRemaining -= toHeader;
      appendBounded(s.payload, bytes + toHeader, blockBytes - toHeader,
                    s.totalElements * elementTypeSize(s.elementType) - s.extraHeaderBytes);
      ++s.blockCount;
      s.receivedElements = n;
      // A total of 0 is reached by block 0 itself, so an empty vector completes at once.
      if (s.receivedElements >= s.totalElements) s.complete = true;
    }
  }
  if (!s.complete) return false;

  if (s.valid) {
    extraHeaderInfoTop_ = s.extraHeaderInfoTop;
    extraHeaderVersion_ = s.version;
    // New buffers for every vector: the old ones may be shared with vectors stored
    // or handed out earlier, which must keep their bytes.
    data_ = std::make_shared<Bytes>(std::move(s.payload));
    extraHeader_ = std::make_shared<Bytes>(std::move(s.header));
    s.payload = Bytes();
    s.header = Bytes();
    // The state is closed before parseExtraHeader runs, because an override may throw; the
    // transfer is then over and a further block of it is refused.
    s.complete = false;
    s.valid = false;
    flags_ = 0;
    parseExtraHeader();
  } else {
    // data_ and extraHeader_ are not touched, so a failed vector still holds its previous bytes.
    flags_ = kFlagTransferFailed;
    s.complete = false;
    s.valid = false;
  }
  // When block 0 itself was refused, startTransfer has not run: the timestamp is the new one, but
  // the element type is that of the last transfer started.
  timestamp_ = s.timestamp;
  elementType_ = s.elementType;
  return true;
}

}  // namespace vorlix
