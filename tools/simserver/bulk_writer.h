// Whole frames written straight to a socket in batches, with gathered non-blocking
// writes: for streams that go faster than the transport's queue takes them. Used by
// one session thread.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vorlix::simserver {

class BulkWriter {
 public:
  explicit BulkWriter(int socket) : socket_(socket) {}

  // Whether part of the batch is still to be written.
  bool pending() const noexcept { return first_ < batch_.size(); }
  // Adds a frame to a batch that is not pending; its bytes must stay valid until
  // the batch is written.
  void add(std::span<const uint8_t> frame);
  // Writes what the socket takes now; with `block`, waits until the whole batch is
  // written (QZIOException once `stopping` is raised). A failed write throws
  // boost::system::system_error.
  void write(bool block, const std::atomic<bool>& stopping);
  // Waits at most 1 ms until the socket is writable or has bytes to read.
  void waitWritableOrReadable() const;

 private:
  int socket_;
  std::vector<iovec> batch_;
  size_t first_ = 0;
};

}  // namespace vorlix::simserver
