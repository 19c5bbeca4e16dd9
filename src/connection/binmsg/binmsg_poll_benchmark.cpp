// Demodulator samples streamed from the simulated server through poll on loopback,
// beside the raw loopback TCP throughput of the same number of bytes in the same run.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <memory>
#include <thread>

#include "connection/binmsg/binmsg_connection.h"
#include "connection/testsupport/sim_server_process.h"
#include "foundation/node_path.h"
#include "nodedata/qz_event.h"

namespace {

using namespace vorlix;
namespace asio = boost::asio;
using asio::ip::tcp;

// Seconds to move `bytes` over a plain loopback socket in 1 MiB writes.
double rawLoopbackSeconds(uint64_t bytes) {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor listens from here on, so the writer can
  // connect before accept is called.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::thread writer([port = acceptor.local_endpoint().port(), bytes] {
    asio::io_context writerIo;
    tcp::socket socket(writerIo);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    socket.set_option(tcp::no_delay(true));
    std::vector<uint8_t> chunk(1 << 20, 0x5A);
    for (uint64_t sent = 0; sent < bytes;) {
      // The last write is cut to the remainder: 2.5 MiB goes out as 1, 1 and 0.5 MiB.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - sent));
      asio::write(socket, asio::buffer(chunk.data(), n));
      sent += n;
    }
  });
  tcp::socket socket(io);
  acceptor.accept(socket);
  std::vector<uint8_t> buffer(1 << 20);
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t received = 0; received < bytes;) {
    // read_some returns with whatever has arrived, so the byte total ends the loop, not the number
    // of reads.
    received += socket.read_some(asio::buffer(buffer));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  writer.join();
  return seconds;
}

// Each iteration polls until a quarter of a second's samples at the requested rate have come in;
// the raw baseline then runs once, with the byte total of all iterations.
void BM_PollDemodulatorSamples(benchmark::State& state) {
  simserver::SimServerOptions options;
  auto server = testing::startSimServer(options);
  BinmsgConnection connection;
  connection.connect("127.0.0.1", server->port(), QZ_API_LEVEL_6);
  const double rate = static_cast<double>(state.range(0));
  connection.setDoubleData(NodePath("/dev1234/demods/0/rate"), rate, SetValueMode::sync);
  connection.subscribe(NodePath("/dev1234/demods/0/sample"));
  auto event = std::make_unique<QZEvent>();

  // Rounds down: a rate of 1674 asks for 418 samples.
  const uint64_t samplesPerIteration = static_cast<uint64_t>(rate / 4);
  uint64_t samples = 0;
  uint64_t bytes = 0;
  double seconds = 0;
  for (auto _ : state) {
    uint64_t got = 0;
    const auto start = std::chrono::steady_clock::now();
    while (got < samplesPerIteration) {
      const uint64_t n = connection.poll(*event, 100);
      // Events of other types count neither towards the loop's target nor towards the bytes that
      // the baseline repeats.
      if (event->valueType == QZ_VALUE_TYPE_DEMOD_SAMPLE) {
        got += event->count;
        bytes += n;
      }
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Adds what was received, not what was asked for, since the last event can overshoot the
    // target.
    samples += got;
  }
  const double rawSeconds = rawLoopbackSeconds(bytes);
  state.counters["samples_per_s"] = static_cast<double>(samples) / seconds;
  state.counters["poll_MB_per_s"] = static_cast<double>(bytes) / seconds / 1e6;
  state.counters["raw_tcp_MB_per_s"] = static_cast<double>(bytes) / rawSeconds / 1e6;
  // Takes 64 bytes for a sample, to bring the raw rate into the same unit as samples_per_s.
  state.counters["raw_tcp_samples_per_s"] = static_cast<double>(bytes / 64) / rawSeconds;
}
BENCHMARK(BM_PollDemodulatorSamples)->Arg(1674)->Arg(209250)->Arg(1674107)->Arg(14062500)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
