/*
 * Collects scope packets from the receive queue into shots and writes them out as event records,
 * one block at a time. processFrame runs a state machine that starts a shot, places leading zeros,
 * fills gaps, takes packets in and pads the end. Packets taken in stay undecoded in the queue
 * until deliver walks it up to endCursor_, decodes them behind the zeros already counted in
 * pending_, and fills the record. checkContinuation hands out what is held when no further packet
 * completes it. shot_ carries the geometry and progress of the shot between calls.
 */
#include "connection/binmsg/scope_frame_assembler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "foundation/logger.h"
#include "foundation/time_tracker.h"
#include "nodedata/qz_event.h"

namespace vorlix {

namespace {

// In single frame mode the frame counter is taken modulo 2^24, so it runs from 0xFFFFFF on to 0.
constexpr uint32_t kFrameCounterMask = 0xFFFFFF;
constexpr int64_t kFrameCounterLast = 0xFFFFFF;
// Deliveries in a row that a stepped-back packet may cause without any result.
constexpr uint32_t kMaxIdleStepBacks = 8;

// Record sizes: the room for samples of one event per record kind.
constexpr uint64_t kRoomLevelOne = 4194280;  // value type 4, samples at 24
// Offset plus room is 0x3FFFF8 here and for the extended kind (0x3FFE80 + 376), and 0x400000 for
// level one. Moving an offset means changing its room by the same amount.
constexpr uint64_t kRoomLevelFour = 0x3FFFA0;  // value type 35, samples at 88
constexpr uint64_t kRoomExtended = 0x3FFE80;   // value type 36, samples at 376
constexpr uint64_t kOffsetLevelOne = 24;
constexpr uint64_t kOffsetLevelFour = 88;
constexpr uint64_t kOffsetExtended = 376;

// memcpy lets a value go to any offset, whatever its alignment.
template <class T>
void store(uint8_t* at, T value) noexcept {
  std::memcpy(at, &value, sizeof(T));
}

// x << shift without the undefined shifts of 64 and more.
uint64_t shiftLeft(uint64_t value, uint32_t shift) noexcept { return shift >= 64 ? 0 : value << shift; }
uint64_t shiftRight(uint64_t value, uint32_t shift) noexcept { return shift >= 64 ? 0 : value >> shift; }

bool isLevelOne(QZAPIVersion_enum level) noexcept { return level <= QZ_API_LEVEL_1; }

// Returns nullptr for the statuses that processFrame words itself.
const char* packetProblem(ScopePacketStatus status) {
  switch (status) {
    case ScopePacketStatus::tooShort:
      return "Too short scope frame. ";
    case ScopePacketStatus::empty:
      return "Detected empty scope frame. ";
    case ScopePacketStatus::illegalLength:
      return "Illegal length of scope frame. ";
    default:
      return nullptr;
  }
}

}  // namespace

// The path and tracker parameters are moved from, so continuation_ is built from the member
// tracker_, which therefore has to be declared before it.
ScopeFrameAssembler::ScopeFrameAssembler(ReceiveDeque& deque, std::shared_ptr<TimeTracker> tracker, std::string path,
                                         QZAPIVersion_enum apiLevel, int64_t continuationTimeoutNs)
    : deque_(deque),
      tracker_(std::move(tracker)),
      path_(std::move(path)),
      apiLevel_(apiLevel),
      continuation_(tracker_, continuationTimeoutNs) {}

// Counts samples over both channels, not per channel. At level four a block holds 0x3FFFA0 / 2 =
// 2097104 two-byte samples, or half as many wide ones.
uint64_t ScopeFrameAssembler::capacityFor(uint32_t encoding) const noexcept {
  const uint64_t room = isLevelOne(apiLevel_) ? kRoomLevelOne
                        : apiLevel_ == QZ_API_LEVEL_4 ? kRoomLevelFour
                                                      : kRoomExtended;
  return room / (isWideScopeEncoding(encoding) ? 4 : 2);
}

// Sets up shot_ from the first header and works out how the returned data lies relative to the
// wanted window. The result is either samples to skip or zeros to put in front, not both. On false
// the shot is not valid and the caller drops the packet.
bool ScopeFrameAssembler::startShot(const ScopeFrameHeader& h, const ScopePacket& packet) {
  if (!h.valid) return false;
  const bool newShot = !(shot_.valid && shot_.header.sequence == h.sequence);
  shot_.header = h;
  shot_.valid = true;
  shot_.frameSize = packet.frameSize;
  shot_.sampleBytes = packet.sampleBytes();
  shot_.encoding = packet.encoding;
  shot_.clock = packet.clock;
  shot_.samplesDelivered = 0;
  if (h.totalFrames > 1 || newShot) shot_.lastDecoded = -1;

  if (h.triggerTS > h.lastTS) {
    VORLIX_LOG(warning) << "Trigger position is beyond the scope shot last sample! Considering frame as invalid.";
    shot_.valid = false;
    return false;
  }
  const uint64_t channels = h.channelCount();
  // Samples per channel from the trigger to the last one, rounded to the nearest sample. With rate
  // 2 and lastTS 396 ticks after triggerTS: (2 + 396) >> 2 = 99, plus 1 gives 100.
  const uint64_t fromTrigger =
      h.singleFrameMode() ? 0 : shiftRight(shiftLeft(1, h.rate) / 2 + h.lastTS - h.triggerTS, h.rate) + 1;
  const uint64_t returned = h.dataSizeInSamples() * h.totalFrames / channels;
  if (returned < h.length) {
    VORLIX_LOG(warning) << "Requested scope shot length exceeds the number of actually returned samples!"
                           "Scope shot will be padded with 0.";
  }
  // With 1000 samples returned, 300 before the trigger and 500 from it on, the first 200 per
  // channel are skipped. With 800 from the trigger on, 100 per channel are missing and become
  // zeros. Both results are multiplied by the channel count.
  if (h.preTrigger + fromTrigger <= returned) {
    shot_.padding = 0;
    shot_.skip = (returned - h.preTrigger - fromTrigger) * channels;
  } else {
    const uint64_t leading = (h.preTrigger + fromTrigger - returned) * channels;
    VORLIX_LOG(warning) << "(pre-)trigger position precedes the first returned sample by " << leading
                        << " samples! LastTS=" << h.lastTS << ", trigTS=" << h.triggerTS
                        << ". Scope shot will be padded with 0.";
    // Zeros beyond the shot's own length are of no use, so the padding is capped there.
    shot_.padding = std::min<uint64_t>(uint64_t{h.length} * channels, leading);
    shot_.skip = 0;
  }
  shot_.trimmed = 0;
  shot_.capacity = capacityFor(packet.encoding);
  return true;
}

// Returns true when event holds a finished block and dataBytes its size. False means the packet
// was held, dropped, or stepped back with nothing to hand out.
bool ScopeFrameAssembler::processFrame(SessionRawSequence& frame, ReceiveDequeCursor& pollCursor, QZEvent& event,
                                       uint64_t& dataBytes) {
  // deliver decodes marked frames only, so the mark has to be set before the packet can be held.
  frame.flags |= SessionRawSequence::kHeldByScope;
  ScopePacket packet;
  const ScopePacketStatus status = parseScopePacket(frame.data, frame.size, packet);
  if (status != ScopePacketStatus::ok) {
    if (const char* problem = packetProblem(status)) {
      VORLIX_LOG(warning) << problem << packet.count << " frames will be ignored.";
    } else if (status == ScopePacketStatus::noFrames) {
      VORLIX_LOG(warning) << "Scope packet without frames will be ignored.";
    } else {
      VORLIX_LOG(warning) << "Scope packet of " << packet.count << " frames of " << packet.frameSize
                          << " bytes does not fit into its frame of " << frame.size << " bytes and will be ignored.";
    }
    frame.markConsumed();
    return false;
  }
  const ScopeFrameHeader first = parseScopeFrameHeader(packet.frame(0), packet.encoding);

  // Gives up the current packet only; the state and packets held earlier stay as they are.
  auto drop = [&] {
    idleStepBacks_ = 0;
    frame.markConsumed();
    return false;
  };
  // The frame belongs to the next delivery, not to this one. Poll looks at it again
  // at once; a packet that keeps coming back without anything being delivered is
  // given up rather than looked at without end.
  auto deliverSteppedBack = [&] {
    pollCursor.stepBack();
    // Copied after the step back, so that the walk in deliver ends before this packet.
    endCursor_ = pollCursor;
    continuation_.stop();
    if (deliver(event, dataBytes)) {
      idleStepBacks_ = 0;
      return true;
    }
    // The ninth fruitless delivery in a row passes the limit of 8.
    if (++idleStepBacks_ > kMaxIdleStepBacks) {
      VORLIX_LOG(warning) << "Scope packet cannot be placed into the shot. " << packet.count
                          << " frames will be ignored.";
      idleStepBacks_ = 0;
      frame.markConsumed();
    }
    return false;
  };
  // Used for the packet that ends a shot: the cursor is not stepped back, so this packet is
  // decoded into the block too.
  auto deliverWithPacket = [&] {
    endCursor_ = pollCursor;
    continuation_.stop();
    return deliver(event, dataBytes);
  };

  // A state that ends in break passes the same packet on to the next state; a return ends the work
  // for this call.
  for (;;) {
    switch (state_) {
      case 0: {
        if (!startShot(first, packet)) {
          VORLIX_LOG(warning) << "Detected invalid scope frame. " << packet.count << " frames will be ignored.";
          return drop();
        }
        // Events carry the path as spelled in the packet, while path_ is what deliver matches
        // packets against.
        shot_.reportedPath.assign(packet.path);
        blocksDelivered_ = 0;
        pending_ = 0;
        expected_ = 0;
        packetsTakenIn_ = 0;
        complete_ = true;
        skipRemaining_ = shot_.skip;
        state_ = shot_.padding > 0 ? 1 : 2;
        break;
      }
      // Zeros before the first returned sample. With 2500 to place and a capacity of 1000, two
      // blocks of pure zeros go out while the state stays 1, and the last 500 share a block with
      // real samples.
      case 1: {
        complete_ = false;
        if (shot_.padding > shot_.capacity) {
          pending_ = shot_.capacity;
          shot_.padding -= shot_.capacity;
          return deliverSteppedBack();
        }
        pending_ = shot_.padding;
        shot_.padding = 0;
        state_ = 2;
        break;
      }
      // Replaces frames lost before this packet by zeros. On entry the earlier packets of the shot
      // have been decoded, so lastDecoded is up to date and pending_ holds at most leading zeros.
      case 2: {
        const int64_t firstNumber = first.frameNumber;
        // Single frame mode has no gaps to fill; decoding simply starts at this packet's first
        // frame.
        if (shot_.header.singleFrameMode()) {
          shot_.lastDecoded = firstNumber - 1;
          state_ = 3;
          break;
        }
        const uint64_t samplesPerFrame = shot_.header.dataSizeInSamples();
        // After frame 4, a packet starting at frame 8 leaves 8 - 4 - 1 = 3 frames missing.
        const int64_t missing = firstNumber - shot_.lastDecoded - 1;
        uint64_t remainingFrames = 0;
        if (missing > 0 && samplesPerFrame > 0) {
          uint64_t missingSamples = static_cast<uint64_t>(missing) * samplesPerFrame;
          // Lost samples that would have been skipped anyway need no zeros, but they use up the
          // skip count.
          const uint64_t skipped = std::min(missingSamples, skipRemaining_);
          missingSamples -= skipped;
          skipRemaining_ -= skipped;
          // Zeros beyond the shot's length would only be trimmed again.
          const uint64_t channels = shot_.header.channelCount();
          const uint64_t wanted = uint64_t{shot_.header.length} * channels;
          const uint64_t placed = shot_.samplesDelivered * channels + pending_;
          missingSamples = std::min(missingSamples, wanted > placed ? wanted - placed : 0);
          // Skipping can cut into a lost frame. With 100 samples per frame, 3 lost frames and 130
          // samples to skip, 170 zeros remain: 70 for the cut frame and one whole frame.
          const uint64_t partial = missingSamples % samplesPerFrame;
          if (partial > 0) {
            pending_ = std::min(pending_ + partial, shot_.capacity);
            complete_ = false;
          }
          const uint64_t wholeFrames = missingSamples / samplesPerFrame;
          // Only whole frames are placed, so that what does not fit can be expressed as a frame
          // number for the next pass.
          const uint64_t fitting = std::min(wholeFrames, (shot_.capacity - pending_) / samplesPerFrame);
          if (fitting > 0) {
            pending_ += fitting * samplesPerFrame;
            complete_ = false;
          }
          remainingFrames = wholeFrames - fitting;
        }
        // Zeros that cannot be placed, or would never make room: given up.
        if (remainingFrames > 0 && (static_cast<int64_t>(remainingFrames) >= firstNumber || pending_ == 0)) {
          VORLIX_LOG(error) << "remainingMissingFrames " << remainingFrames << " exceeds packet first frame number "
                            << firstNumber << ", forcing to 0. Diagnostic info: filling " << missing
                            << " missing frames, filled " << pending_ << " samples in block " << blocksDelivered_
                            << ", of max " << shot_.capacity << ", last decoded frame " << shot_.lastDecoded
                            << ", first shot frame " << shot_.header.toString() << ", first packet frame "
                            << first.toString();
          remainingFrames = 0;
        }
        // Counts the filled frames as decoded. If the packet starts at frame 8 and 2 frames did
        // not fit, this becomes 5, and the next pass finds 8 - 5 - 1 = 2 missing again.
        shot_.lastDecoded = firstNumber - static_cast<int64_t>(remainingFrames) - 1;
        if (remainingFrames > 0) return deliverSteppedBack();
        state_ = 3;
        break;
      }
      case 3: {
        // The next shot has begun, so the current one gets no more data: hand out what is held,
        // then let state 4 pad it to its length.
        if (first.sequence != shot_.header.sequence) {
          state_ = 4;
          return deliverSteppedBack();
        }
        if (packet.encoding != shot_.encoding) {
          VORLIX_LOG(warning) << "Encoding type do not match between frames in one scope shot. " << packet.count
                              << " frames will be ignored.";
          return drop();
        }
        const ScopeFrameHeader last = parseScopeFrameHeader(packet.frame(packet.count - 1), packet.encoding);
        const uint64_t samplesPerFrame = shot_.header.dataSizeInSamples();
        uint64_t newSamples = 0;
        const bool single = shot_.header.singleFrameMode();
        if (single) {
          // The mask carries the difference over the counter's wrap: from 0xFFFFFE to 1 it gives 3
          // frames, namely 0xFFFFFF, 0 and 1.
          newSamples = ((static_cast<uint64_t>(last.frameNumber) - static_cast<uint64_t>(shot_.lastDecoded)) &
                        kFrameCounterMask) *
                       samplesPerFrame;
        } else {
          // samplesDelivered and length count per channel, newSamples counts over all channels,
          // hence the factor.
          const uint64_t left = shot_.samplesDelivered < shot_.header.length
                                    ? (shot_.header.length - shot_.samplesDelivered) * shot_.header.channelCount()
                                    : 0;
          const int64_t frames = static_cast<int64_t>(last.frameNumber) - shot_.lastDecoded;
          newSamples = std::min(left, frames > 0 ? static_cast<uint64_t>(frames) * samplesPerFrame : 0);
        }
        if (pending_ + newSamples > shot_.capacity) {
          if (pending_ == 0 && packetsTakenIn_ == 0) {
            // Nothing is waiting to make room for it: this packet alone never fits.
            VORLIX_LOG(warning) << "Packet is not fitting to the block. " << packet.count
                                << " frames will be ignored.";
            return drop();
          }
          // The full block goes out without this packet. State 2 then measures the gap afresh
          // against the advanced lastDecoded; in single frame mode state 4 leads on to a new
          // start.
          state_ = single ? 4 : 2;
          return deliverSteppedBack();
        }
        // Assigned, not added: lastDecoded moves only when packets are decoded, so newSamples
        // already covers those held. With 100 samples per frame and nothing decoded, a packet
        // ending at frame 4 gives 500 and the next, ending at 9, gives 1000.
        expected_ = newSamples;
        ++packetsTakenIn_;
        // Frame numbers start at 0, so the last of 10 frames is number 9. Any shortfall in the
        // shot is padded by state 4 when the next packet arrives.
        if (!single && last.frameNumber + 1 >= shot_.header.totalFrames) {
          state_ = 4;
          return deliverWithPacket();
        }
        // The packet stays in the queue undecoded. The timer and the saved cursor let
        // checkContinuation deliver it if no other packet follows.
        continuation_.restart();
        endCursor_ = pollCursor;
        idleStepBacks_ = 0;
        return false;
      }
      // Pads a short shot with zeros, one block per pass, until its length is reached: with 4200
      // of 5000 samples delivered on one channel, 800 zeros follow. Only then does the same packet
      // go on to state 0 and start its own shot.
      case 4: {
        if (shot_.samplesDelivered < shot_.header.length) {
          pending_ = std::min(shot_.capacity,
                              (shot_.header.length - shot_.samplesDelivered) * shot_.header.channelCount());
          skipRemaining_ = 0;
          complete_ = false;
          return deliverSteppedBack();
        }
        state_ = 0;
        break;
      }
      default:
        VORLIX_LOG(error) << "Scope decoding is in unknown state. Attempt to recover, some scope data may be dropped.";
        state_ = 0;
        break;
    }
  }
}

// Delivers held packets without a new one, in two cases: the timer ran out, or single frame mode
// has samples waiting, which need no continuation. Uses the endCursor_ last saved by processFrame.
bool ScopeFrameAssembler::checkContinuation(QZEvent& event, uint64_t& dataBytes) {
  if (!continuation_.isStopped() && continuation_.isExpired()) {
    VORLIX_LOG(error) << "Scope continuation was not received within timeout (10s), returning pending samples.";
  } else if (!(shot_.header.singleFrameMode() && expected_ > 0)) {
    return false;
  }
  continuation_.stop();
  // The next packet starts a shot afresh, even if it carries the same sequence number.
  state_ = 0;
  return deliver(event, dataBytes);
}

// Appends the accepted frames of one packet at pending_ and advances lastDecoded. deliver has
// already marked the packet consumed, so whatever is rejected here does not come back.
void ScopeFrameAssembler::decodePacket(const ScopePacket& packet, uint8_t* samples, bool storeSamples,
                                       uint64_t sampleSize) {
  const ScopeFrameHeader& shot = shot_.header;
  const bool single = shot.singleFrameMode();
  if (packet.frameSize != shot_.frameSize) {
    VORLIX_LOG(warning) << "Non-matching frame size detected during scope block decoding. " << packet.count
                        << " frames will be ignored.";
    return;
  }
  // Takes the larger of the size stated in the header and the size the bytes hold, so the check
  // covers the worst case before anything is written.
  const uint64_t perFrame = std::max(shot.dataSizeInSamples(), scopeSamplesInBytes(shot_.sampleBytes, shot_.encoding));
  if (pending_ + uint64_t{packet.count} * perFrame > shot_.capacity) {
    VORLIX_LOG(warning) << "Packet is not fitting to the block. " << packet.count << " frames will be ignored.";
    return;
  }
  for (uint32_t k = 0; k < packet.count; ++k) {
    const uint8_t* frame = packet.frame(k);
    const ScopeFrameHeader h = parseScopeFrameHeader(frame, packet.encoding);
    if (!h.valid) {
      VORLIX_LOG(warning) << "Invalid frame will be ignored.";
      continue;
    }
    if (h.sequence != shot.sequence) {
      VORLIX_LOG(warning) << "Detected scope frame from another scope shot (current " << shot.sequence << ", got "
                          << h.sequence << "). Frame will be ignored.";
      continue;
    }
    if (h.totalFrames != shot.totalFrames) {
      VORLIX_LOG(warning) << "Detected scope frame with not matching total frames count. Frame will be ignored.";
      continue;
    }
    // All frames of a triggered shot carry the same lastTS; in single frame mode each may have its
    // own.
    if (!single && h.lastTS != shot.lastTS) {
      VORLIX_LOG(warning) << "Detected scope frame within the shot with not matching timestamp. Frame will be ignored.";
      continue;
    }
    if (!single && h.frameNumber > shot.totalFrames) {
      VORLIX_LOG(warning) << "Detected scope frame counter overflow. Frame will be ignored.";
      continue;
    }
    // After 0xFFFFFF the counter goes on at 0, which -1 + 1 yields.
    const int64_t lastDecoded = shot_.lastDecoded == kFrameCounterLast ? -1 : shot_.lastDecoded;
    if (static_cast<int64_t>(h.frameNumber) != lastDecoded + 1) {
      // Logs the first frame of a broken run and stays quiet until a frame fits again.
      if (continuity_) {
        VORLIX_LOG_THROTTLED(warning, 5) << "Detected scope frame counter continuity violation. Frames will be ignored.";
      }
      continuity_ = false;
      continue;
    }
    shot_.lastDecoded = h.frameNumber;
    continuity_ = true;
    if (single) shot_.lastFrameTimestamp = h.lastTS;
    const uint64_t room = shot_.capacity - pending_;
    // Without storage the samples are only counted, so pending_ advances in the same way for both
    // cases.
    pending_ += decodeScopeSamples(frame + packet.headerBytes, shot_.sampleBytes, shot_.encoding, skipRemaining_,
                                   storeSamples ? samples + pending_ * sampleSize : nullptr, room);
  }
}

// Builds one block from the zeros counted in pending_ and the held packets, then fills the record
// around it. Returns false, leaving no event, if nothing remains to hand out.
bool ScopeFrameAssembler::deliver(QZEvent& event, uint64_t& dataBytes) {
  const bool levelOne = isLevelOne(apiLevel_);
  const bool wide = isWideScopeEncoding(shot_.encoding);
  const uint64_t sampleOffset = levelOne ? kOffsetLevelOne
                                : apiLevel_ == QZ_API_LEVEL_4 ? kOffsetLevelFour
                                                              : kOffsetExtended;
  const uint64_t sampleSize = wide ? 4 : 2;
  // The level one record has no room for four-byte samples; for wide encodings the samples are
  // counted here and written as two-byte zeros further down.
  const bool storeSamples = !(levelOne && wide);
  uint8_t* samples = event.data + sampleOffset;
  event.value = event.data;

  pending_ = std::min(pending_, shot_.capacity);
  // Has to come before decoding, which raises pending_ and writes behind these zeros.
  if (storeSamples) std::memset(samples, 0, pending_ * sampleSize);

  endCursor_.update(deque_);
  const size_t end = std::min(endCursor_.index(), deque_.size());
  for (size_t i = 0; i < end; ++i) {
    SessionRawSequence& frame = deque_[i];
    // Leaves alone frames already used and those no assembler has marked; the path check below
    // does the same for packets of other paths.
    if (frame.isConsumed() || (frame.flags & SessionRawSequence::kHeldByScope) == 0) continue;
    ScopePacket packet;
    if (parseScopePacket(frame.data, frame.size, packet) != ScopePacketStatus::ok || packet.path != path_) continue;
    frame.markConsumed();
    decodePacket(packet, samples, storeSamples, sampleSize);
  }

  const uint64_t channels = shot_.header.channelCount();
  shot_.samplesDelivered += pending_ / channels;
  // With length 1000, 900 delivered before and 150 in this block, the total of 1050 exceeds it by
  // 50, so 100 are kept. trimmed is needed again for the timestamp.
  if (!shot_.header.singleFrameMode() && shot_.samplesDelivered > shot_.header.length) {
    shot_.trimmed = (shot_.samplesDelivered - shot_.header.length) * channels;
    pending_ -= std::min(pending_, shot_.trimmed);
  }
  expected_ = 0;
  packetsTakenIn_ = 0;
  if (pending_ == 0) return false;

  const bool finished = shot_.header.singleFrameMode() || shot_.samplesDelivered >= shot_.header.length;
  // Only the first block of a shot is handed out at this level. samplesDelivered has already
  // advanced, so the state machine still reaches the end of the shot.
  if (levelOne && blocksDelivered_ > 0) {
    VORLIX_LOG(warning) << "API v1 doesn't support block transfer, not fitting scope data discarded.";
    ++blocksDelivered_;
    pending_ = 0;
    complete_ = true;
    return false;
  }

  const size_t pathLength = std::min(shot_.reportedPath.size(), sizeof(event.path) - 1);
  std::memcpy(event.path, shot_.reportedPath.data(), pathLength);
  event.path[pathLength] = '\0';
  if (levelOne) {
    if (!storeSamples) std::memset(samples, 0, pending_ * 2);
    dataBytes = fillRecordLevelOne(event, finished);
  } else {
    dataBytes = fillRecord(event, sampleOffset);
    // Has to follow fillRecord, which clears the header. Byte 80 is 3 in single frame mode, 1 if
    // the shot spans several blocks and 0 if it fits into one; byte 81 marks the last block.
    event.data[80] = shot_.header.singleFrameMode() ? 3 : (blocksDelivered_ > 0 || !finished ? 1 : 0);
    event.data[81] = finished ? 1 : 0;
  }
  // Reset only now, because the record has just read both complete_ and the block number, which
  // counts from 0.
  complete_ = true;
  ++blocksDelivered_;
  pending_ = 0;
  return true;
}

// Writes the header in front of the samples, which are already in place, and returns the size of
// both. Fields not set here or in deliver stay 0.
uint64_t ScopeFrameAssembler::fillRecord(QZEvent& event, uint64_t sampleOffset) {
  const ScopeFrameHeader& h = shot_.header;
  uint8_t* d = event.data;
  std::memset(d, 0, sampleOffset);
  const uint64_t channels = h.channelCount();
  uint64_t timestamp = shot_.lastFrameTimestamp;
  if (!h.singleFrameMode()) {
    // Relies on unsigned wrap. With 10 frames of 100 samples on one channel and frame 4 decoded
    // last, 5 * 100 - 1 = 499 samples lie between the stamp and lastTS. After frame 9 the count
    // wraps to -1, and the stamp lies one sample after lastTS.
    const uint64_t framesAfter = uint64_t{h.totalFrames} - static_cast<uint64_t>(shot_.lastDecoded) - 1;
    const uint64_t samplesAfter = (framesAfter * h.dataSizeInSamples() + shot_.trimmed) / channels - 1;
    timestamp = h.lastTS - shiftLeft(samplesAfter, h.rate);
  }
  store<uint64_t>(d, timestamp);
  store<uint64_t>(d + 8, h.triggerTS);
  store<double>(d + 16, std::ldexp(1.0, static_cast<int>(h.rate)) / shot_.clock);
  const bool wide = isWideScopeEncoding(shot_.encoding);
  // Full scale of a signed 32-bit or 16-bit sample: a gain of 2 with two-byte samples is stored as
  // 2 / 32768.
  const float scale = wide ? 2147483648.0f : 32768.0f;
  const uint32_t mask = h.enableMask();
  for (int c = 0; c < 2; ++c) {
    if ((mask & (1u << c)) == 0) continue;
    d[24 + c] = 1;
    d[28 + c] = h.channelInput(c);
    d[36 + c] = static_cast<uint8_t>((h.inputExtension >> (12 + c)) & 1u);
    store<float>(d + 44 + 4 * c, (c == 0 ? h.gain0 : h.gain1) / scale);
  }
  d[32] = h.triggerEnable();
  d[33] = h.triggerInput();
  store<uint32_t>(d + 60, h.sequence);
  store<uint32_t>(d + 64, h.segment);
  store<uint32_t>(d + 68, blocksDelivered_);
  store<uint64_t>(d + 72, h.length);
  d[82] = complete_ ? 0 : 1;
  d[83] = wide ? 5 : 4;
  // Samples per channel, whereas the returned size counts those of both channels.
  store<uint32_t>(d + 84, static_cast<uint32_t>(channels == 2 ? pending_ / 2 : pending_));
  if (apiLevel_ == QZ_API_LEVEL_4) {
    event.valueType = QZ_VALUE_TYPE_SCOPE_WAVE;
  } else {
    event.valueType = QZ_VALUE_TYPE_SCOPE_WAVE_EX;
    if (shot_.encoding >= 5) {
      if (mask & 1u) store<uint64_t>(d + 88, h.channel0Offset);
      if (mask & 2u) store<uint64_t>(d + 96, h.channel1Offset);
      store<uint32_t>(d + 120, h.extensionValue);
    }
  }
  event.count = 1;
  return sampleOffset + pending_ * (wide ? 4 : 2);
}

// Writes all 24 header bytes, so no clearing is needed. Called after the samples are in place,
// since it compacts them.
uint64_t ScopeFrameAssembler::fillRecordLevelOne(QZEvent& event, bool finished) {
  const ScopeFrameHeader& h = shot_.header;
  uint8_t* d = event.data;
  uint8_t* samples = d + kOffsetLevelOne;
  uint64_t n = pending_;
  if (h.channelCount() == 2) {
    // Only channel 0 is kept.
    for (uint64_t i = 0; 2 * i < n; ++i) std::memmove(samples + 2 * i, samples + 4 * i, 2);
    n /= 2;
  }
  // Later blocks are discarded at this level, so a shot that does not end in this one is reported
  // as incomplete.
  if (!h.singleFrameMode() && !finished) complete_ = false;
  store<double>(d, std::ldexp(1.0, static_cast<int>(h.rate)) / shot_.clock);
  store<uint32_t>(d + 8, h.enableMask() == 2 ? 1u : 0u);
  store<uint32_t>(d + 12, h.triggerInput());
  // 0xFFFF takes the place of the input extension bit when the block is incomplete.
  store<uint32_t>(d + 16, complete_ ? (h.inputExtension >> 12) & 1u : 0xFFFFu);
  store<uint32_t>(d + 20, static_cast<uint32_t>(n));
  event.valueType = QZ_VALUE_TYPE_SCOPE_WAVE_OLD;
  event.count = 1;
  return kOffsetLevelOne + n * 2;
}

}  // namespace vorlix
