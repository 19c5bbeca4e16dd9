#include "save/hdf5/hdf5_columns.h"

#include <array>
#include <tuple>
#include <type_traits>
#include <utility>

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
constexpr auto kDemodFields = std::make_tuple(
    field<uint64_t>("timestamp", &CoreDemodSample::timestamp), field<double>("x", &CoreDemodSample::x),
    field<double>("y", &CoreDemodSample::y), field<double>("frequency", &CoreDemodSample::frequency),
    field<double>("phase", &CoreDemodSample::phase), field<uint64_t>("dio", &CoreDemodSample::dio),
    field<uint64_t>("trigger", &CoreDemodSample::trigger), field<double>("auxin0", &CoreDemodSample::auxin0),
    field<double>("auxin1", &CoreDemodSample::auxin1));

constexpr auto kImpedanceFields = std::make_tuple(
    field<uint64_t>("timestamp", &CoreImpedanceSample::timestamp), field<double>("realz", &CoreImpedanceSample::realz),
    field<double>("imagz", &CoreImpedanceSample::imagz), field<double>("frequency", &CoreImpedanceSample::frequency),
    field<double>("phase", &CoreImpedanceSample::phase), field<uint32_t>("flags", &CoreImpedanceSample::flags),
    field<uint32_t>("trigger", &CoreImpedanceSample::trigger), field<double>("param0", &CoreImpedanceSample::param0),
    field<double>("param1", &CoreImpedanceSample::param1), field<double>("drive", &CoreImpedanceSample::drive),
    field<double>("bias", &CoreImpedanceSample::bias));

constexpr auto kDoubleFields =
    std::make_tuple(field<uint64_t>("timestamp", &CoreDouble::timestamp), field<double>("value", &CoreDouble::value));
constexpr auto kIntegerFields = std::make_tuple(field<uint64_t>("timestamp", &CoreInteger::timestamp),
                                            field<int64_t>("value", &CoreInteger::value));
constexpr auto kStringFields = std::make_tuple(field<uint64_t>("timestamp", &CoreString::timestamp),
                                           field<std::string>("value", &CoreString::value));

template <class Fields>
std::vector<std::string> namesOf(const Fields& fields) {
  std::vector<std::string> names;
  std::apply([&](const auto&... f) { (names.emplace_back(f.name), ...); }, fields);
  return names;
}

// Whether a split into `Target` (one category's map, or the maps of all
// categories) takes the columns of category V, and the map that does.
template <class V, class Target>
inline constexpr bool kTakes = std::is_same_v<Target, CategoryColumns> || std::is_same_v<Target, ColumnMap<V>>;

template <class V, class Target>
ColumnMap<V>& mapOf(Target& target) {
  if constexpr (std::is_same_v<Target, CategoryColumns>) {
    return std::get<ColumnMap<V>>(target);
  } else {
    return target;
  }
}

// Fills the columns of a sample stream that the target takes in one pass over
// the samples; columns already in the target are reused (no allocation when a
// run has the length of the one before).
template <class Target, class S, class Fields, size_t... I>
void splitStream(std::span<const S> samples, const Fields& fields, Target& target, std::index_sequence<I...>) {
  std::tuple<typename std::tuple_element_t<I, Fields>::Category*...> targets{};
  auto prepare = [&]<size_t J>() {
    using V = typename std::tuple_element_t<J, Fields>::Category;
    if constexpr (kTakes<V, Target>) {
      std::vector<V>& column = mapOf<V>(target)[std::get<J>(fields).name];
      column.resize(samples.size());
      std::get<J>(targets) = column.data();
    }
  };
  (prepare.template operator()<I>(), ...);
  const size_t n = samples.size();
  for (size_t i = 0; i < n; ++i) {
    const S& sample = samples[i];
    auto store = [&]<size_t J>() {
      using V = typename std::tuple_element_t<J, Fields>::Category;
      if constexpr (kTakes<V, Target>) std::get<J>(targets)[i] = static_cast<V>(sample.*(std::get<J>(fields).member));
    };
    (store.template operator()<I>(), ...);
  }
}

template <class Target, class S, class Fields>
void splitStream(std::span<const S> samples, const Fields& fields, Target& target) {
  splitStream(samples, fields, target, std::make_index_sequence<std::tuple_size_v<Fields>>());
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

#define VORLIX_HDF5_STREAM_SPLITTER(T, V, fields)                         \
  ColumnMap<V> ColumnSplitter<T, V>::split(const qzDataChunk<T>& chunk) { \
    ColumnMap<V> columns;                                                 \
    splitStream(std::span<const T>(chunk.samples), fields, columns);      \
    return columns;                                                       \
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

void splitSamples(std::span<const CoreDemodSample> samples, CategoryColumns& columns) {
  splitStream(samples, kDemodFields, columns);
}
void splitSamples(std::span<const CoreImpedanceSample> samples, CategoryColumns& columns) {
  splitStream(samples, kImpedanceFields, columns);
}
void splitSamples(std::span<const CoreDouble> samples, CategoryColumns& columns) {
  splitStream(samples, kDoubleFields, columns);
}
void splitSamples(std::span<const CoreInteger> samples, CategoryColumns& columns) {
  splitStream(samples, kIntegerFields, columns);
}
void splitSamples(std::span<const CoreString> samples, CategoryColumns& columns) {
  splitStream(samples, kStringFields, columns);
}

// Scope waves: the first wave's header fields, one element each (four for the
// per-channel settings), and its samples as "wave": float samples here, integer
// samples in the int32_t column.
namespace {
bool holdsIntegerSamples(const CoreScopeWave& wave) { return !wave.dataInt16.empty() || !wave.dataInt32.empty(); }
}  // namespace

ColumnMap<float> ColumnSplitter<CoreScopeWave, float>::split(const qzDataChunk<CoreScopeWave>& chunk) {
  const CoreScopeWave& wave = chunk.samples.front();
  ColumnMap<float> columns{{"channelscaling", perChannel(wave.channelscaling)}};
  if (!holdsIntegerSamples(wave)) columns["wave"] = std::vector<float>(wave.dataFloat.begin(), wave.dataFloat.end());
  return columns;
}

ColumnMap<int32_t> ColumnSplitter<CoreScopeWave, int32_t>::split(const qzDataChunk<CoreScopeWave>& chunk) {
  const CoreScopeWave& wave = chunk.samples.front();
  if (!wave.dataInt16.empty()) return {{"wave", std::vector<int32_t>(wave.dataInt16.begin(), wave.dataInt16.end())}};
  if (!wave.dataInt32.empty()) return {{"wave", std::vector<int32_t>(wave.dataInt32.begin(), wave.dataInt32.end())}};
  return {};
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
