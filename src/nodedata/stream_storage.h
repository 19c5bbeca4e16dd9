// The sample storage of node data that streams of fixed-size samples arrive in
// (demodulator, auxiliary-input, DIO, counter, trigger and impedance samples,
// timestamped doubles, integers and complex values): how many samples a node
// holds and at what rate its timestamps say they come, room reserved ahead of
// them, and storage taken over from a node that nobody holds any more. The
// session's poll uses them so that a steady poll loop neither grows its buffers
// by doubling nor faults fresh memory in on every call.
//
// Every function leaves nodes of other sample types alone (and answers 0 or
// false for them). A node is used by one thread at a time.
#pragma once

#include <cstdint>

namespace vorlix {

class QzNode;

// Bytes of one sample of the node's streamed sample type; 0 for other nodes.
uint64_t streamedSampleBytes(const QzNode& node);

// Samples in all chunks of the node.
uint64_t streamedSampleCount(const QzNode& node);

// Samples per second that the timestamps of the last chunk show, with the node's
// time base; 0 when they show none (fewer than two samples, no time passing).
double streamedSampleRate(const QzNode& node);

// Samples that still fit into the storage of the last chunk before it must grow.
uint64_t streamedRoom(const QzNode& node);

// Where the storage of the last chunk's samples starts, the bytes its samples
// fill and the bytes it has room for; all 0 for other nodes and for a node
// without chunks.
struct StreamedStorage {
  void* data = nullptr;
  uint64_t filledBytes = 0;
  uint64_t capacityBytes = 0;
};
StreamedStorage streamedStorage(QzNode& node);

// Makes room in the last chunk for `samples` samples in all (never more than
// 4 GiB of them; as much as can be had when the memory for all cannot); a chunk
// with that room already is left alone. Large storage is backed by huge pages.
void reserveStreamedSamples(QzNode& node, uint64_t samples);

// Moves the sample storage of `spare`'s last chunk into `node`'s last chunk when
// both nodes hold the same sample type, no other owner shares that chunk, and its
// storage is larger than `node`'s; the samples `node` had are kept, those of
// `spare` are dropped (its last chunk is left empty). True when the storage moved.
// The caller makes sure that nobody else holds `spare` itself, and decides
// whether storage that large is worth keeping.
bool adoptStreamedStorage(QzNode& node, QzNode& spare);

}  // namespace vorlix
