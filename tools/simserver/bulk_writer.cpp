/*
 * Keeps frames as a list of iovec entries and drains it with gathered sendmsg calls. The write
 * position lives in the entries themselves and in first_, so a batch the socket takes only in part
 * is resumed by the next write(). The list points at the callers' bytes and copies none.
 */
#include "simserver/bulk_writer.h"

#include <boost/system/system_error.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "foundation/qz_exception.h"

namespace vorlix::simserver {

void BulkWriter::add(std::span<const uint8_t> frame) {
  if (!pending()) {
    batch_.clear();
    first_ = 0;
  }
  // iovec has only a non-const pointer; sendmsg reads through it and never writes.
  batch_.push_back({const_cast<uint8_t*>(frame.data()), frame.size()});
}

void BulkWriter::write(bool block, const std::atomic<bool>& stopping) {
  while (first_ < batch_.size()) {
    msghdr message{};
    message.msg_iov = batch_.data() + first_;
    message.msg_iovlen = std::min<size_t>(batch_.size() - first_, IOV_MAX);
    const ssize_t sent = ::sendmsg(socket_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        throw boost::system::system_error(errno, boost::system::system_category(), "bulk write");
      }
      if (!block) return;
      if (stopping) throw QZIOException("Server stopping.");
      pollfd descriptor{socket_, POLLOUT, 0};
      ::poll(&descriptor, 1, 10);
      continue;
    }
    // With entries of 100 and 50 bytes and 120 sent, the first is finished and the second keeps 30
    // bytes, starting at its byte 20.
    auto left = static_cast<size_t>(sent);
    while (left > 0) {
      iovec& entry = batch_[first_];
      const size_t taken = std::min(left, entry.iov_len);
      entry.iov_base = static_cast<uint8_t*>(entry.iov_base) + taken;
      entry.iov_len -= taken;
      left -= taken;
      if (entry.iov_len == 0) ++first_;
    }
  }
  batch_.clear();
  first_ = 0;
}

void BulkWriter::waitWritableOrReadable() const {
  pollfd descriptor{socket_, POLLOUT | POLLIN, 0};
  ::poll(&descriptor, 1, 1);
}

}  // namespace vorlix::simserver
