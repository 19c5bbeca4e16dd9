// vorlix-poll-soak: polls demodulator streams of the simulated server in flood
// mode (as fast as the socket takes them) through ClientSession::poll for a long
// time, dropping each tree as a poll loop does, and reports resident memory: the
// peak during the warm-up (by default the first minute), the peak after it and
// the final value, beside the largest tree in each part. Memory is flat when the
// peak after the warm-up exceeds the peak during it by no more than the largest
// tree grew (a faster stream fills larger trees), give or take 5% or 16 MiB; the
// exit status is 0 then and 1 otherwise. It also reports the peak over the
// largest tree: what the session holds beyond the data it hands out.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <string>

#include "connection/testsupport/flood_stream.h"
#include "connection/testsupport/sim_server_process.h"
#include "foundation/node_path.h"
#include "nodedata/qz_data.h"
#include "session/client_session.h"

namespace {

using namespace vorlix;
using Clock = std::chrono::steady_clock;

struct Options {
  double seconds = 600;
  double warmUpSeconds = 60;
  double recordingSeconds = 0.1;
  size_t streams = 1;
};

void usage() {
  std::cerr << "usage: vorlix-poll-soak [--seconds S] [--warm-up S] [--recording S] [--streams N]\n"
               "  --seconds    length of the run (default 600)\n"
               "  --warm-up    time after which memory must stay flat (default 60, at most a third of the run)\n"
               "  --recording  recording time of each poll (default 0.1)\n"
               "  --streams    demodulator streams polled at once, 1 to 8 (default 1)\n";
}

bool parse(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    char* end = nullptr;
    const double value = std::strtod(argv[++i], &end);
    if (end == argv[i] || *end != '\0' || !(value > 0)) return false;
    if (arg == "--seconds") {
      options.seconds = value;
    } else if (arg == "--warm-up") {
      options.warmUpSeconds = value;
    } else if (arg == "--recording") {
      options.recordingSeconds = value;
    } else if (arg == "--streams" && value <= 8 && value == static_cast<double>(static_cast<size_t>(value))) {
      options.streams = static_cast<size_t>(value);
    } else {
      return false;
    }
  }
  options.warmUpSeconds = std::min(options.warmUpSeconds, options.seconds / 3);
  return true;
}

// Resident set size of this process in bytes (0 when it cannot be read).
uint64_t residentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

double mib(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse(argc, argv, options)) {
    usage();
    return 2;
  }
  testing::SimServerProcess server({"--flood"});
  testing::enableFloodStreams(server.port(), options.streams);
  ClientSession session("127.0.0.1", server.port(), QZ_API_LEVEL_6);
  session.connect();
  for (const auto& path : testing::floodStreamPaths(options.streams)) session.subscribe(NodePath(path));

  std::cout << std::fixed << std::setprecision(1) << "polling " << options.streams << " stream(s) for "
            << options.seconds << " s, recording time " << std::setprecision(3) << options.recordingSeconds
            << " s, warm-up " << std::setprecision(1) << options.warmUpSeconds << " s\n";
  const auto start = Clock::now();
  const auto seconds = [&start] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  const double reportEvery = std::max(options.seconds / 20, options.recordingSeconds);
  double nextReport = reportEvery;
  uint64_t warmUpPeak = 0;
  uint64_t laterPeak = 0;
  uint64_t warmUpTree = 0;
  uint64_t laterTree = 0;
  uint64_t samples = 0;
  uint64_t samplesSinceReport = 0;
  double lastReport = 0;
  uint64_t polls = 0;
  for (double now = 0; now < options.seconds; now = seconds()) {
    const uint64_t got = testing::demodSamples(session.poll(options.recordingSeconds, 100, 0));
    samples += got;
    samplesSinceReport += got;
    ++polls;
    const uint64_t resident = residentBytes();
    const double at = seconds();
    const bool warmingUp = at <= options.warmUpSeconds;
    uint64_t& peak = warmingUp ? warmUpPeak : laterPeak;
    peak = std::max(peak, resident);
    uint64_t& largestTree = warmingUp ? warmUpTree : laterTree;
    largestTree = std::max(largestTree, got * sizeof(CoreDemodSample));
    if (at >= nextReport) {
      std::cout << std::setprecision(1) << "t=" << std::setw(6) << at << " s  polls " << std::setw(7) << polls
                << "  " << std::setprecision(2) << std::setw(7)
                << static_cast<double>(samplesSinceReport) / (at - lastReport) / 1e6 << " MSa/s  RSS "
                << std::setprecision(1) << std::setw(8) << mib(resident) << " MiB  peak " << std::setw(8)
                << mib(std::max(warmUpPeak, laterPeak)) << " MiB" << std::endl;
      samplesSinceReport = 0;
      lastReport = at;
      nextReport += reportEvery;
    }
  }
  const uint64_t finalResident = residentBytes();
  const double total = seconds();
  const uint64_t treeGrowth = laterTree > warmUpTree ? laterTree - warmUpTree : 0;
  const uint64_t allowed = warmUpPeak + treeGrowth + std::max<uint64_t>(warmUpPeak / 20, uint64_t{16} << 20);
  const bool flat = laterPeak <= allowed;
  std::cout << std::setprecision(2) << "samples " << samples << " in " << polls << " polls, "
            << static_cast<double>(samples) / total / 1e6 << " MSa/s\n"
            << std::setprecision(1) << "largest tree in the first " << options.warmUpSeconds
            << " s: " << mib(warmUpTree) << " MiB; after it: " << mib(laterTree) << " MiB\n"
            << "peak RSS in the first " << options.warmUpSeconds << " s: " << mib(warmUpPeak)
            << " MiB; peak RSS after it: " << mib(laterPeak) << " MiB; final RSS: " << mib(finalResident)
            << " MiB\n"
            << std::setprecision(2) << "peak RSS over the largest tree: "
            << static_cast<double>(std::max(warmUpPeak, laterPeak)) /
                   static_cast<double>(std::max<uint64_t>(std::max(warmUpTree, laterTree), 1))
            << "\n"
            << "memory " << (flat ? "flat" : "grew") << " after the warm-up" << std::endl;
  return flat ? 0 : 1;
}
