/*
 * Turns vector events into whole scope shots. `convert` walks the blocks of one event and feeds
 * them to the buffer of the event's path, and `toWave` builds a wave from a buffer that holds a
 * usable vector. Buffers outlive the call, so a vector can be put together from several events,
 * and they stay until `release` names their path.
 */
#include "modules/scope/scope_event_handler.h"

#include <atomic>
#include <cstring>

#include "foundation/logger.h"
#include "foundation/vector_element_type.h"
#include "modules/scope/scope_processor.h"
#include "nodedata/event_reader.h"
#include "nodedata/qz_vector_data.h"

namespace vorlix {
namespace {

// Numbers the converted vectors of the whole process.
std::atomic<uint32_t> vectorSequence{0};

}  // namespace

std::optional<CoreScopeWave> ScopeModuleDorvanqaEventHandler::convert(const QZEvent& event, uint64_t dataBytes,
                                                                      double timeBase) {
  const detail::EventReader in(event, dataBytes);
  // Keyed by the path exactly as received, so `release` must be given the same spelling.
  DorvanScopeVectorData& vector = buffers_[std::string(in.path())];
  std::optional<CoreScopeWave> wave;
  for (uint64_t i = 0; i < in.count(); ++i) {
    // Blocks sit at a fixed stride whatever their length. The payload length is known only from
    // the header, hence two checks, each ahead of the read it covers.
    const uint64_t offset = i * kQZVectorDataStride;
    in.require(offset + kQZVectorDataHeaderBytes, "a scope vector block header");
    QZVectorData block;
    std::memcpy(static_cast<void*>(&block), in.data() + offset, kQZVectorDataHeaderBytes);
    // Taken in 64 bits, so a huge claimed element count does not wrap round and pass the check
    // below.
    const uint64_t blockBytes = uint64_t{block.blockElements} * elementTypeSize(block.elementType);
    in.require(offset + kQZVectorDataHeaderBytes + blockBytes, "a scope vector block");
    if (!vector.appendBlock(block, in.data() + offset + kQZVectorDataHeaderBytes)) continue;
    if ((vector.flags() & CoreVectorData::kFlagTransferFailed) != 0) continue;
    // If one event completes several vectors, the last one that converts is returned.
    if (std::optional<CoreScopeWave> converted = toWave(vector, timeBase)) wave = std::move(converted);
  }
  return wave;
}

std::optional<CoreScopeWave> ScopeModuleDorvanqaEventHandler::toWave(const DorvanScopeVectorData& vector,
                                                                     double timeBase) {
  const DorvanScopeHeader& h = vector.parsedHeader();
  const std::vector<int32_t> values = vector.toElementVector(vector.elementType());
  // Two values make one sample: 7 values give 3 samples and the odd value is not copied; a single
  // value gives 0 and is refused.
  const uint64_t samples = values.size() / 2;
  if (h.segments == 0 || samples == 0 || values.size() > detail::kMaxScopeValues) {
    VORLIX_LOG(error) << "Scope vector of " << values.size() << " values in " << h.segments
                      << " segments refused.";
    return std::nullopt;
  }
  CoreScopeWave wave(timeBase);
  wave.timestamp = h.sampletimestamp;
  wave.startTimestamp = h.sampletimestamp;
  wave.triggertimestamp = h.triggertimestamp;
  wave.dt = h.dt / 4e9;
  wave.channelCount = 2;
  wave.channelenable = {1, 1, 0, 0};
  const auto input = static_cast<uint8_t>(h.inputselect);
  wave.channelinput = {input, input, 0, 0};
  wave.channelbwlimit = {0, 0, 0, 0};
  wave.channelmath = {0, 0, 0, 0};
  const auto scaling = static_cast<float>(h.scaling);
  wave.channelscaling = {scaling, scaling, 1.0f, 1.0f};
  wave.channeloffset = {0.0, 0.0, 0.0, 0.0};
  wave.triggerenable = 0;
  wave.triggerinput = 0;
  // Drawn after the refusal above, so a refused vector uses up no number.
  wave.sequencenumber = vectorSequence.fetch_add(1);
  wave.segmentnumber = 0;
  wave.segmentCount = h.segments;
  wave.blocknumber = 0;
  wave.totalsamples = samples;
  wave.datatransfermode = 0;
  wave.blockmarker = 1;
  wave.flags = 8;
  wave.sampleformat = 5;
  wave.sampleCount = 0;
  // Copied rather than viewed: the record then carries its own length.
  wave.dataInt32.assign(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(2 * samples));
  return wave;
}

}  // namespace vorlix
