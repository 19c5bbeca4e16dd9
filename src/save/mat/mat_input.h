// Bounded input for the MAT reader (internal to src/save/mat).
//
// Every element is read through a MATWindowBuf: a view of its parent's stream
// buffer that ends after the element's byte count, so no read can pass the end of
// the enclosing element and every size can be checked against what is left before
// anything is allocated. The outermost window of a call starts with the bytes left
// in the caller's stream when it can seek, and without a bound otherwise (then
// values are read in slices, so memory only grows with bytes actually present).
#pragma once

#include <cstdint>
#include <istream>
#include <streambuf>
#include <string>
#include <vector>

#include "save/mat/mat_reader.h"

namespace vorlix::detail {

// Shared by the windows of one readElement call.
struct MATReadState {
  MATReadLimits limits;
  uint64_t inflatedBytes = 0;
};

class MATWindowBuf final : public std::streambuf {
 public:
  MATWindowBuf(std::streambuf* source, uint64_t bytes, uint32_t depth, MATReadState& state)
      : source_(source), remaining_(bytes), depth_(depth), state_(state) {}

  uint64_t remaining() const noexcept { return remaining_; }
  uint32_t depth() const noexcept { return depth_; }
  MATReadState& state() const noexcept { return state_; }

 protected:
  int_type underflow() override;
  int_type uflow() override;
  std::streamsize xsgetn(char* target, std::streamsize count) override;
  std::streamsize showmanyc() override;

 private:
  std::streambuf* source_;
  uint64_t remaining_;
  uint32_t depth_;
  MATReadState& state_;
};

// Reads from bytes held in memory (inflated elements).
class MATMemoryBuf final : public std::streambuf {
 public:
  explicit MATMemoryBuf(std::vector<char>& bytes) {
    setg(bytes.data(), bytes.data(), bytes.data() + bytes.size());
  }
};

// Throws QZException with the text: the data are corrupt or beyond a limit.
[[noreturn]] void matRefuse(const std::string& text);

// The window a stream reads through, or null for a stream of the caller's.
MATWindowBuf* matWindow(std::istream& stream) noexcept;
// Bytes left in the stream: its window's, else up to the end of a seekable stream,
// else the largest count.
uint64_t matRemaining(std::istream& stream);
// Throws QZException unless `bytes` bytes are left in the stream.
void matCheckAvailable(std::istream& stream, uint64_t bytes);
// Reads exactly `bytes` bytes; throws QZException when the stream ends first.
void matRead(std::istream& stream, void* target, uint64_t bytes);
// Reads `bytes` bytes into `target` (replacing its content), in slices.
void matReadBytes(std::istream& stream, uint64_t bytes, std::vector<char>& target);
// Skips exactly `bytes` bytes; throws QZException when the stream ends first.
void matSkip(std::istream& stream, uint64_t bytes);
// Skips padding after data: a stream that ends within it is no error.
void matSkipPadding(std::istream& stream, uint64_t bytes);
// Skips up to `bytes` zero bytes: the padding after a compressed element, which
// some writers leave out (a tag never begins with a zero byte).
void matSkipZeroPadding(std::istream& stream, uint64_t bytes);
// (-bytes) mod 8: the zero bytes that complete data to a multiple of 8.
inline uint64_t matPadding(uint64_t bytes) noexcept { return (0 - bytes) & 7u; }

// Reads `count` values of T (replacing the content of `values`), in slices, after
// checking that their bytes are left in the stream.
template <class T>
void matReadValues(std::istream& stream, uint64_t count, std::vector<T>& values) {
  constexpr uint64_t kSlice = (uint64_t{1} << 20) / sizeof(T);
  if (count > UINT64_MAX / sizeof(T)) matRefuse("MAT element count overflows.");
  matCheckAvailable(stream, count * sizeof(T));
  values.clear();
  uint64_t done = 0;
  while (done < count) {
    const uint64_t n = count - done < kSlice ? count - done : kSlice;
    values.resize(done + n);
    matRead(stream, values.data() + done, n * sizeof(T));
    done += n;
  }
}

}  // namespace vorlix::detail
