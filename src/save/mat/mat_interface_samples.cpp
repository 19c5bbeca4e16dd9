// The shared pieces of every chunk structure and the structures of the scalar and
// sample chunk types.
#include "save/mat/mat_interface.h"

#include "foundation/logger.h"
#include "foundation/text_utils.h"
#include "nodedata/chunk_header.h"
#include "nodedata/continuous_time.h"
#include "nodedata/core_samples.h"
#include "save/mat/mat_build.h"
#include "save/mat/mat_element.h"

namespace vorlix {

using detail::fieldColumn;
using detail::GridShape;
using detail::matArray;
using detail::setFields;

namespace detail {

std::shared_ptr<MATBase> matComplexArray(uint64_t rows, uint64_t columns, std::vector<double>&& real,
                                         std::vector<double>&& imag) {
  return std::make_shared<MATArray<double>>(std::string(), rows, columns, mxDOUBLE_CLASS, std::move(real),
                                            std::move(imag));
}

void setFields(MATStruct& structure, uint64_t column, uint64_t first,
               std::initializer_list<std::shared_ptr<MATBase>> values) {
  uint64_t field = first;
  for (const auto& value : values) structure.setField(0, column, field++, value);
}

GridShape gridShape(uint32_t gridRows, uint32_t gridColumns, uint64_t n) {
  // The product is taken in 64 bits: a grid whose 32-bit product wrapped to the
  // sample count would give dimensions that disagree with the data.
  if ((gridRows != 0 || gridColumns != 0) && uint64_t{gridRows} * gridColumns == n) {
    return {gridRows, gridColumns};
  }
  return n == 0 ? GridShape{0, 0} : GridShape{1, n};
}

}  // namespace detail

namespace {

const char* const kHeaderFields[] = {"systemtime",    "createdtimestamp", "changedtimestamp",
                                     "flags",         "moduleFlags",      "chunksizebytes",
                                     "name",          "status",           "groupindex",
                                     "color",         "activerow",        "triggernumber",
                                     "gridrows",      "gridcols",         "gridmode",
                                     "gridoperation", "griddirection",    "gridrepetitions",
                                     "gridcoldelta",  "gridcoloffset",    "gridrowdelta",
                                     "gridrowoffset", "bandwidth",        "center",
                                     "nenbw"};

const char* const kStatusFields[] = {"trigger",    "dataloss",         "blockloss",
                                     "ratechange", "invalidtimestamp", "mindelta"};

template <class S>
GridShape shapeOf(const qzDataChunk<S>& chunk) {
  const ChunkHeader& header = detail::headerOf(chunk);
  return detail::gridShape(header.gridrows, header.gridcols, chunk.samples.size());
}

}  // namespace

std::shared_ptr<MATBase> MATInterface::scalarU8(uint8_t value) {
  return std::make_shared<MATArray<uint8_t>>(std::string(), value);
}

std::shared_ptr<MATBase> MATInterface::scalarU32(uint32_t value) {
  return std::make_shared<MATArray<uint32_t>>(std::string(), value);
}

std::shared_ptr<MATBase> MATInterface::scalarDouble(double value) {
  return matArray(1, 1, std::vector<double>{value});
}

std::shared_ptr<MATBase> MATInterface::scalarU64(uint64_t value) {
  return matArray(1, 1, std::vector<uint64_t>{value});
}

std::shared_ptr<MATBase> MATInterface::scalarBool(bool value) {
  return std::make_shared<MATLogicArray<bool>>(std::string(), value);
}

std::shared_ptr<MATBase> MATInterface::text(const std::string& text) {
  return std::make_shared<MATString>(std::string(), text);
}

std::shared_ptr<MATBase> MATInterface::headerStruct(const ChunkHeader& header) {
  auto structure = detail::matStruct(kHeaderFields);
  std::string name = header.name;
  unescapeXml(name);
  setFields(*structure, 0, 0,
            {scalarU64(header.systemtime),
             scalarU64(header.createdtimestamp),
             scalarU64(header.changedtimestamp),
             scalarU32(header.flags),
             scalarU32(header.moduleflags),
             scalarU64(header.chunksizebytes),
             text(name),
             scalarU32(header.status),
             scalarU32(header.groupindex),
             scalarU32(header.color),
             scalarU32(header.activerow),
             scalarU64(header.triggernumber),
             scalarU32(header.gridrows),
             scalarU32(header.gridcols),
             scalarU32(header.gridmode),
             scalarU32(header.gridoperation),
             scalarU32(header.griddirection),
             scalarU32(header.gridrepetitions),
             scalarDouble(header.gridcoldelta),
             scalarDouble(header.gridcoloffset),
             scalarDouble(header.gridrowdelta),
             scalarDouble(header.gridrowoffset),
             scalarDouble(header.bandwidth),
             scalarDouble(header.center),
             scalarDouble(header.nenbw)});
  return structure;
}

std::shared_ptr<MATBase> MATInterface::statusStruct(const ContinuousTime& status) {
  auto structure = detail::matStruct(kStatusFields);
  setFields(*structure, 0, 0,
            {scalarU64(status.trigger), scalarBool(status.dataloss), scalarBool(status.blockloss),
             scalarBool(status.ratechange), scalarBool(status.invalidtimestamp), scalarU64(status.mindelta)});
  if (status.dataloss) {
    VORLIX_LOG(warning) << "Data loss detected. Check data loss indicators.";
  }
  if (status.invalidtimestamp) {
    VORLIX_LOG(warning) << "Timestamp delta detected. Timestamp data may be invalid.";
  }
  return structure;
}

MATInterface::MATInterface(const qzDataChunk<CoreAsyncReply>& chunk, bool) {
  static const char* const fields[] = {"timestamp", "sampletimestamp", "command", "resultcode", "tag"};
  auto structure = detail::matStruct(fields, chunk.samples.size(), "asyncreply");
  uint64_t k = 0;
  for (const CoreAsyncReply& reply : chunk.samples) {
    setFields(*structure, k++, 0,
              {scalarU64(reply.timestamp), scalarU64(reply.sampletimestamp), scalarU32(reply.command),
               scalarU32(static_cast<uint32_t>(reply.resultcode)), scalarU32(reply.tag)});
  }
  element_ = structure;
}

MATInterface::MATInterface(const qzDataChunk<CoreAuxInSample>& chunk, bool) {
  static const char* const fields[] = {"header", "timestamp", "ch0", "ch1", "time"};
  const GridShape shape = shapeOf(chunk);
  const auto& samples = chunk.samples;
  auto structure = detail::matStruct(fields);
  setFields(*structure, 0, 0,
            {headerStruct(detail::headerOf(chunk)),
             fieldColumn<uint64_t>(samples, shape, [](const CoreAuxInSample& s) { return s.timestamp; }),
             fieldColumn<double>(samples, shape, [](const CoreAuxInSample& s) { return s.auxin0; }),
             fieldColumn<double>(samples, shape, [](const CoreAuxInSample& s) { return s.auxin1; }),
             statusStruct(chunk.continuousTime)});
  element_ = structure;
}

MATInterface::MATInterface(const qzDataChunk<CoreComplex>& chunk, bool) {
  static const char* const fields[] = {"header", "timestamp", "value"};
  const GridShape shape = shapeOf(chunk);
  const auto& samples = chunk.samples;
  auto structure = detail::matStruct(fields);
  setFields(*structure, 0, 0,
            {headerStruct(detail::headerOf(chunk)),
             fieldColumn<uint64_t>(samples, shape, [](const CoreComplex& s) { return s.timestamp; }),
             detail::complexFieldColumn(samples, shape, [](const CoreComplex& s) { return s.real; },
                                        [](const CoreComplex& s) { return s.imag; })});
  element_ = structure;
}

MATInterface::MATInterface(const qzDataChunk<CoreCounterSample>& chunk, bool) {
  static const char* const fields[] = {"header", "timestamp", "counter", "trigger"};
  const GridShape row{1, chunk.samples.size()};
  const auto& samples = chunk.samples;
  auto structure = detail::matStruct(fields);
  setFields(*structure, 0, 0,
            {headerStruct(detail::headerOf(chunk)),
             fieldColumn<uint64_t>(samples, row, [](const CoreCounterSample& s) { return s.timestamp; }),
             fieldColumn<int32_t>(samples, row, [](const CoreCounterSample& s) { return s.counter; }),
             fieldColumn<uint32_t>(samples, row,
                                   [](const CoreCounterSample& s) { return static_cast<uint32_t>(s.trigger); })});
  element_ = structure;
}

MATInterface::MATInterface(const qzDataChunk<CoreDemodSample>& chunk, bool) {
  static const char* const fields[] = {"header", "timestamp", "x",      "y",      "frequency",
                                       "phase",  "bits",      "auxin0", "auxin1", "time"};
  const GridShape shape = shapeOf(chunk);
  const auto& samples = chunk.samples;
  auto structure = detail::matStruct(fields);
  setFields(*structure, 0, 0,
            {headerStruct(detail::headerOf(chunk)),
             fieldColumn<uint64_t>(samples, shape, [](const CoreDemodSample& s) { return s.timestamp; }),
             fieldColumn<double>(samples, shape, [](const CoreDemodSample& s) { return s.x; }),
             fieldColumn<double>(samples, shape, [](const CoreDemodSample& s) { return s.y; }),
             fieldColumn<double>(samples, shape, [](const CoreDemodSample& s) { return s.frequency; }),
             fieldColumn<double>(samples, shape, [](const CoreDemodSample& s) { return s.phase; }),
             fieldColumn<uint32_t>(samples, shape, [](const CoreDemodSample& s) { return s.dio; }),
             fieldColumn<double>(samples, shape, [](const CoreDemodSample& s) { return s.auxin0; }),
             fieldColumn<double>(samples, shape, [](const CoreDemodSample& s) { return s.auxin1; }),
             statusStruct(chunk.continuousTime)});
  element_ = structure;
}

MATInterface::MATInterface(const qzDataChunk<CoreDioSample>& chunk, bool) {
  static const char* const fields[] = {"header", "timestamp", "bits", "time"};
  const GridShape shape = shapeOf(chunk);
  const auto& samples = chunk.samples;
  auto structure = detail::matStruct(fields);
  setFields(*structure, 0, 0,
            {headerStruct(detail::headerOf(chunk)),
             fieldColumn<uint64_t>(samples, shape, [](const CoreDioSample& s) { return s.timestamp; }),
             fieldColumn<uint32_t>(samples, shape, [](const CoreDioSample& s) { return s.dio; }),
             statusStruct(chunk.continuousTime)});
  element_ = structure;
}

MATInterface::MATInterface(const qzDataChunk<CoreDouble>& chunk, bool) {
  static const char* const fields[] = {"header", "timestamp", "value"};
  const GridShape shape = shapeOf(chunk);
  const auto& samples = chunk.samples;
  auto structure = detail::matStruct(fields);
  setFields(*structure, 0, 0,
            {headerStruct(detail::headerOf(chunk)),
             fieldColumn<uint64_t>(samples, shape, [](const CoreDouble& s) { return s.timestamp; }),
             fieldColumn<double>(samples, shape, [](const CoreDouble& s) { return s.value; })});
  element_ = structure;
}

MATInterface::MATInterface(const qzDataChunk<CoreImpedanceSample>& chunk, bool) {
  static const char* const fields[] = {"header", "timestamp", "z",     "frequency", "phase", "flags",
                                       "param0", "param1",    "drive", "bias",      "time"};
  const GridShape shape = shapeOf(chunk);
  const auto& samples = chunk.samples;
  using S = CoreImpedanceSample;
  auto structure = detail::matStruct(fields);
  setFields(*structure, 0, 0,
            {headerStruct(detail::headerOf(chunk)),
             fieldColumn<uint64_t>(samples, shape, [](const S& s) { return s.timestamp; }),
             detail::complexFieldColumn(samples, shape, [](const S& s) { return s.realz; },
                                        [](const S& s) { return s.imagz; }),
             fieldColumn<double>(samples, shape, [](const S& s) { return s.frequency; }),
             fieldColumn<double>(samples, shape, [](const S& s) { return s.phase; }),
             fieldColumn<uint32_t>(samples, shape, [](const S& s) { return s.flags; }),
             fieldColumn<double>(samples, shape, [](const S& s) { return s.param0; }),
             fieldColumn<double>(samples, shape, [](const S& s) { return s.param1; }),
             fieldColumn<double>(samples, shape, [](const S& s) { return s.drive; }),
             fieldColumn<double>(samples, shape, [](const S& s) { return s.bias; }),
             statusStruct(chunk.continuousTime)});
  element_ = structure;
}

MATInterface::MATInterface(const qzDataChunk<CoreInteger>& chunk, bool) {
  static const char* const fields[] = {"header", "timestamp", "value"};
  const GridShape shape = shapeOf(chunk);
  const auto& samples = chunk.samples;
  auto structure = detail::matStruct(fields);
  setFields(*structure, 0, 0,
            {headerStruct(detail::headerOf(chunk)),
             fieldColumn<uint64_t>(samples, shape, [](const CoreInteger& s) { return s.timestamp; }),
             fieldColumn<int64_t>(samples, shape, [](const CoreInteger& s) { return s.value; })});
  element_ = structure;
}

}  // namespace vorlix
