// A simulated data server speaking the binary message protocol on loopback, for
// tests and demonstrations. Each accepted connection is served by a thread of its
// own; the node tree is shared. This is the protocol core: what the devices do comes
// from the features (features/feature.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "simserver/scope_stream.h"
#include "simserver/sim_node_tree.h"

namespace vorlix::simserver {

// Misbehaviour on request, for the error paths of clients.
struct FaultOptions {
  enum class AfterSubscribe {
    none,
    shortLengthFrame,      // a frame header whose length is below 12
    oversizedLengthFrame,  // a frame header whose length exceeds any frame
    closeSocket,           // the connection is closed
  };

  std::chrono::milliseconds greetingDelay{0};  // before the greeting line
  std::chrono::milliseconds acceptDelay{0};    // between the client line and the acceptance
  std::chrono::milliseconds replyDelay{0};     // before each reply
  bool sendNoGreeting = false;                 // stay silent after accepting the socket
  bool sendNoAcceptance = false;               // never accept the client line
  // Answer the client line with an error frame of this code (0: accept normally).
  uint16_t helloErrorCode = 0;
  std::string helloErrorText;
  // Deliver every reply and value frame one byte at a time.
  bool byteByByte = false;
  // Stop reading the socket once the handshake is done.
  bool stopReading = false;
  AfterSubscribe afterSubscribe = AfterSubscribe::none;
  // Close the socket after this many pushed value frames (negative: never).
  int64_t closeAfterValueFrames = -1;
  // The process stops itself (SIGSTOP) before it sends the N-th value frame pushed
  // for this path on a connection, once everything before that frame is written:
  // a server that stalls at a chosen point of a transfer until the test resumes it
  // (SIGCONT). Only for the server as a process of its own (vorlix-simserver).
  std::string stopBeforeValuePath;  // lower case; empty: never
  uint64_t stopBeforeValueFrame = 0;
  // The closes above reset the connection (RST) instead of shutting it down.
  bool resetOnClose = false;
  // Leave out one demodulator sample of a stream each time at least this many
  // were sent (0: never), so that clients see sample loss.
  uint64_t skipSampleEvery = 0;
  // Status word of the acknowledgement of byte-array sets (1: one value follows).
  uint32_t setBytesStatus = 1;
  // Added to the byte count that the value after a byte-array set acknowledges.
  int64_t setBytesCountOffset = 0;
  // Answer a high-level get with nothing at all.
  bool silentGetNodes = false;
  // Answer the vector block with this index (counted per session) with an error frame.
  int64_t failVectorBlock = -1;
  // Tamber server: the echo nodes do not follow what is written.
  bool silentEcho = false;
  // Gets of this path (lower case; empty: none) are answered only after the
  // delay, while the connection goes on streaming and answering other requests.
  std::string slowGetPath;
  std::chrono::milliseconds slowGetDelay{0};
};

struct SimServerOptions {
  uint16_t port = 0;  // 0: an ephemeral port
  // The decimal revision in the greeting and in /qz/about/revision.
  uint32_t revision = 220835048;
  // A whole greeting line (without line end) replacing the default one.
  std::string greeting;
  // Greet as the older Tamber server ("qzServer V...") and accept its client lines.
  bool tamber = false;
  // The devices served, each "devN[:TYPE[:OPT,OPT...]]": serial, the type that
  // "/devN/features/devtype" reports and the option codes of "/devN/features/options"
  // (a bare serial is a VeskLI with options MF, PID and MOD).
  std::vector<std::string> devices{"dev1234"};
  // Start values (path, value text) applied once the devices are made, in order: any
  // node, read-only ones too; a missing node is made (SimNodeTree::setStartValue).
  std::vector<std::pair<std::string, std::string>> startValues;
  double clockbase = 210e6;
  FaultOptions faults;
  // What every enabled demodulator streams: x + iy = amplitude * e^(i 2 pi
  // frequency t), t the sample's timestamp in seconds (the frequency may be
  // negative).
  struct DemodTone {
    double amplitude = 1e-3;
    double frequency = 0.5;
  };
  DemodTone demodTone;
  // Largest number of demodulator samples in one value frame.
  uint32_t maxSamplesPerFrame = 1024;
  // Flood mode: a subscribed demodulator sample node streams as fast as the socket
  // takes it, each frame of `maxSamplesPerFrame` samples copied from frames made at
  // subscription with only the timestamps rewritten (spaced by the demodulator's
  // rate, without gaps, running ahead of the clock).
  bool flood = false;
  // Data bytes in one pushed vector block (at most 65503).
  uint32_t vectorBlockBytes = 32768;
  // What a subscription to a scope wave node streams.
  ScopeStreamOptions scope;
  // Print "request <message type> <path>" on standard output for every request
  // frame, followed by " <value>" for the sets and vector blocks (trace_text.h), and
  // "session opened" / "session closed" around every connection that passed the
  // handshake, so that a test driving the program sees what its clients did.
  bool traceRequests = false;
  // Arguments of the features' own options as given, by option name, in order.
  std::map<std::string, std::vector<std::string>> featureArguments;
};

class Feature;

class SimServer {
 public:
  // Makes the devices and applies the start values; throws std::invalid_argument for
  // a malformed or repeated device or a start value that its node cannot take.
  explicit SimServer(SimServerOptions options = {});
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  // Binds 127.0.0.1 and starts accepting; returns the port.
  uint16_t start();
  // Closes the listener and every connection, and joins their threads.
  void stop();
  uint16_t port() const noexcept { return port_; }

  SimNodeTree& tree() noexcept { return tree_; }
  const SimServerOptions& options() const noexcept { return options_; }
  // Every client protocol line received, without its line feed.
  std::vector<std::string> clientLines() const;
  // The references of every request frame received, in order.
  std::vector<uint16_t> requestReferences() const;
  // Message types of every request frame received, in order.
  std::vector<uint16_t> requestTypes() const;
  size_t sessionCount() const;
  // Server time in device clock ticks.
  uint64_t nowTicks() const;
  // Sends a frame as it is to every connected session (after the handshake).
  void inject(uint16_t type, uint16_t reference, std::vector<uint8_t> payload);

  struct Session;
  struct Listener;

  // Bytes of one flood frame of `samples` samples for the path (header included).
  static uint64_t floodFrameBytes(const std::string& path, uint32_t samples) noexcept;

 private:
  friend struct Session;
  void acceptLoop();
  void record(const std::string& clientLine);
  void record(uint16_t type, uint16_t reference, const std::string& path, const uint8_t* block, size_t size);
  void traceSession(const char* what);

  SimServerOptions options_;
  SimNodeTree tree_;
  std::vector<std::unique_ptr<Feature>> features_;
  std::atomic<uint64_t> lastSessionId_{0};
  std::chrono::steady_clock::time_point started_;
  std::unique_ptr<Listener> listener_;
  std::atomic<bool> stopping_{false};
  uint16_t port_ = 0;
  std::thread acceptThread_;
  mutable std::mutex sessionsMutex_;
  std::vector<std::shared_ptr<Session>> sessions_;
  mutable std::mutex recordMutex_;
  std::vector<std::string> clientLines_;
  std::vector<uint16_t> references_;
  std::vector<uint16_t> types_;
};

}  // namespace vorlix::simserver
