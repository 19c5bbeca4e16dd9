// The binary image of CalibTraces that the instrument takes: a little-endian
// header with room for 16 frequency-limit pairs, then one block per trace with
// its conditions and a table of 104-byte point records.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "foundation/qz_exception.h"
#include "modules/impedance/calib_traces.h"

namespace vorlix {
namespace {

// The header area holds this many limit pairs in all, whatever the lists hold.
constexpr size_t kHeaderLimitPairs = 16;
constexpr size_t kPointRecordSize = 104;

// Writes little-endian values at byte offsets of a zero-filled buffer.
class ImageWriter {
 public:
  explicit ImageWriter(uint8_t* base) : base_(base) {}

  void u32(size_t offset, uint32_t value) { store(offset, value); }
  void i64(size_t offset, int64_t value) { store(offset, static_cast<uint64_t>(value)); }
  void f32(size_t offset, float value) { store(offset, std::bit_cast<uint32_t>(value)); }
  void f64(size_t offset, double value) { store(offset, std::bit_cast<uint64_t>(value)); }
  void pair(size_t offset, const CalibPair& value) {
    f64(offset, value.first);
    f64(offset + 8, value.second);
  }
  void complex(size_t offset, const std::complex<double>& value) {
    f64(offset, value.real());
    f64(offset + 8, value.imag());
  }
  // The first `size` bytes of the text; the rest of the field stays zero.
  void text(size_t offset, size_t size, const std::string& value) {
    std::memcpy(base_ + offset, value.data(), std::min(size, value.size()));
  }

 private:
  template <class Unsigned>
  void store(size_t offset, Unsigned value) {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(base_ + offset, &value, sizeof value);
    } else {
      for (size_t i = 0; i < sizeof value; ++i) {
        base_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
      }
    }
  }

  uint8_t* base_;
};

size_t blockSize(const CalibTrace& trace) {
  return 164 + 4 * (trace.VOLTAGERANGES.size() + trace.CURRENTRANGES.size()) +
         kPointRecordSize * trace.FREQUENCY.size();
}

// Writes the block of one trace at offset `start`; returns its end.
size_t writeBlock(ImageWriter& out, size_t start, const CalibTrace& trace) {
  const size_t nV = trace.VOLTAGERANGES.size();
  const size_t nI = trace.CURRENTRANGES.size();
  const size_t nP = trace.FREQUENCY.size();
  out.u32(start + 8, trace.FLAGS);
  out.u32(start + 12, trace.VOLTAGECHANNEL);
  out.u32(start + 16, static_cast<uint32_t>(nV));
  for (size_t i = 0; i < nV; ++i) {
    out.f32(start + 20 + 4 * i, trace.VOLTAGERANGES[i]);
  }
  const size_t a = start + 20 + 4 * nV;
  out.u32(a, trace.CURRENTCHANNEL);
  out.u32(a + 4, static_cast<uint32_t>(nI));
  for (size_t i = 0; i < nI; ++i) {
    out.f32(a + 8 + 4 * i, trace.CURRENTRANGES[i]);
  }
  const size_t b = a + 8 + 4 * nI;
  out.pair(b, trace.SHORTRL);
  out.pair(b + 16, trace.OPENRC);
  out.pair(b + 32, trace.LOADRC);
  out.u32(b + 48, trace.OUTPUTCHANNEL);
  out.f32(b + 52, trace.EXTVOLTAGEGAIN);
  out.f32(b + 56, trace.EXTCURRENTGAIN);
  out.f64(b + 64, trace.VOLTAGEOFFSET);
  out.f64(b + 72, trace.CURRENTOFFSET);
  out.pair(b + 80, trace.SHORT2TRL);
  out.pair(b + 96, trace.OPEN2TRC);
  out.pair(b + 112, trace.LOAD2TRC);
  const size_t p = b + 128;
  out.u32(start + 4, static_cast<uint32_t>(p));
  out.u32(p, static_cast<uint32_t>(nP));
  out.u32(p + 4, static_cast<uint32_t>(kPointRecordSize));
  for (size_t k = 0; k < nP; ++k) {
    const size_t record = p + 8 + kPointRecordSize * k;
    out.f64(record, trace.FREQUENCY[k]);
    out.complex(record + 8, trace.SHORT[k]);
    out.complex(record + 24, trace.OPEN[k]);
    out.complex(record + 40, trace.LOAD[k]);
    out.complex(record + 56, trace.COMMONMODE[k]);
    out.complex(record + 72, trace.SHORT2PT[k]);
    out.complex(record + 88, trace.LOAD2PT[k]);
  }
  const size_t end = p + 8 + kPointRecordSize * nP;
  out.u32(start, static_cast<uint32_t>(end));
  return end;
}

}  // namespace

void CalibTraces::writeCalibTraceBinary(std::vector<uint8_t>& image) const {
  if (traces.empty()) {
    image.clear();
    return;
  }
  const size_t limitPairs = FREQLIMIT4T.size() + FREQLIMIT2T.size();
  if (limitPairs > kHeaderLimitPairs) {
    VORLIX_THROW(QZException("The frequency limit lists hold more than 16 pairs together."));
  }
  const size_t nC = COMPDELAY.size();
  // The header area has room for 16 pairs; the blocks follow the last pair
  // written, so fewer pairs leave zero bytes at the end of the vector, beyond
  // the length stored at offset 0.
  const size_t headerArea = 184 + 8 * nC + 16 * kHeaderLimitPairs;
  const size_t headerEnd = 184 + 8 * nC + 16 * limitPairs;
  size_t blocks = 0;
  for (const CalibTrace& trace : traces) {
    for (uint64_t step : kCalibStepLists) {
      if (trace.stepList(step).size() < trace.FREQUENCY.size()) {
        VORLIX_THROW(QZException("An impedance trace has a step list shorter than its frequency list."));
      }
    }
    blocks += blockSize(trace);
  }
  if (headerArea + blocks > std::numeric_limits<uint32_t>::max()) {
    VORLIX_THROW(QZException("The impedance calibration image would exceed 4 GiB."));
  }

  std::vector<uint8_t> bytes(headerArea + blocks, 0);
  ImageWriter out(bytes.data());
  out.u32(0, static_cast<uint32_t>(headerEnd + blocks));
  out.u32(4, VERSION);
  out.u32(8, static_cast<uint32_t>(headerEnd - 8));
  out.u32(12, MODE);
  out.u32(16, static_cast<uint32_t>(traces.size()));
  out.u32(20, VERSION);
  out.text(24, 8, DEVICE);
  out.text(32, 8, PREAMP);
  out.text(40, 32, TIME);
  out.text(72, 32, COMMENT);
  out.text(104, 32, LASTINTERNALCALIB);
  out.f64(136, START);
  out.f64(144, STOP);
  out.i64(152, POINTS);
  out.u32(160, static_cast<uint32_t>(nC));
  for (size_t i = 0; i < nC; ++i) {
    out.f64(168 + 8 * i, COMPDELAY[i]);
  }
  size_t offset = 168 + 8 * nC;
  for (const auto* limits : {&FREQLIMIT4T, &FREQLIMIT2T}) {
    out.u32(offset, static_cast<uint32_t>(limits->size()));
    offset += 8;
    for (const CalibPair& limit : *limits) {
      out.pair(offset, limit);
      offset += 16;
    }
  }

  for (const CalibTrace& trace : traces) {
    offset = writeBlock(out, offset, trace);
  }
  image.swap(bytes);
}

}  // namespace vorlix
