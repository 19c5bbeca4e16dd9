/*
 * Pins a thread to one CPU, builds request frames and times an operation against the same number
 * of raw round trips. alternateRoundTrips switches between the two in slices, so a slow change in
 * machine load falls on both sums, and adds to the figures it is given.
 */
#include "connection/testsupport/round_trips.h"

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "connection/testsupport/raw_binmsg_client.h"

namespace vorlix::testing {

namespace {

template <class Body>
double seconds(Body&& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

OnOneCpu::OnOneCpu() {
  if (sched_getaffinity(0, sizeof(saved_), &saved_) != 0) throw std::runtime_error("sched_getaffinity failed");
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    // The first CPU the saved mask allows is taken; threads and child processes that this thread
    // starts afterwards inherit the narrowed mask.
    if (!CPU_ISSET(cpu, &saved_)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof(one), &one) != 0) throw std::runtime_error("sched_setaffinity failed");
    return;
  }
}

// The 0 means the calling thread, so the object has to be destroyed on the thread that made it.
OnOneCpu::~OnOneCpu() { sched_setaffinity(0, sizeof(saved_), &saved_); }

std::vector<uint8_t> getFrame(const std::string& path, uint16_t reference) {
  return RawBinmsgClient::frame(4, reference, RawBinmsgClient::pathPayload(path));
}

std::vector<uint8_t> syncSetDoubleFrame(const std::string& path, uint16_t reference, double value) {
  auto payload = RawBinmsgClient::pathPayload(path);
  uint8_t bytes[8];
  std::memcpy(bytes, &value, 8);
  payload.insert(payload.end(), bytes, bytes + 8);
  return RawBinmsgClient::frame(20, reference, payload);
}

void alternateRoundTrips(uint16_t port, const std::function<std::vector<uint8_t>(uint16_t)>& frame,
                         const std::function<void(int)>& operation, int slices, int perSlice,
                         RoundTripFigures& figures) {
  RawBinmsgClient client(port);
  uint16_t reference = 0;
  for (int slice = 0; slice < slices; ++slice) {
    figures.rawSeconds += seconds([&] {
      for (int i = 0; i < perSlice; ++i) {
        // Runs through 1 to 65535 and skips 0: after 65535 the remainder is 0 and the next
        // reference is 1.
        reference = static_cast<uint16_t>(reference % 0xFFFF + 1);
        client.write(frame(reference));
        // Two frames are read per request; one left over would be taken for the answer to the
        // next.
        client.readFrame();
        client.readFrame();
      }
    });
    figures.seconds += seconds([&] {
      for (int i = 0; i < perSlice; ++i) operation(i);
    });
    figures.count += perSlice;
  }
}

}  // namespace vorlix::testing
