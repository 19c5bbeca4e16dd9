// The 128-byte header of a MAT-file Level 5 file, and walking a whole file.
// Any thread; no state.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <streambuf>
#include <vector>

#include "save/mat/mat_element.h"
#include "save/mat/mat_reader.h"

namespace vorlix {

// The header text of every file written: 38 characters, no date or platform.
inline constexpr char kMATHeaderText[] = "MATLAB 5.0 MAT-file, Created by qzHTTP";
inline constexpr int kMATHeaderBytes = 128;

// Writes the header: the text padded with spaces to 116 bytes, 8 spaces (no
// subsystem data), version 0x0100 and the endian indicator "IM".
void writeMATHeader(std::ostream& stream);

// The output of one MAT file being written: a buffered stream buffer over a file
// descriptor (not owned), and the MATDeferringSink of the MATColumn elements.
// Their values are left out of the forward writing (a hole of the right size)
// and produced by finish(), which writes the parts of one source together in
// runs: one pass over a chunk's samples fills every field array made from it,
// however many fields the samples have. Failures make the stream fail; error()
// holds the system's errno of the first one. One thread; the parts handed to
// defer must live until finish() returns.
class MATFileBuf final : public std::streambuf, public MATDeferringSink {
 public:
  explicit MATFileBuf(int fd);
  MATFileBuf(const MATFileBuf&) = delete;
  MATFileBuf& operator=(const MATFileBuf&) = delete;

  void defer(const MATDeferredPart& part) override;
  // Writes what is buffered and then every deferred part; false when a write
  // failed (see error()).
  bool finish();
  // Bytes of the file: everything written or left for a deferred part.
  uint64_t size() const noexcept { return offset_ + static_cast<uint64_t>(pptr() - pbase()); }
  int error() const noexcept { return error_; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* data, std::streamsize n) override;
  int sync() override;

 private:
  struct Deferred {
    const MATDeferredPart* part;
    uint64_t offset;
  };
  bool flushBuffer();
  bool writeAt(const char* data, uint64_t n, uint64_t offset);

  int fd_;
  std::vector<char> buffer_;
  // File offset of the first buffered byte.
  uint64_t offset_ = 0;
  int error_ = 0;
  std::vector<Deferred> deferred_;
};

// Reads the header and then every top-level element up to the end of the stream
// (small-form elements give no entry); the limits hold for the file as a whole. Throws QZException for a
// stream that is not a little-endian Level 5 file and everything readElement throws.
std::vector<std::shared_ptr<MATBase>> readMATFile(std::istream& stream, const MATReadLimits& limits = {});

}  // namespace vorlix
