// The C records that lie in a QZEvent's data area for the value types that the
// session and the C face read directly. Their layouts are a binary interface.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorlix {

// Value type 3.
struct QZDemodSample {
  uint64_t timeStamp;
  double x;
  double y;
  double frequency;
  double phase;
  uint32_t dioBits;
  uint32_t trigger;
  double auxIn0;
  double auxIn1;
};

// Value type 5.
struct QZAuxInSample {
  uint64_t timeStamp;
  double ch0;
  double ch1;
};

// Value type 6; the last four bytes are not read.
struct QZDIOSample {
  uint64_t timeStamp;
  uint32_t bits;
  uint32_t reserved;
};

// Value type 50: one record per reply.
struct QZAsyncReply {
  uint64_t timeStamp;
  uint64_t sampleTimeStamp;
  uint16_t command;
  uint16_t resultCode;
  uint32_t tag;
};

static_assert(sizeof(QZDemodSample) == 64);
static_assert(offsetof(QZDemodSample, x) == 8 && offsetof(QZDemodSample, phase) == 32);
static_assert(offsetof(QZDemodSample, dioBits) == 40 && offsetof(QZDemodSample, trigger) == 44);
static_assert(offsetof(QZDemodSample, auxIn0) == 48 && offsetof(QZDemodSample, auxIn1) == 56);
static_assert(sizeof(QZAuxInSample) == 24 && offsetof(QZAuxInSample, ch1) == 16);
static_assert(sizeof(QZDIOSample) == 16 && offsetof(QZDIOSample, bits) == 8);
static_assert(sizeof(QZAsyncReply) == 24);
static_assert(offsetof(QZAsyncReply, command) == 16 && offsetof(QZAsyncReply, resultCode) == 18);
static_assert(offsetof(QZAsyncReply, tag) == 20);

}  // namespace vorlix
