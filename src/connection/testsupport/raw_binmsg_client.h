// A plain blocking socket that speaks the binary protocol by hand: the baseline of
// the benchmarks (the same bytes from the same server, read without the library's
// transport) and a peer for tests that must see the bytes themselves. One thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vorlix::testing {

class RawBinmsgClient {
 public:
  struct Frame {
    uint16_t type = 0;
    uint16_t reference = 0;
    std::vector<uint8_t> payload;
  };

  // Connects to 127.0.0.1, reads the greeting, answers with the protocol line of
  // API level 6 and reads the acceptance; throws std::runtime_error on failure.
  explicit RawBinmsgClient(uint16_t port);
  ~RawBinmsgClient();
  RawBinmsgClient(const RawBinmsgClient&) = delete;
  RawBinmsgClient& operator=(const RawBinmsgClient&) = delete;

  // Writes the bytes as they are.
  void write(const std::vector<uint8_t>& bytes);
  // The bytes of one frame: header and payload.
  static std::vector<uint8_t> frame(uint16_t type, uint16_t reference, const std::vector<uint8_t>& payload);
  // A payload made of one path string (u16 length and bytes).
  static std::vector<uint8_t> pathPayload(const std::string& path);
  // Reads one whole frame.
  Frame readFrame();
  // Reads frames until one with the type and reference arrives; others are skipped.
  Frame readUntil(uint16_t type, uint16_t reference);
  // Subscribes the path and waits for the acknowledgement.
  void subscribe(const std::string& path, uint16_t reference);
  // Reads and throws away exactly `bytes` bytes, in reads of up to 1 MiB.
  void discard(uint64_t bytes);

 private:
  void readExactly(uint8_t* into, size_t bytes);

  struct Socket;
  std::unique_ptr<Socket> socket_;
  std::vector<uint8_t> scratch_;
};

}  // namespace vorlix::testing
