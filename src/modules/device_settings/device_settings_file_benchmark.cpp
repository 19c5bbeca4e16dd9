// Saving and loading the settings of a device with 10,000 setting nodes against
// the simulated server, each beside the baseline measured in the same
// iteration: a plain get of the device's setting nodes and a listing of its
// setting leaves, the two server round trips that a save and a load build on.
// The ratios are what fetching into a tree, the XML layout, the file and the
// per-node writes cost on top. The first iteration (fresh session caches, cold
// file) is reported apart from the mean of the others.
#include <benchmark/benchmark.h>

#include <boost/filesystem/operations.hpp>
#include <boost/optional.hpp>

#include <chrono>
#include <string>

#include "connection/testsupport/sim_server_process.h"
#include "foundation/node_path.h"
#include "modules/device_settings/device_settings_file.h"
#include "nodedata/core_node_tree.h"
#include "session/client_session.h"
#include "session/device_type_lookup.h"
#include "simserver/sim_server.h"

namespace vorlix {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
namespace fs = boost::filesystem;

constexpr int kNodes = 10000;
constexpr int kIterations = 4;  // the first is the cold one

void BM_SaveAndLoadAgainstGetAndList(benchmark::State& state) {
  simserver::SimServerOptions options;
  options.devices = {"dev1:LornLI:PID"};
  for (int i = 0; i < kNodes; ++i) {
    options.startValues.emplace_back("/dev1/bench/" + std::to_string(i / 100) + "/value" + std::to_string(i % 100),
                                     std::to_string(i) + ".5");
  }
  const auto server = vorlix::testing::startSimServer(options);
  ClientSession session("127.0.0.1", server->port(), QZ_API_LEVEL_6);
  session.connect();
  const fs::path file = fs::temp_directory_path() / fs::unique_path("settings-bench-%%%%%%%%.xml");

  Seconds baseline{0}, save{0}, load{0}, coldBaseline{0}, coldSave{0}, coldLoad{0};
  bool first = true;
  size_t listed = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const auto nodes = session.get(NodePaths("/dev1"), 8);
    listed = session.listNodes(NodePaths("/dev1"), 15).size();
    const auto t1 = Clock::now();
    CoreNodeTree fetched;
    fetchDeviceSettings(session, fetched, "dev1");
    SettingsTree tree;
    SettingsTree& section = addDeviceSection(tree);
    settingsDeviceToTree(section, getDeviceType(session, "dev1"), "dev1");
    settingsNodesToTree(section, fetched, "dev1");
    ptreeToFile(tree, file);
    const auto t2 = Clock::now();
    SettingsTree read = readSettingsFile(file);
    settingsFromTree(session, *findDeviceSection(read, "deviceSettings", "deviceSerial", "dev1"), "dev1");
    const auto t3 = Clock::now();
    benchmark::DoNotOptimize(nodes.size());
    if (first) {
      coldBaseline = t1 - t0;
      coldSave = t2 - t1;
      coldLoad = t3 - t2;
      first = false;
    } else {
      baseline += t1 - t0;
      save += t2 - t1;
      load += t3 - t2;
    }
  }
  fs::remove(file);
  const double n = static_cast<double>(state.iterations() - 1);
  state.counters["nodes_listed"] = static_cast<double>(listed);
  state.counters["warm_get_list_ms"] = baseline.count() / n * 1e3;
  state.counters["warm_save_ms"] = save.count() / n * 1e3;
  state.counters["warm_load_ms"] = load.count() / n * 1e3;
  state.counters["warm_save_ratio"] = save.count() / baseline.count();
  state.counters["warm_load_ratio"] = load.count() / baseline.count();
  state.counters["cold_get_list_ms"] = coldBaseline.count() * 1e3;
  state.counters["cold_save_ratio"] = coldSave.count() / coldBaseline.count();
  state.counters["cold_load_ratio"] = coldLoad.count() / coldBaseline.count();
}
BENCHMARK(BM_SaveAndLoadAgainstGetAndList)->Iterations(kIterations)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vorlix
