// vorlix-simserver: serves a simulated lock-in instrument over the binary message
// protocol on 127.0.0.1 until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "simserver/sim_server.h"

namespace {

void usage() {
  std::cerr << "usage: vorlix-simserver [--port N] [--revision R] [--greeting TEXT] [--tamber]\n"
               "                        [--device devNNNN]... [--greeting-delay MS] [--reply-delay MS]\n"
               "                        [--close-after-values N] [--byte-by-byte] [--skip-sample-every N]\n"
               "                        [--samples-per-frame N] [--flood] [--trace]\n"
               "  --flood  subscribed demodulator samples stream as fast as the socket takes them,\n"
               "           from frames made ahead of time (only the timestamps are rewritten)\n"
               "  --trace  print 'request TYPE PATH' for every request frame received and\n"
               "           'session opened' / 'session closed' around every connection\n";
}

bool parseNumber(const char* text, unsigned long long limit, unsigned long long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && value <= limit;
}

}  // namespace

int main(int argc, char** argv) {
  vorlix::simserver::SimServerOptions options;
  bool devicesGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    unsigned long long number = 0;
    if (arg == "--port" && hasValue && parseNumber(argv[i + 1], 65535, number)) {
      options.port = static_cast<uint16_t>(number);
      ++i;
    } else if (arg == "--revision" && hasValue && parseNumber(argv[i + 1], 0xFFFFFFFFull, number)) {
      options.revision = static_cast<uint32_t>(number);
      ++i;
    } else if (arg == "--greeting" && hasValue) {
      options.greeting = argv[++i];
    } else if (arg == "--tamber") {
      options.tamber = true;
    } else if (arg == "--device" && hasValue) {
      if (!devicesGiven) options.devices.clear();
      devicesGiven = true;
      options.devices.push_back(argv[++i]);
    } else if (arg == "--greeting-delay" && hasValue && parseNumber(argv[i + 1], 600000, number)) {
      options.faults.greetingDelay = std::chrono::milliseconds(number);
      ++i;
    } else if (arg == "--reply-delay" && hasValue && parseNumber(argv[i + 1], 600000, number)) {
      options.faults.replyDelay = std::chrono::milliseconds(number);
      ++i;
    } else if (arg == "--close-after-values" && hasValue && parseNumber(argv[i + 1], 1ull << 40, number)) {
      options.faults.closeAfterValueFrames = static_cast<int64_t>(number);
      ++i;
    } else if (arg == "--skip-sample-every" && hasValue && parseNumber(argv[i + 1], 1ull << 40, number)) {
      options.faults.skipSampleEvery = number;
      ++i;
    } else if (arg == "--samples-per-frame" && hasValue && parseNumber(argv[i + 1], 65000, number) && number > 0) {
      options.maxSamplesPerFrame = static_cast<uint32_t>(number);
      ++i;
    } else if (arg == "--trace") {
      options.traceRequests = true;
    } else if (arg == "--flood") {
      options.flood = true;
    } else if (arg == "--byte-by-byte") {
      options.faults.byteByByte = true;
    } else if (arg == "--help" || arg == "-h") {
      usage();
      return 0;
    } else {
      std::cerr << "vorlix-simserver: unknown or incomplete argument '" << arg << "'\n";
      usage();
      return 2;
    }
  }

  // Signals are taken by sigwait below, not by any thread of the server.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  vorlix::simserver::SimServer server(options);
  uint16_t port = 0;
  try {
    port = server.start();
  } catch (const std::exception& error) {
    std::cerr << "vorlix-simserver: cannot listen: " << error.what() << "\n";
    return 1;
  }
  std::cout << "listening on " << port << std::endl;

  int received = 0;
  sigwait(&signals, &received);
  server.stop();
  return 0;
}
