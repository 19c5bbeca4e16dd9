#include "save/hdf5/hdf5_columns.h"

#include <array>
#include <tuple>
#include <type_traits>

#include "nodedata/core_samples.h"
#include "nodedata/core_scope_wave.h"
#include "nodedata/core_sweeper_wave.h"

namespace vorlix {
namespace {

// One field of a sample stream: its column name, the member it is read from
// and the category V of its column (the member's value converted to V).
template <class S, class V, class M>
struct Field {
  using Category = V;
  const char* name;
  M S::*member;
};

template <class V, class S, class M>
constexpr Field<S, V, M> field(const char* name, M S::*member) {
  return {name, member};
}

// The fields of each sample stream in the order of its field-name list.
const auto kDemodFields = std::make_tuple(
    field<uint64_t>("timestamp", &CoreDemodSample::timestamp), field<double>("x", &CoreDemodSample::x),
    field<double>("y", &CoreDemodSample::y), field<double>("frequency", &CoreDemodSample::frequency),
    field<double>("phase", &CoreDemodSample::phase), field<uint64_t>("dio", &CoreDemodSample::dio),
    field<uint64_t>("trigger", &CoreDemodSample::trigger), field<double>("auxin0", &CoreDemodSample::auxin0),
    field<double>("auxin1", &CoreDemodSample::auxin1));

const auto kImpedanceFields = std::make_tuple(
    field<uint64_t>("timestamp", &CoreImpedanceSample::timestamp), field<double>("realz", &CoreImpedanceSample::realz),
    field<double>("imagz", &CoreImpedanceSample::imagz), field<double>("frequency", &CoreImpedanceSample::frequency),
    field<double>("phase", &CoreImpedanceSample::phase), field<uint32_t>("flags", &CoreImpedanceSample::flags),
    field<uint32_t>("trigger", &CoreImpedanceSample::trigger), field<double>("param0", &CoreImpedanceSample::param0),
    field<double>("param1", &CoreImpedanceSample::param1), field<double>("drive", &CoreImpedanceSample::drive),
    field<double>("bias", &CoreImpedanceSample::bias));

const auto kDoubleFields =
    std::make_tuple(field<uint64_t>("timestamp", &CoreDouble::timestamp), field<double>("value", &CoreDouble::value));
const auto kIntegerFields = std::make_tuple(field<uint64_t>("timestamp", &CoreInteger::timestamp),
                                            field<int64_t>("value", &CoreInteger::value));
const auto kStringFields = std::make_tuple(field<uint64_t>("timestamp", &CoreString::timestamp),
                                           field<std::string>("value", &CoreString::value));

template <class Fields>
std::vector<std::string> namesOf(const Fields& fields) {
  std::vector<std::string> names;
  std::apply([&](const auto&... f) { (names.emplace_back(f.name), ...); }, fields);
  return names;
}

// The columns of category V of a sample stream, filled in one pass over the
// samples.
template <class V, class S, class Fields>
ColumnMap<V> splitStream(const std::vector<S>& samples, const Fields& fields) {
  constexpr size_t kFields = std::tuple_size_v<Fields>;
  ColumnMap<V> columns;
  std::array<V*, kFields> targets{};
  size_t index = 0;
  std::apply(
      [&](const auto&... f) {
        auto add = [&](const auto& one) {
          if constexpr (std::is_same_v<typename std::decay_t<decltype(one)>::Category, V>) {
            std::vector<V>& column = columns[one.name];
            column.resize(samples.size());
            targets[index] = column.data();
          }
          ++index;
        };
        (add(f), ...);
      },
      fields);
  for (size_t i = 0; i < samples.size(); ++i) {
    const S& sample = samples[i];
    index = 0;
    std::apply(
        [&](const auto&... f) {
          auto store = [&](const auto& one) {
            if constexpr (std::is_same_v<typename std::decay_t<decltype(one)>::Category, V>) {
              targets[index][i] = static_cast<V>(sample.*(one.member));
            }
            ++index;
          };
          (store(f), ...);
        },
        fields);
  }
  return columns;
}

template <class V, size_t N>
std::vector<V> perChannel(const std::array<V, N>& values) {
  return std::vector<V>(values.begin(), values.end());
}

}  // namespace

std::vector<std::string> demodSampleFieldNames() { return namesOf(kDemodFields); }
std::vector<std::string> impedanceSampleFieldNames() { return namesOf(kImpedanceFields); }
std::vector<std::string> valueFieldNames() { return namesOf(kDoubleFields); }
std::vector<std::string> scopeWaveFieldNames() {
  return {"timestamp",      "firstsampletimestamp", "triggertimestamp", "dt",
          "enabledchannels", "channelenable",        "channelinput",     "triggerenable",
          "triggerinput",   "channelbwlimit",       "channelmath",      "channelscaling",
          "channeloffset",  "sequencenumber",       "segmentnumber",    "totalsegments",
          "blocknumber",    "totalsamples",         "datatransfermode", "blockmarker",
          "flags",          "sampleformat",         "samplecount",      "wave"};
}

#define VORLIX_HDF5_STREAM_SPLITTER(T, V, fields)                                \
  ColumnMap<V> ColumnSplitter<T, V>::split(const qzDataChunk<T>& chunk) {        \
    return splitStream<V>(chunk.samples, fields);                                \
  }
VORLIX_HDF5_STREAM_SPLITTER(CoreDemodSample, double, kDemodFields)
VORLIX_HDF5_STREAM_SPLITTER(CoreDemodSample, uint64_t, kDemodFields)
VORLIX_HDF5_STREAM_SPLITTER(CoreImpedanceSample, double, kImpedanceFields)
VORLIX_HDF5_STREAM_SPLITTER(CoreImpedanceSample, uint32_t, kImpedanceFields)
VORLIX_HDF5_STREAM_SPLITTER(CoreImpedanceSample, uint64_t, kImpedanceFields)
VORLIX_HDF5_STREAM_SPLITTER(CoreDouble, double, kDoubleFields)
VORLIX_HDF5_STREAM_SPLITTER(CoreDouble, uint64_t, kDoubleFields)
VORLIX_HDF5_STREAM_SPLITTER(CoreInteger, int64_t, kIntegerFields)
VORLIX_HDF5_STREAM_SPLITTER(CoreInteger, uint64_t, kIntegerFields)
VORLIX_HDF5_STREAM_SPLITTER(CoreString, std::string, kStringFields)
VORLIX_HDF5_STREAM_SPLITTER(CoreString, uint64_t, kStringFields)
#undef VORLIX_HDF5_STREAM_SPLITTER

// Scope waves: the first wave's header fields, one element each (four for the
// per-channel settings), and its floating-point samples as "wave".
ColumnMap<float> ColumnSplitter<CoreScopeWave, float>::split(const qzDataChunk<CoreScopeWave>& chunk) {
  const CoreScopeWave& wave = chunk.samples.front();
  return {{"channelscaling", perChannel(wave.channelscaling)},
          {"wave", std::vector<float>(wave.dataFloat.begin(), wave.dataFloat.end())}};
}

ColumnMap<double> ColumnSplitter<CoreScopeWave, double>::split(const qzDataChunk<CoreScopeWave>& chunk) {
  const CoreScopeWave& wave = chunk.samples.front();
  return {{"dt", {wave.dt}}, {"channeloffset", perChannel(wave.channeloffset)}};
}

ColumnMap<uint8_t> ColumnSplitter<CoreScopeWave, uint8_t>::split(const qzDataChunk<CoreScopeWave>& chunk) {
  const CoreScopeWave& wave = chunk.samples.front();
  return {{"channelenable", perChannel(wave.channelenable)},
          {"channelinput", perChannel(wave.channelinput)},
          {"triggerenable", {wave.triggerenable}},
          {"triggerinput", {wave.triggerinput}},
          {"channelbwlimit", perChannel(wave.channelbwlimit)},
          {"channelmath", perChannel(wave.channelmath)},
          {"datatransfermode", {wave.datatransfermode}},
          {"blockmarker", {wave.blockmarker}},
          {"flags", {wave.flags}},
          {"sampleformat", {wave.sampleformat}}};
}

ColumnMap<uint32_t> ColumnSplitter<CoreScopeWave, uint32_t>::split(const qzDataChunk<CoreScopeWave>& chunk) {
  const CoreScopeWave& wave = chunk.samples.front();
  return {{"enabledchannels", {wave.channelCount}}, {"sequencenumber", {wave.sequencenumber}},
          {"segmentnumber", {wave.segmentnumber}},  {"totalsegments", {wave.segmentCount}},
          {"blocknumber", {wave.blocknumber}},      {"samplecount", {wave.sampleCount}}};
}

ColumnMap<uint64_t> ColumnSplitter<CoreScopeWave, uint64_t>::split(const qzDataChunk<CoreScopeWave>& chunk) {
  const CoreScopeWave& wave = chunk.samples.front();
  return {{"timestamp", {wave.timestamp}},
          {"firstsampletimestamp", {wave.startTimestamp}},
          {"triggertimestamp", {wave.triggertimestamp}},
          {"totalsamples", {wave.totalsamples}}};
}

// Sweeper waves: the first wave's columns, one element per sweep point, and
// "timestamp" with the one wave timestamp (replacing a column of that name).
ColumnMap<double> ColumnSplitter<CoreSweeperWave, double>::split(const qzDataChunk<CoreSweeperWave>& chunk) {
  return chunk.samples.front().signals();
}

ColumnMap<uint64_t> ColumnSplitter<CoreSweeperWave, uint64_t>::split(const qzDataChunk<CoreSweeperWave>& chunk) {
  const CoreSweeperWave& wave = chunk.samples.front();
  ColumnMap<uint64_t> columns = wave.integerSignals();
  columns["timestamp"] = {wave.timestamp()};
  return columns;
}

}  // namespace vorlix
