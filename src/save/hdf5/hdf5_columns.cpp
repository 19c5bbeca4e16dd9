/*
 * Turns arrays of samples into columns, one vector per field, grouped into maps by element type.
 * Plain sample streams share one template: it walks a compile-time field list, first sizes the
 * columns the target takes, then fills them in a single pass. A caller gets either one element
 * type in a fresh map, through ColumnSplitter, or every type at once in maps it keeps between
 * runs, through splitSamples. Scope and sweeper waves bypass the template: their splitters read
 * only the first wave of a chunk, so the chunk must not be empty.
 */
#include "save/hdf5/hdf5_columns.h"

#include <array>
#include <tuple>
#include <type_traits>
#include <utility>

#include "nodedata/core_samples.h"
#include "nodedata/core_scope_wave.h"
#include "nodedata/core_sweeper_wave.h"
#include "nodedata/sample_fields.h"

namespace vorlix {
namespace {

// The category of a field's column: the member's own type, except that the
// 32-bit fields of demodulator samples are widened to uint64_t.
template <class S, class M>
struct ColumnCategory {
  using type = M;
};
// Only demodulator samples widen. A uint32_t field of CoreImpedanceSample keeps its type, which is
// why the splitter list below has a uint32_t entry for impedance and none for demodulator samples.
template <>
struct ColumnCategory<CoreDemodSample, uint32_t> {
  using type = uint64_t;
};

template <class S>
std::vector<std::string> namesOf() {
  // The names come out in the order of the field list. The field object passed in serves only for
  // its type, which carries the name.
  std::vector<std::string> names;
  forEachSampleField<S>([&](auto field) { names.emplace_back(decltype(field)::kName); });
  return names;
}

// Whether a split into `Target` (one category's map, or the maps of all
// categories) takes the columns of category V, and the map that does.
template <class V, class Target>
inline constexpr bool kTakes = std::is_same_v<Target, CategoryColumns> || std::is_same_v<Target, ColumnMap<V>>;

// Call it only where kTakes<V, Target> holds: for another single-category map the second branch
// would return a map of the wrong type and not compile. The lookup by type also needs
// CategoryColumns to hold each map type just once.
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
template <class Target, class S, size_t... I>
void splitStream(std::span<const S> samples, Target& target, std::index_sequence<I...>) {
  using Fields = std::tuple<SampleFieldAt<S, I>...>;
  // One write pointer per field, all null at first. A field whose category the target does not
  // take keeps its null pointer, which is never followed because the store step below tests the
  // same condition.
  std::tuple<typename ColumnCategory<S, typename SampleFieldAt<S, I>::Value>::type*...> targets{};
  auto prepare = [&]<size_t J>() {
    using Field = std::tuple_element_t<J, Fields>;
    using V = typename ColumnCategory<S, typename Field::Value>::type;
    if constexpr (kTakes<V, Target>) {
      std::vector<V>& column = mapOf<V>(target)[Field::kName];
      // Old values may survive the resize, but the loop below overwrites every element. An empty
      // span leaves the column present with length 0. The pointer is taken after the resize, which
      // may move the buffer.
      column.resize(samples.size());
      std::get<J>(targets) = column.data();
    }
  };
  (prepare.template operator()<I>(), ...);
  const size_t n = samples.size();
  // Row i of each column comes from sample i, so the columns of one call have equal length: three
  // samples with two taken fields give two columns of three elements.
  for (size_t i = 0; i < n; ++i) {
    const S& sample = samples[i];
    auto store = [&]<size_t J>() {
      using Field = std::tuple_element_t<J, Fields>;
      using V = typename ColumnCategory<S, typename Field::Value>::type;
      // The test is made at compile time, so fields that are not taken cost nothing per sample.
      // The cast does the widening to the column's category.
      if constexpr (kTakes<V, Target>) std::get<J>(targets)[i] = static_cast<V>(Field::of(sample));
    };
    (store.template operator()<I>(), ...);
  }
}

template <class Target, class S>
void splitStream(std::span<const S> samples, Target& target) {
  // Numbers the fields 0 to count - 1, the indices over which the overload above expands both its
  // steps.
  splitStream(samples, target, std::make_index_sequence<kSampleFieldCount<S>>());
}

template <class V, size_t N>
std::vector<V> perChannel(const std::array<V, N>& values) {
  return std::vector<V>(values.begin(), values.end());
}

}  // namespace

std::vector<std::string> demodSampleFieldNames() { return namesOf<CoreDemodSample>(); }
std::vector<std::string> impedanceSampleFieldNames() { return namesOf<CoreImpedanceSample>(); }
std::vector<std::string> valueFieldNames() { return namesOf<CoreDouble>(); }
// Written by hand, unlike the lists above. It must stay in step with the column names the
// CoreScopeWave splitters below use: a name added there has to be added here too.
std::vector<std::string> scopeWaveFieldNames() {
  return {"timestamp",      "firstsampletimestamp", "triggertimestamp", "dt",
          "enabledchannels", "channelenable",        "channelinput",     "triggerenable",
          "triggerinput",   "channelbwlimit",       "channelmath",      "channelscaling",
          "channeloffset",  "sequencenumber",       "segmentnumber",    "totalsegments",
          "blocknumber",    "totalsamples",         "datatransfermode", "blockmarker",
          "flags",          "sampleformat",         "samplecount",      "wave"};
}

// Defines split for one pair of sample type and category. Each call starts from an empty map and
// so allocates its columns anew. A new pair also needs its specialization declared before this
// point.
#define VORLIX_HDF5_STREAM_SPLITTER(T, V)                                 \
  ColumnMap<V> ColumnSplitter<T, V>::split(const qzDataChunk<T>& chunk) { \
    ColumnMap<V> columns;                                                 \
    splitStream(std::span<const T>(chunk.samples), columns);              \
    return columns;                                                       \
  }
VORLIX_HDF5_STREAM_SPLITTER(CoreDemodSample, double)
VORLIX_HDF5_STREAM_SPLITTER(CoreDemodSample, uint64_t)
VORLIX_HDF5_STREAM_SPLITTER(CoreImpedanceSample, double)
VORLIX_HDF5_STREAM_SPLITTER(CoreImpedanceSample, uint32_t)
VORLIX_HDF5_STREAM_SPLITTER(CoreImpedanceSample, uint64_t)
VORLIX_HDF5_STREAM_SPLITTER(CoreDouble, double)
VORLIX_HDF5_STREAM_SPLITTER(CoreDouble, uint64_t)
VORLIX_HDF5_STREAM_SPLITTER(CoreInteger, int64_t)
VORLIX_HDF5_STREAM_SPLITTER(CoreInteger, uint64_t)
VORLIX_HDF5_STREAM_SPLITTER(CoreString, std::string)
VORLIX_HDF5_STREAM_SPLITTER(CoreString, uint64_t)
#undef VORLIX_HDF5_STREAM_SPLITTER

void splitSamples(std::span<const CoreDemodSample> samples, CategoryColumns& columns) {
  // With CategoryColumns as the target every field is taken, so one pass fills all categories.
  // Columns of other names already in the maps stay as they are.
  splitStream(samples, columns);
}
void splitSamples(std::span<const CoreImpedanceSample> samples, CategoryColumns& columns) {
  splitStream(samples, columns);
}
void splitSamples(std::span<const CoreDouble> samples, CategoryColumns& columns) {
  splitStream(samples, columns);
}
void splitSamples(std::span<const CoreInteger> samples, CategoryColumns& columns) {
  splitStream(samples, columns);
}
void splitSamples(std::span<const CoreString> samples, CategoryColumns& columns) {
  splitStream(samples, columns);
}

// Scope waves: the first wave's header fields, one element each (four for the
// per-channel settings), and its samples as "wave": float samples here, integer
// samples in the int32_t column.
namespace {
// Decides which splitter delivers "wave", so that the float and the int32_t map never both hold
// it.
bool holdsIntegerSamples(const CoreScopeWave& wave) { return !wave.dataInt16.empty() || !wave.dataInt32.empty(); }
}  // namespace

ColumnMap<float> ColumnSplitter<CoreScopeWave, float>::split(const qzDataChunk<CoreScopeWave>& chunk) {
  const CoreScopeWave& wave = chunk.samples.front();
  ColumnMap<float> columns{{"channelscaling", perChannel(wave.channelscaling)}};
  // A wave without samples of either kind still gets an empty float "wave" column here.
  if (!holdsIntegerSamples(wave)) columns["wave"] = std::vector<float>(wave.dataFloat.begin(), wave.dataFloat.end());
  return columns;
}

ColumnMap<int32_t> ColumnSplitter<CoreScopeWave, int32_t>::split(const qzDataChunk<CoreScopeWave>& chunk) {
  const CoreScopeWave& wave = chunk.samples.front();
  // dataInt16 is asked first: if both arrays were filled, only its samples would be delivered,
  // each converted to int32_t.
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
  // The inner braces make a vector of one element holding the value, not a vector of that length:
  // a triggerinput of 3 gives {3}.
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
  // Some columns are named differently from the members they come from: enabledchannels is
  // channelCount and totalsegments is segmentCount.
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
  // Works on this function's own map, so the wave is unchanged. For a sweep of 100 points this
  // column has 1 element beside others of 100.
  columns["timestamp"] = {wave.timestamp()};
  return columns;
}

}  // namespace vorlix
