// Test support: a data-server stand-in for discovery. It listens on the discovery
// ports (unicast and the multicast group on the loopback adapter), records every
// request and answers each with the datagrams its script gives.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorlix::testsupport {

class ScriptedResponder {
 public:
  struct Request {
    uint16_t port = 0;         // the discovery port it arrived on
    std::string sender;        // source address
    uint16_t senderPort = 0;
    std::string destination;   // destination address (127.0.0.1 or the group)
    int ttl = -1;              // IP time-to-live of the datagram
    std::string text;
    std::string id;            // the request's "id", empty when unreadable
  };

  struct Reply {
    Reply(std::string text, std::string from = {}) : text(std::move(text)), from(std::move(from)) {}
    std::string text;
    std::string from;  // source address to send from; empty: the receiving socket
  };

  using Script = std::function<std::vector<Reply>(const Request&)>;

  // Binds the ports; ok() tells whether that worked.
  explicit ScriptedResponder(std::vector<uint16_t> ports);
  ~ScriptedResponder();
  ScriptedResponder(const ScriptedResponder&) = delete;
  ScriptedResponder& operator=(const ScriptedResponder&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  void setScript(Script script);
  std::vector<Request> requests() const;
  void clearRequests();
  // Requests answered so far: every datagram of their answer has been sent.
  size_t answered() const;

  // The text with every "$ID" replaced by the id.
  static std::string withId(std::string text, const std::string& id);

 private:
  void run();
  void answer(int socket, const Request& request);

  std::vector<uint16_t> ports_;
  std::vector<int> sockets_;
  int wakeFd_ = -1;
  std::string error_;
  mutable std::mutex mutex_;
  Script script_;
  std::vector<Request> requests_;
  size_t answered_ = 0;
  std::thread thread_;
};

}  // namespace vorlix::testsupport
