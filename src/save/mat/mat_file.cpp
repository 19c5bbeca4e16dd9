/*
 * Writes and reads MAT files at the level of the whole file. The writing side is a stream buffer
 * over a file descriptor that tracks its own offset; large parts can be deferred, which leaves a
 * gap that finish() fills in at the end. finish() therefore has to come after the last write, and
 * the deferred parts must live until then. The first write error is kept and makes later writes
 * fail. Reading checks the 128-byte header and then collects elements until the input ends.
 */
#include "save/mat/mat_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <istream>
#include <new>
#include <ostream>
#include <string>
#include <unordered_map>

#include "foundation/qz_exception.h"
#include "save/mat/mat_input.h"

namespace vorlix {

void writeMATHeader(std::ostream& stream) {
  char header[kMATHeaderBytes];
  std::memset(header, ' ', 124);
  // The terminating zero of the text is left out, so the spaces continue right behind it.
  std::memcpy(header, kMATHeaderText, sizeof kMATHeaderText - 1);
  header[124] = 0x00;
  header[125] = 0x01;
  header[126] = 'I';
  header[127] = 'M';
  stream.write(header, sizeof header);
}

namespace {

constexpr size_t kFileBufferBytes = 1 << 16;
// Values per run of a deferred part: the samples of a run are read once per
// part while they sit in the processor's cache.
constexpr uint64_t kDeferredRun = 16384;

}  // namespace

MATFileBuf::MATFileBuf(int fd) : fd_(fd), buffer_(kFileBufferBytes) {
  setp(buffer_.data(), buffer_.data() + buffer_.size());
}

// pwrite may write less than asked, so the loop goes on with the rest. An interrupted call is
// repeated, and a result of 0 becomes EIO, as it would otherwise loop without end.
bool MATFileBuf::writeAt(const char* data, uint64_t n, uint64_t offset) {
  while (n > 0 && error_ == 0) {
    const ssize_t written = ::pwrite(fd_, data, n, static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
    } else if (written == 0) {
      error_ = EIO;
    } else {
      data += written;
      n -= static_cast<uint64_t>(written);
      offset += static_cast<uint64_t>(written);
    }
  }
  return error_ == 0;
}

bool MATFileBuf::flushBuffer() {
  const uint64_t n = static_cast<uint64_t>(pptr() - pbase());
  const bool written = writeAt(pbase(), n, offset_);
  // The offset advances even on failure; the kept error stops anything further from being written.
  offset_ += n;
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  return written;
}

MATFileBuf::int_type MATFileBuf::overflow(int_type c) {
  if (!flushBuffer()) return traits_type::eof();
  // Called with eof this is a plain flush. Otherwise the flush has made room for the character.
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

std::streamsize MATFileBuf::xsputn(const char* data, std::streamsize n) {
  const auto room = static_cast<std::streamsize>(epptr() - pptr());
  // n is at most the 64 KiB of the buffer here, so the cast to int for pbump loses nothing.
  if (n <= room) {
    std::memcpy(pptr(), data, static_cast<size_t>(n));
    pbump(static_cast<int>(n));
    return n;
  }
  // Large writes go straight to the file.
  if (!flushBuffer() || !writeAt(data, static_cast<uint64_t>(n), offset_)) return 0;
  offset_ += static_cast<uint64_t>(n);
  return n;
}

int MATFileBuf::sync() { return flushBuffer() ? 0 : -1; }

// Reserves room without writing it: 1000 values of width 8 deferred at offset 200 let the stream
// continue at 8200. Flushing first makes offset_ the true position. Just the address of the part
// is kept.
void MATFileBuf::defer(const MATDeferredPart& part) {
  flushBuffer();
  deferred_.push_back({&part, offset_});
  offset_ += part.count() * part.width();
}

bool MATFileBuf::finish() {
  if (!flushBuffer()) return false;
  // Parts grouped by their source, in the order the sources came.
  std::unordered_map<const void*, size_t> groupOf;
  std::vector<std::vector<const Deferred*>> groups;
  for (const Deferred& entry : deferred_) {
    // groups.size() is the index the new group will get; a known source yields its existing index.
    const auto [found, added] = groupOf.try_emplace(entry.part->source(), groups.size());
    if (added) groups.emplace_back();
    groups[found->second].push_back(&entry);
  }
  std::vector<char> run;
  for (const auto& parts : groups) {
    uint64_t longest = 0;
    for (const Deferred* entry : parts) longest = std::max(longest, entry->part->count());
    // Parts of one source advance together, run by run. With 20000 values the runs are 16384 and
    // 3616 long, and shorter parts drop out once they are done.
    for (uint64_t first = 0; first < longest; first += kDeferredRun) {
      for (const Deferred* entry : parts) {
        const MATDeferredPart& part = *entry->part;
        if (first >= part.count()) continue;
        const uint64_t count = std::min(kDeferredRun, part.count() - first);
        run.resize(count * part.width());
        part.fill(first, count, run.data());
        if (!writeAt(run.data(), run.size(), entry->offset + first * part.width())) return false;
      }
    }
  }
  deferred_.clear();
  return true;
}

std::vector<std::shared_ptr<MATBase>> readMATFile(std::istream& stream, const MATReadLimits& limits) {
  char header[kMATHeaderBytes];
  if (stream.rdbuf() == nullptr || stream.rdbuf()->sgetn(header, sizeof header) != sizeof header) {
    VORLIX_THROW(QZException("MAT file shorter than its 128-byte header."));
  }
  if (header[126] == 'M' && header[127] == 'I') {
    VORLIX_THROW(QZException("Big-endian MAT files are not supported."));
  }
  if (header[126] != 'I' || header[127] != 'M' || header[124] != 0x00 || header[125] != 0x01) {
    VORLIX_THROW(QZException("Not a MAT-file Level 5 header."));
  }
  // One window for the whole file, so the limits bound the file, not each element.
  detail::MATReadState state{limits};
  detail::MATWindowBuf window(stream.rdbuf(), detail::matRemaining(stream), 0, state);
  std::istream in(&window);
  std::vector<std::shared_ptr<MATBase>> elements;
  using traits = std::char_traits<char>;
  try {
    // sgetc looks at the next byte without consuming it, so the element still starts at its tag.
    while (!traits::eq_int_type(window.sgetc(), traits::eof())) {
      if (auto element = readElement(in)) elements.push_back(std::move(element));
    }
  } catch (const std::bad_alloc&) {
    VORLIX_THROW(QZException("Not enough memory to read the MAT file."));
  }
  return elements;
}

}  // namespace vorlix
