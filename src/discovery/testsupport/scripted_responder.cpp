/*
 * Runs a small UDP server on one background thread for discovery tests. The constructor opens the
 * sockets and starts the thread; the thread polls them, turns each datagram into a request,
 * records it and sends whatever replies the current script returns. The recorded requests, the
 * script and the answered count are shared with the test's threads under one mutex, while the
 * sockets are left alone as long as the thread runs. An event descriptor in the same poll lets the
 * destructor end the loop.
 */
#include "discovery/testsupport/scripted_responder.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace vorlix::testsupport {

namespace {

std::string addressText(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address, text, sizeof(text));
  return text;
}

// Parses with an error code, because an exception from malformed JSON would leave the responder
// thread and end the process. A text that is no JSON object, or whose id is missing or not a
// string, gives an empty id.
std::string requestId(const std::string& text) {
  boost::system::error_code error;
  const boost::json::value value = boost::json::parse(text, error);
  if (error || !value.is_object()) return {};
  const boost::json::value* id = value.get_object().if_contains("id");
  if (id == nullptr || !id->is_string()) return {};
  return std::string(id->get_string());
}

}  // namespace

// The thread starts last, so that run() can read the socket list without a lock.
ScriptedResponder::ScriptedResponder(std::vector<uint16_t> ports) : ports_(std::move(ports)) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  for (const uint16_t port : ports_) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Packet info and received TTL must be switched on here, or the kernel attaches neither to a
    // datagram and run() cannot fill in destination and ttl.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof(one));
    ::setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &one, sizeof(one));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
      error_ = "cannot bind port " + std::to_string(port) + ": " + std::strerror(errno);
      ::close(fd);
      continue;
    }
    ip_mreq membership{};
    ::inet_pton(AF_INET, "239.253.1.1", &membership.imr_multiaddr);
    ::inet_pton(AF_INET, "127.0.0.1", &membership.imr_interface);
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0) {
      // The socket is kept after a failed join, but ok() then reports false. A later failure
      // overwrites this text.
      error_ = std::string("cannot join the discovery group: ") + std::strerror(errno);
    }
    sockets_.push_back(fd);
  }
  thread_ = std::thread([this] { run(); });
}

// The order matters: the write wakes a poll that has no time-out, the join waits until the thread
// has finished, and only then are the descriptors it polls closed.
ScriptedResponder::~ScriptedResponder() {
  const uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof(one));
  thread_.join();
  for (const int fd : sockets_) ::close(fd);
  ::close(wakeFd_);
}

void ScriptedResponder::setScript(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

std::vector<ScriptedResponder::Request> ScriptedResponder::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ScriptedResponder::clearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

size_t ScriptedResponder::answered() const {
  std::lock_guard lock(mutex_);
  return answered_;
}

std::string ScriptedResponder::withId(std::string text, const std::string& id) {
  for (size_t position = text.find("$ID"); position != std::string::npos; position = text.find("$ID", position)) {
    text.replace(position, 3, id);
    // Continues behind the inserted id, so an id that itself contains "$ID" is not expanded again.
    position += id.size();
  }
  return text;
}

void ScriptedResponder::run() {
  std::vector<pollfd> polled;
  polled.push_back(pollfd{wakeFd_, POLLIN, 0});
  for (const int fd : sockets_) polled.push_back(pollfd{fd, POLLIN, 0});
  std::vector<char> buffer(65536);
  for (;;) {
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stopping comes first: datagrams still waiting in the sockets are dropped.
    if (polled[0].revents != 0) return;
    for (size_t i = 1; i < polled.size(); ++i) {
      if (!(polled[i].revents & POLLIN)) continue;
      sockaddr_in source{};
      std::array<char, 256> control{};
      iovec vector{buffer.data(), buffer.size()};
      // Built anew for each datagram, because recvmsg overwrites the name and control lengths with
      // the sizes it used.
      msghdr message{};
      message.msg_name = &source;
      message.msg_namelen = sizeof(source);
      message.msg_iov = &vector;
      message.msg_iovlen = 1;
      message.msg_control = control.data();
      message.msg_controllen = control.size();
      const ssize_t length = ::recvmsg(polled[i].fd, &message, 0);
      // A length of 0 is a valid empty datagram and is recorded like the others.
      if (length < 0) continue;
      Request request;
      request.port = ports_[i - 1];
      request.sender = addressText(source.sin_addr);
      request.senderPort = ntohs(source.sin_port);
      request.text.assign(buffer.data(), static_cast<size_t>(length));
      request.id = requestId(request.text);
      // The data is copied out with memcpy because it need not be aligned for its type. The TTL
      // arrives as IP_TTL although the option that requests it is IP_RECVTTL.
      for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != IPPROTO_IP) continue;
        if (header->cmsg_type == IP_PKTINFO) {
          in_pktinfo info{};
          std::memcpy(&info, CMSG_DATA(header), sizeof(info));
          request.destination = addressText(info.ipi_addr);
        } else if (header->cmsg_type == IP_TTL) {
          int ttl = 0;
          std::memcpy(&ttl, CMSG_DATA(header), sizeof(ttl));
          request.ttl = ttl;
        }
      }
      answer(polled[i].fd, request);
      // Taken only after answer(), which locks the same non-recursive mutex. Counting last means
      // that a test waiting for answered() finds the replies already sent.
      std::lock_guard lock(mutex_);
      ++answered_;
    }
  }
}

void ScriptedResponder::answer(int socket, const Request& request) {
  Script script;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    // Copied so that the script runs without the lock; it may then call requests() or setScript()
    // without a deadlock.
    script = script_;
  }
  if (!script) return;
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_port = htons(request.senderPort);
  ::inet_pton(AF_INET, request.sender.c_str(), &destination.sin_addr);
  for (const Reply& reply : script(request)) {
    int fd = socket;
    if (!reply.from.empty()) {
      // The port stays 0 in the bind below, so the kernel picks a free one: such a reply differs
      // from the discovery socket in port as well as address.
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, reply.from.c_str(), &from.sin_addr);
      ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof(from));
    }
    ::sendto(fd, reply.text.data(), reply.text.size(), 0, reinterpret_cast<const sockaddr*>(&destination),
             sizeof(destination));
    if (fd != socket) ::close(fd);
  }
}

}  // namespace vorlix::testsupport
