// A 200-point fast sweep of an oscillator frequency against the simulated server
// on loopback, from execute to finished: the wall time per point beside the
// time per point that the sweep's own plan estimates (its total time over the
// points), measured in the same iteration. The first iteration (fresh module,
// fresh session caches) is reported apart from the mean of the others.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include "connection/testsupport/sim_server_process.h"
#include "modules/factory/module_kinds.h"
#include "modules/framework/testsupport/test_module.h"
#include "modules/sweeper/general_sweeper.h"
#include "modules/sweeper/sweeper.h"
#include "session/api_session.h"
#include "session/testsupport/sim_facade.h"
#include "simserver/sim_server.h"

namespace vorlix {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr int kPoints = 200;

void BM_FastSweepPerPointAgainstPlan(benchmark::State& state) {
  testsupport::TemporaryHome home;
  installModuleKinds();
  simserver::SimServerOptions options;
  options.devices = {"dev1"};
  const auto server = vorlix::testing::startSimServer(options);
  const auto facade = testsupport::openBinaryFacade(server->port());

  double measured = 0, planned = 0, coldMeasured = 0, coldPlanned = 0;
  int warm = 0;
  bool first = true;
  for (auto _ : state) {
    const uint64_t handle = facade->modCreate("sweep");
    facade->modSetString(handle, "device", "dev1");
    facade->modSetString(handle, "gridnode", "oscs/0/freq");
    facade->modSetDouble(handle, "start", 1000.0);
    facade->modSetDouble(handle, "stop", 100000.0);
    facade->modSetInt(handle, "samplecount", kPoints);
    facade->modGetString(handle, "device");  // the writes are applied
    facade->modSubscribe(handle, "/dev1/demods/0/sample");
    const auto begin = Clock::now();
    facade->modExecute(handle);
    while (!facade->modFinished(handle)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double perPoint = Seconds(Clock::now() - begin).count() / kPoints;
    auto general =
        std::dynamic_pointer_cast<detail::GeneralSweeper>(std::dynamic_pointer_cast<Sweeper>(facade->module(handle))
                                                              ->implementation());
    const double plannedPerPoint = general ? general->totalTime() / kPoints : 0.0;
    facade->modClear(handle);
    if (first) {
      coldMeasured = perPoint;
      coldPlanned = plannedPerPoint;
      first = false;
    } else {
      measured += perPoint;
      planned += plannedPerPoint;
      ++warm;
    }
  }
  state.counters["cold_s_per_point"] = coldMeasured;
  state.counters["cold_planned_s_per_point"] = coldPlanned;
  state.counters["cold_ratio"] = coldPlanned > 0 ? coldMeasured / coldPlanned : 0.0;
  if (warm > 0) {
    state.counters["warm_s_per_point"] = measured / warm;
    state.counters["warm_planned_s_per_point"] = planned / warm;
    state.counters["warm_ratio"] = planned > 0 ? measured / planned : 0.0;
  }
}
BENCHMARK(BM_FastSweepPerPointAgainstPlan)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vorlix
