// The structure arrays of wave chunks: one element per wave.
#include "save/mat/mat_interface.h"

#include <array>
#include <set>
#include <type_traits>

#include "foundation/logger.h"
#include "foundation/qz_exception.h"
#include "nodedata/core_advisor_wave.h"
#include "nodedata/core_pwa_wave.h"
#include "nodedata/core_scope_wave.h"
#include "nodedata/core_spectrum_wave.h"
#include "nodedata/core_sweeper_wave.h"
#include "save/mat/mat_build.h"
#include "save/mat/mat_element.h"

namespace vorlix {

using detail::matRow;
using detail::setFields;

namespace {

// Takes all N entries of the array, whatever number of channels the wave uses.
template <class V, size_t N>
std::vector<V> vectorOf(const std::array<V, N>& values) {
  return std::vector<V>(values.begin(), values.end());
}

// The samples of a timestamped scope wave as a matrix of samples per channel by
// channels (channels by samples when the samples are interleaved).
std::shared_ptr<MATBase> scopeMatrix(const CoreScopeWave& wave) {
  // This is the count the wave states per channel; it is checked below against the values really
  // held.
  const uint64_t perChannel = wave.usesTotalSamples() ? wave.totalsamples : wave.sampleCount;
  const uint64_t channels = wave.channelCount;
  const bool interleaved = wave.sampleFormatBit2();
  // Generic over the sample type, so the three sample vectors share one shape check.
  auto shaped = [&](const auto& values) {
    const uint64_t n = values.size();
    // Working copies, because the warning below reports the stated counts next to the shape that
    // was saved.
    uint64_t samples = perChannel;
    uint64_t columns = channels;
    uint64_t expected = 0;
    // The overflow test matters because a wrapped product could match by chance: 2^63 samples on 2
    // channels wrap to 0, which would equal the size of an empty vector.
    if (__builtin_mul_overflow(samples, columns, &expected) || expected != n) {
      // The counts of the wave and the values it holds disagree (a record that
      // carries its settings but not all its samples): the matrix takes the shape
      // of the values held, so its dimensions always match its data.
      if (columns != 0 && n % columns == 0) {
        // The channel count is kept when it divides the values evenly: 1000 samples stated on 2
        // channels with 600 values held become 300 by 2. The test for zero columns comes first,
        // since the remainder would otherwise divide by zero.
        samples = n / columns;
      } else {
        // With 601 values on 2 channels no whole matrix fits, so all the values go into a single
        // channel of 601 samples.
        samples = n;
        columns = 1;
      }
      VORLIX_LOG_THROTTLED(warning, 5)
          << "Scope wave of " << perChannel << " samples on " << channels << " channels holds " << n
          << " values; saved as " << samples << " samples on " << columns << " channels.";
    }
    using V = typename std::decay_t<decltype(values)>::value_type;
    // Float samples are saved as doubles, as they always were.
    using Saved = std::conditional_t<std::is_same_v<V, float>, double, V>;
    // MAT arrays are stored column by column, so swapping the dimensions is enough and no value is
    // moved. With channels a and b and 3 samples, a0 b0 a1 b1 a2 b2 fits 2 by 3, while a0 a1 a2 b0
    // b1 b2 fits 3 by 2.
    return interleaved ? detail::valuesColumn<Saved>(values, columns, samples)
                       : detail::valuesColumn<Saved>(values, samples, columns);
  };
  // The format selects which of the wave's sample vectors is read; the other two are ignored.
  switch (wave.sampleFormat()) {
    case 0: return shaped(wave.dataInt16);
    case 1: return shaped(wave.dataInt32);
    case 2: return shaped(wave.dataFloat);
    default:
      // The exception leaves the constructor that called this, so one such wave stops the whole
      // chunk from being converted. The message shows the stored field, not the accessor's result
      // used by the switch.
      VORLIX_THROW(QZException("Not supported scope sample format " + std::to_string(wave.sampleformat)));
  }
}

// Waves with named signal columns: the fixed fields, then one field per signal
// name. Columns are placed by their names; a wave that lacks a name leaves that
// field as the placeholder, and names that only later waves carry get fields too.
template <class Wave, class Fixed>
std::shared_ptr<MATBase> namedColumnWaves(const std::vector<Wave>& waves, std::vector<std::string> fields,
                                          Fixed&& setFixed) {
  // Without waves there are no signal names to collect, so not even the fixed fields are written.
  if (waves.empty()) return makeMATPlaceholder();
  // Sets drop repeated names and sort them, so the field order does not depend on the order of the
  // waves: signals {x, y} in one and {r, x} in the next give r, x, y.
  std::set<std::string> doubleNames;
  std::set<std::string> integerNames;
  // A first pass over all waves is needed because the elements of a structure array share one list
  // of fields, which must be complete before the structure is made.
  for (const Wave& wave : waves) {
    for (const auto& column : wave.signals()) doubleNames.insert(column.first);
    // Wave types without integerSignals() skip this branch at compile time, and integerNames then
    // stays empty.
    if constexpr (requires { wave.integerSignals(); }) {
      for (const auto& column : wave.integerSignals()) integerNames.insert(column.first);
    }
  }
  // Taken before the signal names are appended, so it is the index of the first signal field: 4
  // fixed names put the first signal at index 4.
  const uint64_t fixed = fields.size();
  fields.insert(fields.end(), doubleNames.begin(), doubleNames.end());
  fields.insert(fields.end(), integerNames.begin(), integerNames.end());
  auto structure = std::make_shared<MATStruct>(std::string(), 1, waves.size(), fields);
  for (uint64_t k = 0; k < waves.size(); ++k) {
    const Wave& wave = waves[k];
    // The callback has to fill the fixed fields in the order of their names; the loops below touch
    // only the fields after them.
    setFixed(*structure, k, wave);
    // Counts through the double names and then the integer names, the same order in which they
    // were appended to fields.
    uint64_t field = fixed;
    for (const std::string& name : doubleNames) {
      auto column = wave.signals().find(name);
      if (column != wave.signals().end()) {
        // Stored as a 1 by size row. Columns may differ in length between names and waves, since
        // each field value carries its own dimensions.
        structure->setField(0, k, field, detail::valuesColumn<double>(column->second, 1, column->second.size()));
      }
      // Advances even when the wave lacks the name; otherwise the later columns would land under
      // the wrong field.
      ++field;
    }
    if constexpr (requires { wave.integerSignals(); }) {
      for (const std::string& name : integerNames) {
        auto column = wave.integerSignals().find(name);
        if (column != wave.integerSignals().end()) {
          // Integer columns stay uint64, because a double cannot hold every integer above 2^53
          // exactly.
          structure->setField(0, k, field,
                              detail::valuesColumn<uint64_t>(column->second, 1, column->second.size()));
        }
        ++field;
      }
    }
  }
  return structure;
}

}  // namespace

// Turns the list of bins of a wave into four parallel rows: entry i of binphase, x, y and countbin
// belongs to bin i.
MATInterface::MATInterface(const qzDataChunk<CorePwaWave>& chunk, bool) {
  static const char* const fields[] = {"timestamp", "samplecount", "inputselect", "oscelect", "harmonic",
                                       "frequency", "type",        "mode",        "overflow", "commensurable",
                                       "binphase",  "x",           "y",           "countbin"};
  auto structure = detail::matStruct(fields, chunk.samples.size());
  uint64_t k = 0;
  for (const CorePwaWave& wave : chunk.samples) {
    // Declared inside the loop so that a wave starts with empty rows; the vectors are moved into
    // the structure at the end of the pass.
    std::vector<double> binphase;
    std::vector<double> x;
    std::vector<double> y;
    std::vector<uint32_t> countbin;
    for (const CorePwaBin& bin : wave.bins) {
      binphase.push_back(bin.binphase);
      x.push_back(bin.x);
      y.push_back(bin.y);
      countbin.push_back(bin.countbin);
    }
    // The fourteen values match the names in fields by position, the scalars first and the four
    // bin rows last.
    setFields(*structure, k++, 0,
              {scalarU64(wave.timestamp), scalarU64(wave.samplecount), scalarU32(wave.inputselect),
               scalarU32(wave.oscselect), scalarU32(wave.harmonic), scalarDouble(wave.frequency),
               scalarU8(wave.type), scalarU8(wave.mode), scalarU8(wave.overflow),
               scalarU8(wave.commensurable), matRow(std::move(binphase)), matRow(std::move(x)),
               matRow(std::move(y)), matRow(std::move(countbin))});
  }
  element_ = structure;
}

// The flag chooses between two layouts with different field names, so code that reads the result
// must know which one was asked for.
MATInterface::MATInterface(const qzDataChunk<CoreScopeWave>& chunk, bool timestamped) {
  if (!timestamped) {
    static const char* const fields[] = {"dt", "scopechannel", "triggerchannel", "bwlimit", "wave"};
    auto structure = detail::matStruct(fields, chunk.samples.size());
    uint64_t k = 0;
    for (const CoreScopeWave& wave : chunk.samples) {
      // The short layout describes one channel: the settings come from index 0 of the channel
      // arrays, and the int16 samples form a single row, without the shape check of scopeMatrix.
      setFields(*structure, k++, 0,
                {scalarDouble(wave.dt), scalarU8(wave.channelinput[0]), scalarU8(wave.triggerinput),
                 scalarU8(wave.channelbwlimit[0]),
                 detail::valuesColumn<int16_t>(wave.dataInt16, 1, wave.dataInt16.size())});
    }
    element_ = structure;
    return;
  }
  // The order here must match the twenty values in the loop below; a field added or moved in one
  // list has to change in the other too.
  static const char* const fields[] = {"header",
                                       "wave",
                                       "timestamp",
                                       "triggertimestamp",
                                       "dt",
                                       "channelenable",
                                       "channelinput",
                                       "triggerenable",
                                       "triggerinput",
                                       "channelbwlimit",
                                       "channelmath",
                                       "channelscaling",
                                       "sequencenumber",
                                       "segmentnumber",
                                       "blocknumber",
                                       "totalsamples",
                                       "datatransfermode",
                                       "blockmarker",
                                       "flags",
                                       "sampleformat"};
  auto structure = detail::matStruct(fields, chunk.samples.size());
  uint64_t k = 0;
  for (const CoreScopeWave& wave : chunk.samples) {
    // The header belongs to the chunk, so it is built anew for each wave and repeated in the
    // elements. scopeMatrix may throw here, in which case element_ has not been assigned yet.
    setFields(*structure, k++, 0,
              {headerStruct(detail::headerOf(chunk)),
               scopeMatrix(wave),
               scalarU64(wave.timestamp),
               scalarU64(wave.triggertimestamp),
               scalarDouble(wave.dt),
               matRow(vectorOf(wave.channelenable)),
               matRow(vectorOf(wave.channelinput)),
               scalarU8(wave.triggerenable),
               scalarU8(wave.triggerinput),
               matRow(vectorOf(wave.channelbwlimit)),
               matRow(vectorOf(wave.channelmath)),
               matRow(vectorOf(wave.channelscaling)),
               scalarU32(wave.sequencenumber),
               scalarU32(wave.segmentnumber),
               scalarU32(wave.blocknumber),
               scalarU64(wave.totalsamples),
               scalarU8(wave.datatransfermode),
               scalarU8(wave.blockmarker),
               scalarU8(wave.flags),
               scalarU8(wave.sampleformat)});
  }
  element_ = structure;
}

// Gives only the four fixed fields; namedColumnWaves adds the signal fields from index 4 on and
// returns the placeholder for a chunk without waves.
MATInterface::MATInterface(const qzDataChunk<CoreAdvisorWave>& chunk, bool) {
  element_ = namedColumnWaves(chunk.samples, {"timestamp", "samplecount", "flags", "sampleformat"},
                              [](MATStruct& structure, uint64_t k, const CoreAdvisorWave& wave) {
                                setFields(structure, k, 0,
                                          {scalarU64(wave.timestamp), scalarU64(wave.samplecount),
                                           scalarU8(wave.flags), scalarU8(wave.sampleformat)});
                              });
}

MATInterface::MATInterface(const qzDataChunk<CoreSpectrumWave>& chunk, bool) {
  // Thirteen fixed names and thirteen values in the same order, so the signal fields start at
  // index 13.
  element_ = namedColumnWaves(
      chunk.samples,
      {"timestamp", "samplecount", "flags", "sampleformat", "spectrummode", "window", "bandwidth", "rate",
       "center", "resolution", "aliasingreject", "nenbw", "overlap"},
      [](MATStruct& structure, uint64_t k, const CoreSpectrumWave& wave) {
        setFields(structure, k, 0,
                  {scalarU64(wave.timestamp), scalarU64(wave.samplecount), scalarU8(wave.flags),
                   scalarU8(wave.sampleformat), scalarU8(wave.spectrummode), scalarU8(wave.window),
                   scalarDouble(wave.bandwidth), scalarDouble(wave.rate), scalarDouble(wave.center),
                   scalarDouble(wave.resolution), scalarDouble(wave.aliasingreject), scalarDouble(wave.nenbw),
                   scalarDouble(wave.overlap)});
      });
}

MATInterface::MATInterface(const qzDataChunk<CoreSweeperWave>& chunk, bool) {
  // The chunk header is the same for all waves and is fetched once; it is distinct from the header
  // that a sweeper wave carries itself.
  const ChunkHeader& header = detail::headerOf(chunk);
  // Capturing the header by reference works because namedColumnWaves calls the lambda only while
  // it runs and does not keep it.
  element_ = namedColumnWaves(
      chunk.samples,
      {"header", "timestamp", "samplecount", "flags", "sampleformat", "sweepmode", "bandwidthmode"},
      [&header](MATStruct& structure, uint64_t k, const CoreSweeperWave& wave) {
        // The sample count, flags, format and modes come from the wave's own header, the timestamp
        // from the wave. With seven fixed fields the signals start at index 7.
        const CoreSweeperWave::Header& own = wave.header();
        setFields(structure, k, 0,
                  {headerStruct(header), scalarU64(wave.timestamp()), scalarU64(own.samplecount),
                   scalarU8(own.flags), scalarU8(own.sampleformat), scalarU8(own.sweepmode),
                   scalarU8(own.bandwidthmode)});
      });
}

}  // namespace vorlix
