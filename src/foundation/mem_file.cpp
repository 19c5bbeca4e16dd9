/*
 * Turns the text of a MEM file into bytes at chosen offsets of a caller's buffer. The file is read
 * in pieces, and each character goes through a state machine that collects digits into a token;
 * the end of a token either moves the write offset or writes bytes. The machine's state outlives a
 * piece, so tokens and comments may cross the boundary. After the last character finish() has to
 * run, or a token that ends with the file would be lost.
 */
#include "foundation/mem_file.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

namespace vorlix {
namespace {

constexpr size_t kPieceSize = 4096;
constexpr size_t kMaxTokenLength = 4095;

bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The result -1 doubles as the test for "not a hexadecimal digit".
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Borrows the buffer and the optional counter. The counter must start at 0, because it is only
// ever raised.
class MemReader {
 public:
  MemReader(char* buffer, uint64_t size, int32_t* bytesUsed) : buffer_(buffer), size_(size), bytesUsed_(bytesUsed) {}

  // Passes one byte through the state machine; QZ_SUCCESS to go on.
  QZResult_enum feed(char c) {
    QZResult_enum result = QZ_SUCCESS;
    switch (state_) {
      case State::idle:
        result = idle(c);
        break;
      case State::data:
      case State::address:
        if (hexValue(c) >= 0) {
          if (length_ + 1 > kMaxTokenLength) return QZ_ERROR_LENGTH;
          token_[length_++] = c;
        } else if (isWhiteSpace(c) || c == '/') {
          // A slash ends the token and also opens a comment, so it is handed on to idle(), which
          // endToken() has just made the current state.
          result = endToken();
          if (result == QZ_SUCCESS && c == '/') result = idle(c);
        } else {
          return QZ_ERROR_COMMAND;
        }
        break;
      case State::commentStart:
        if (c == '/') {
          state_ = State::lineComment;
        } else if (c == '*') {
          state_ = State::blockComment;
        } else {
          return QZ_ERROR_COMMAND;
        }
        break;
      case State::lineComment:
        if (c == '\n') state_ = State::idle;
        break;
      case State::blockComment:
        // The "*" of the opening "/*" may close it as well: "/*/" is a comment.
        if (c == '/' && previous_ == '*') state_ = State::idle;
        break;
    }
    previous_ = c;
    return result;
  }

  // At the end of the file a token still open is converted like any other.
  QZResult_enum finish() {
    if (state_ == State::data || state_ == State::address) return endToken();
    return QZ_SUCCESS;
  }

 private:
  enum class State { idle, data, address, commentStart, lineComment, blockComment };

  QZResult_enum idle(char c) {
    if (c == '/') {
      state_ = State::commentStart;
    } else if (isWhiteSpace(c)) {
    } else if (c == '@') {
      // The "@" itself is not stored, so an address without digits converts to 0.
      length_ = 0;
      state_ = State::address;
    } else if (hexValue(c) >= 0) {
      token_[0] = c;
      length_ = 1;
      state_ = State::data;
    } else {
      return QZ_ERROR_COMMAND;
    }
    return QZ_SUCCESS;
  }

  QZResult_enum endToken() {
    const State ended = state_;
    state_ = State::idle;
    if (ended == State::address) {
      uint64_t value = 0;
      for (size_t i = 0; i < length_; ++i) {
        value = value * 16 + static_cast<uint64_t>(hexValue(token_[i]));
        // Stopping at the 32-bit maximum keeps a long address from overflowing the 64-bit value:
        // "@FFFFFFFFFF" is cut off at its ninth digit.
        if (value > std::numeric_limits<uint32_t>::max()) {
          value = std::numeric_limits<uint32_t>::max();
          break;
        }
      }
      offset_ = value;
      return QZ_SUCCESS;
    }
    size_t i = 0;
    // With an odd number of digits the first one forms a byte alone, so "0b1" gives 00 and B1.
    if (length_ % 2 == 1) {
      if (!write(static_cast<char>(hexValue(token_[0])))) return QZ_ERROR_LENGTH;
      i = 1;
    }
    for (; i < length_; i += 2) {
      if (!write(static_cast<char>(hexValue(token_[i]) * 16 + hexValue(token_[i + 1])))) return QZ_ERROR_LENGTH;
    }
    return QZ_SUCCESS;
  }

  bool write(char byte) {
    // An offset beyond the end is no error until a byte is to be written there.
    if (offset_ >= size_) return false;
    buffer_[offset_++] = byte;
    // Only a new highest end counts: after "@4 11 @0 22" the value stays 5.
    if (bytesUsed_ && offset_ > static_cast<uint64_t>(*bytesUsed_)) {
      *bytesUsed_ = static_cast<int32_t>(std::min<uint64_t>(offset_, std::numeric_limits<int32_t>::max()));
    }
    return true;
  }

  char* buffer_;
  uint64_t size_;
  int32_t* bytesUsed_;
  State state_ = State::idle;
  char previous_ = 0;
  char token_[kMaxTokenLength];
  size_t length_ = 0;
  uint64_t offset_ = 0;
};

}  // namespace

QZResult_enum readMemFile(const std::string& fileName, char* buffer, int64_t bufferSize, int32_t* bytesUsed) {
  if (bytesUsed) *bytesUsed = 0;
  // A null buffer is accepted with size 0; the first byte in the file then fails for lack of room.
  if (bufferSize < 0 || (buffer == nullptr && bufferSize > 0)) return QZ_ERROR_INVALID_ARGUMENT;
  if (bufferSize > 0) std::memset(buffer, 0, static_cast<size_t>(bufferSize));

  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(fileName.c_str(), "rb"));
  if (!file) return QZ_ERROR_FILE;

  MemReader reader(buffer, static_cast<uint64_t>(bufferSize), bytesUsed);
  char piece[kPieceSize];
  while (true) {
    const size_t read = std::fread(piece, 1, sizeof(piece), file.get());
    for (size_t i = 0; i < read; ++i) {
      const QZResult_enum result = reader.feed(piece[i]);
      if (result != QZ_SUCCESS) return result;
    }
    // A short read means the end or an error, and only ferror tells them apart.
    if (read < sizeof(piece)) {
      if (std::ferror(file.get())) return QZ_ERROR_FILE;
      break;
    }
  }
  return reader.finish();
}

}  // namespace vorlix
