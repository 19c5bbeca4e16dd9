// Builds a trigger of any kind for any sample type and feeds it events made from
// the input, whatever their value type and size: every read must stay within the
// event's valid bytes (the rest of the record is poisoned), and nothing may
// crash; refusals (QZException) are fine.
//
// Input: u8 kind, u8 edge, u8 flags (bit 0 find level, 1 endless, 2 exact grid,
// 3 hold-off time 0, 4 negative delay), u8 source, u32 value type, u32 count,
// u8 time base selector, u8 trigger limit, 2 bytes unused, then the doubles
// level, hysteresis, bandwidth and pulse maximum, then the event's data bytes.
// The event is fed twice, so state carried across events is exercised.
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>

#include "nodedata/core_pwa_wave.h"
#include "nodedata/core_scope_wave.h"
#include "nodedata/qz_event.h"
#include "nodedata/testsupport/poisoned_event.h"
#include "nodedata/trigger_types.h"

namespace {

using namespace vorlix;

constexpr size_t kHeaderBytes = 48;

template <template <class> class Kind, class T>
std::unique_ptr<qzTrigger> make(double timeBase, TriggerParams& params) {
  return std::make_unique<Kind<T>>(timeBase, params);
}

using Maker = std::unique_ptr<qzTrigger> (*)(double, TriggerParams&);

constexpr Maker kMakers[] = {
    make<qzAnalogTrigger, double>,
    make<qzAnalogTrigger, long long>,
    make<qzAnalogTrigger, CoreDemodSample>,
    make<qzAnalogTrigger, CoreAuxInSample>,
    make<qzAnalogTrigger, CoreImpedanceSample>,
    make<qzAnalogTrigger, CoreScopeWave>,
    make<qzAnalogTrigger, CorePwaWave>,
    make<qzDigitalTrigger, CoreDemodSample>,
    make<qzDigitalTrigger, CoreDioSample>,
    make<qzDigitalTrigger, CoreImpedanceSample>,
    make<qzPulseTrigger, CoreDemodSample>,
    make<qzPulseTrigger, CoreAuxInSample>,
    make<qzPulseTrigger, CoreImpedanceSample>,
    make<qzTrackingEdgeTrigger, CoreDemodSample>,
    make<qzTrackingEdgeTrigger, CoreAuxInSample>,
    make<qzTrackingEdgeTrigger, CoreImpedanceSample>,
    make<qzChangeTrigger, double>,
    make<qzChangeTrigger, long long>,
    make<qzHWTrigger, CoreDemodSample>,
    make<qzHWTrigger, CoreImpedanceSample>,
    make<qzHWTrigger, CoreCounterSample>,
    make<qzHWTrigger, CoreTriggerSample>,
    make<qzTrackingPulseTrigger, CoreDemodSample>,
    make<qzTrackingPulseTrigger, CoreAuxInSample>,
    make<qzTrackingPulseTrigger, CoreImpedanceSample>,
    make<qzEventCountTrigger, CoreCounterSample>,
    [](double timeBase, TriggerParams& params) { return std::make_unique<qzTrigger>(timeBase, params); },
};

double doubleAt(const uint8_t* at) {
  double value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < kHeaderBytes) return 0;
  static testing::PoisonedEvent record;
  TriggerParams params;
  params.edge = input[1] & 3;
  params.findLevel = (input[2] & 1) != 0;
  params.endless = (input[2] & 2) != 0;
  params.gridMode = (input[2] & 4) != 0 ? 4 : 0;
  if ((input[2] & 8) != 0) params.holdoffTime = 0.0;
  params.delay = (input[2] & 16) != 0 ? -0.001 : 0.0;
  params.source = input[3];
  params.type = input[0] % 9;
  params.eventCountMode = input[1] >> 2;
  params.hwTriggerBits = input[3];
  params.level = doubleAt(input + 16);
  params.setHysteresis(doubleAt(input + 24));
  params.bandwidth = doubleAt(input + 32);
  params.pulseMax = doubleAt(input + 40);
  const double timeBases[] = {1 / 210e6, 1e-3, 1.0, 1 / 1.8e9};
  const double timeBase = timeBases[input[12] % 4];
  const uint64_t limit = input[13];

  uint32_t valueType;
  uint32_t count;
  std::memcpy(&valueType, input + 4, 4);
  std::memcpy(&count, input + 8, 4);
  const size_t dataSize = size - kHeaderBytes;
  const uint64_t dataBytes = dataSize < kQZEventDataSize ? dataSize : kQZEventDataSize;
  QZEvent& event = record.fill(input + kHeaderBytes, dataSize);
  event.valueType = valueType;
  event.count = count;
  std::strcpy(event.path, "/dev1/fuzz");

  const std::unique_ptr<qzTrigger> trigger = kMakers[input[0] % std::size(kMakers)](timeBase, params);
  std::deque<TriggerEvent> queue;
  for (uint64_t dataTimestamp : {uint64_t{1000}, uint64_t{2000}}) {
    try {
      trigger->process(event, dataBytes, queue, limit, dataTimestamp);
    } catch (const std::exception&) {
    }
  }
  return 0;
}
