// vorlix-demo: a client session against a data server.
//
//   vorlix-demo                  starts the simulated data server and uses it
//   vorlix-demo HOST PORT [DEV]  uses the data server at HOST:PORT (device DEV,
//                                else the first device the server lists)
//   vorlix-demo --help           prints this usage
//
// It connects, sets and reads a few nodes, subscribes to a demodulator stream,
// polls it for a second and prints what arrived.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/node_path.h"
#include "foundation/qz_exception.h"
#include "foundation/version_triple.h"
#include "nodedata/qz_data.h"
#include "session/client_session.h"

namespace {

using namespace vorlix;

// The simulated data server as a child process, on an ephemeral loopback port.
class SimulatedServer {
 public:
  // Starts the server as a child whose standard output is a pipe, and returns only once the port
  // is known from its first line. On any other outcome it calls stop() itself before throwing,
  // since no destructor runs for an object whose constructor threw.
  SimulatedServer() {
    int ends[2];
    if (pipe(ends) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // The child's output now goes into the pipe; the two original descriptors are no longer
      // needed once the copy exists.
      dup2(ends[1], STDOUT_FILENO);
      close(ends[0]);
      close(ends[1]);
      execl(VORLIX_SIMSERVER_PATH, VORLIX_SIMSERVER_PATH, "--port", "0", static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit ends the child without flushing stream buffers or
      // running exit handlers copied from the parent, which then sees the pipe close.
      _exit(127);
    }
    // While the parent held a write end, read would never report the end of the output, even after
    // the child had died.
    close(ends[1]);
    std::string output;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits in steps of 100 ms so that the 10 s limit is checked even when the server stays
    // silent. The line may arrive in pieces, hence the search for the newline in everything
    // gathered so far.
    while (output.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd descriptor{ends[0], POLLIN, 0};
      if (::poll(&descriptor, 1, 100) <= 0) continue;
      char chunk[128];
      const ssize_t n = read(ends[0], chunk, sizeof chunk);
      if (n <= 0) break;
      output.append(chunk, static_cast<size_t>(n));
    }
    close(ends[0]);
    const std::string prefix = "listening on ";
    // rfind with position 0 tests only the start of the text, so output that merely contains the
    // prefix further on is rejected.
    if (output.rfind(prefix, 0) != 0) {
      stop();
      throw std::runtime_error("the simulated data server did not start");
    }
    // With "listening on 8004" and a newline, the text from index 13 on is parsed, and stoul stops
    // at the newline, giving 8004.
    port_ = static_cast<uint16_t>(std::stoul(output.substr(prefix.size())));
  }
  ~SimulatedServer() { stop(); }
  // Two copies would hold the same pid, and each destructor would signal and wait for it.
  SimulatedServer(const SimulatedServer&) = delete;
  SimulatedServer& operator=(const SimulatedServer&) = delete;

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  // Can be called repeatedly: pid_ becomes -1 after the first time. The guard also matters because
  // kill treats 0 and -1 as groups of processes. waitpid blocks until the child has ended, so no
  // zombie is left.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// Walks the names at the root of the node tree and returns the first one that isDeviceId accepts,
// without its leading slash, because run() adds that slash when it builds paths.
std::string firstDevice(ClientSession& session) {
  for (const std::string& name : session.listNodes(NodePaths("/"), 0)) {
    std::string level = name;
    if (!level.empty() && level.front() == '/') level.erase(0, 1);
    if (isDeviceId(level)) return level;
  }
  throw std::runtime_error("the data server lists no device");
}

std::string lowerCase(std::string text) {
  // tolower is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Throws naming the device and the server when the server has no such device
// connected (it lists its devices, comma-separated, in /qz/devices/connected).
void requireConnected(ClientSession& session, const std::string& device, const std::string& server) {
  const std::string connected = session.getString(NodePath("/qz/devices/connected"));
  std::istringstream names(connected);
  // Compares whole names without regard to case: "A1,B2" is tried as "A1", then "B2". An empty
  // list gives no name at all and falls through to the throw.
  for (std::string name; std::getline(names, name, ',');) {
    if (lowerCase(name) == lowerCase(device)) return;
  }
  throw std::runtime_error("device " + device + " is not connected to the data server at " + server +
                           (connected.empty() ? " (it has no device connected)" : " (connected: " + connected + ")"));
}

// An empty device means "take the first one listed"; the parameter is a copy because it is filled
// in here.
void run(const std::string& host, uint16_t port, std::string device) {
  ClientSession session(host, port, QZ_API_LEVEL_6);
  session.connect();
  std::cout << "Connected to " << host << ":" << port << ", data server revision "
            << session.getInt(NodePath("/qz/about/revision")) << "\n";
  if (device.empty()) {
    device = firstDevice(session);
  } else {
    // Checked before the first device path is used, so a mistyped name is reported as such and not
    // as a node that cannot be read.
    requireConnected(session, device, host + ":" + std::to_string(port));
  }
  const std::string base = "/" + device;
  // The time base is in seconds per tick, so the factor 1e9 below turns it into nanoseconds.
  const double tick = session.getTimeBase(base + "/demods/0/sample");
  std::cout << "Device " << device << ", " << tick * 1e9 << " ns per timestamp tick\n";

  std::cout << "\n== Set and get\n";
  const NodePath frequency(base + "/oscs/0/freq");
  session.setDouble(frequency, 1.25e5);
  std::cout << frequency.str() << " = " << session.getDouble(frequency) << " Hz\n";
  const NodePath rate(base + "/demods/0/rate");
  // syncSetDouble returns the value the server settled on, which can differ from the one
  // requested.
  std::cout << "asked " << rate.str() << " = 100e6, the server took " << session.syncSetDouble(rate, 100e6)
            << " Sa/s\n";
  std::cout << rate.str() << " = " << session.syncSetDouble(rate, 2000) << " Sa/s\n";
  const NodePath enable(base + "/demods/0/enable");
  session.setInt(enable, 1);
  std::cout << enable.str() << " = " << session.getInt(enable) << "\n";
  try {
    // Expected to throw; catching it here lets the session go on, while an exception from the
    // other calls ends run().
    session.getDouble(NodePath(base + "/no/such/node"));
  } catch (const QZException& error) {
    std::cout << "a missing node: " << error.what() << "\n";
  }

  std::cout << "\n== Subscribe and poll for one second\n";
  const NodePath sample(base + "/demods/0/sample");
  session.subscribe(sample);
  const auto start = std::chrono::steady_clock::now();
  const CoreNodeTree tree = session.poll(1.0, 100, kPollFlagDetect);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  session.unsubscribe(sample);
  std::cout << "poll took " << std::fixed << std::setprecision(3) << seconds << " s, " << tree.size()
            << " node(s) arrived\n";
  // Only the fixed notation is dropped. The precision of 3 stays, now meaning three significant
  // digits for the numbers below.
  std::cout.unsetf(std::ios::fixed);
  for (const auto& [path, node] : tree) {
    // The tree holds nodes of different value types; the cast yields null for those that are not
    // demodulator samples, and they get only a chunk count.
    const auto* demod = dynamic_cast<const qzData<CoreDemodSample>*>(node.get());
    if (demod == nullptr) {
      std::cout << path << ": " << node->chunkCount() << " chunk(s)\n";
      continue;
    }
    const auto& chunk = *demod->chunks().back();
    const auto& samples = chunk.samples;
    std::cout << path << ": " << samples.size() << " samples";
    // A rate needs a nonzero span, hence two samples. n samples enclose n - 1 intervals: 2001
    // samples over 1 s give 2000 Sa/s.
    if (samples.size() >= 2) {
      const double span = static_cast<double>(samples.back().timestamp - samples.front().timestamp) * node->timeBase();
      double magnitude = 0;
      for (const CoreDemodSample& s : samples) magnitude += std::hypot(s.x, s.y);
      std::cout << " over " << span << " s (" << static_cast<double>(samples.size() - 1) / span
                << " Sa/s), timestamps " << samples.front().timestamp << " .. " << samples.back().timestamp
                << ", mean |x+iy| " << magnitude / static_cast<double>(samples.size()) << " V, "
                << (chunk.continuousTime.dataloss ? "samples lost" : "no sample lost");
    }
    std::cout << "\n";
  }
  session.disconnect();
}

}  // namespace

constexpr const char* kUsage =
    "usage: vorlix-demo [HOST PORT [DEVICE]]\n"
    "Without arguments starts the simulated data server and uses it; with HOST and PORT\n"
    "uses that data server (device DEVICE, else the first device it lists).\n";

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  // A lone argument other than a help switch also lands here. Status 2 means wrong usage, 1 a
  // failure while running.
  if (argc != 1 && argc != 3 && argc != 4) {
    std::cerr << kUsage;
    return 2;
  }
  std::cout << "vorlix " << VersionTriple::current << " (revision " << VersionTriple::current.toRevision() << ")\n";
  try {
    if (argc == 1) {
      // Lives until the end of this branch, so the child is stopped after run() has returned or
      // thrown and its session is gone.
      SimulatedServer server;
      std::cout << "Started the simulated data server (process " << server.pid() << ")\n";
      run("127.0.0.1", server.port(), "");
    } else if (argc == 3 || argc == 4) {
      const unsigned long port = std::strtoul(argv[2], nullptr, 10);
      // strtoul gives 0 for text without digits, so the test for 0 catches that too; the upper
      // bound keeps the cast to uint16_t from wrapping.
      if (port == 0 || port > 65535) throw std::runtime_error(std::string("not a port: ") + argv[2]);
      run(argv[1], static_cast<uint16_t>(port), argc == 4 ? argv[3] : "");
    }
  } catch (const std::exception& error) {
    // What was printed comes first, also where both streams go to one pipe.
    std::cout.flush();
    std::cerr << "vorlix-demo: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
