// The range lists of the impedance compensation per device family: which
// current/voltage range pairs a compensation covers, which of their traces are
// measured and which are derived from others, and the family defaults of the
// module (frequencies, open and short references of the internal calibration).
#include <algorithm>
#include <cctype>
#include <string>

#include "foundation/device_type.h"
#include "foundation/logger.h"
#include "modules/impedance/impedance_module.h"

namespace vorlix {

namespace detail {

CalibRange CalibRange::withAmplifier(float voltageRange, float currentRange, int64_t currentGain,
                                     int64_t voltageGain) {
  CalibRange range;
  range.voltageRange = voltageRange;
  range.currentRange = currentRange;
  range.currentGain = currentGain;
  range.voltageGain = voltageGain;
  range.currentInputRange =
      static_cast<float>(static_cast<double>(currentGain) * static_cast<double>(voltageGain) * currentRange);
  return range;
}

CalibRange CalibRange::direct(float voltageRange, float currentRange) {
  CalibRange range;
  range.voltageRange = voltageRange;
  range.currentRange = currentRange;
  range.currentInputRange = currentRange;
  return range;
}

namespace {

bool needs(uint64_t step, uint64_t loadStep, const std::vector<uint64_t>& shortRule,
           const std::vector<uint64_t>& openRule, const std::vector<uint64_t>& loadRule) {
  if (step >= 2 && step != loadStep) return false;
  switch (std::min<uint64_t>(step, 2)) {
    case 0: return shortRule.empty();
    case 1: return openRule.empty();
    default: return loadRule.empty();
  }
}

}  // namespace

bool CalibRange::needsTrace(uint64_t step) const {
  return needs(step, loadStep4T, short4TRule, open4TRule, load4TRule);
}

bool CalibRange::needsTrace2T(uint64_t step) const {
  return needs(step, loadStep2T, short2TRule, open2TRule, load2TRule);
}

}  // namespace detail

namespace {

using detail::CalibRange;
using Rule = std::vector<uint64_t>;

// One row of a range table: ranges, then the rules and load steps.
struct TamberRow {
  float voltageRange;
  float currentRange;
  int64_t currentGain;
  int64_t voltageGain;
  Rule short4T;
  Rule load4T;
};

struct LornRow {
  float voltageRange;
  float currentRange;
  Rule short4T;
  Rule open4T;
  Rule load4T;
  uint64_t loadStep4T;
  Rule short2T;
  Rule load2T;
  uint64_t loadStep2T;
};

// The internal calibration of Tamber devices: the voltage ranges 1.5, 1, 0.3 and
// 0.05 V for each current range 10 mA to 10 uA. No open trace is derived.
const TamberRow kTamberInternal[] = {
    {1.5F, 0.01F, 100, 1, {}, {}},
    {1.0F, 0.01F, 100, 1, {}, {}},
    {0.3F, 0.01F, 100, 1, {}, {1, 6, 5}},
    {0.05F, 0.01F, 100, 1, {}, {1, 7, 5}},
    {1.5F, 0.001F, 1000, 1, {}, {}},
    {1.0F, 0.001F, 1000, 1, {}, {}},
    {0.3F, 0.001F, 1000, 1, {}, {}},
    {0.05F, 0.001F, 1000, 1, {}, {}},
    {1.5F, 0.0001F, 1000, 1, {10, 4, 6}, {10, 4, 6}},
    {1.0F, 0.0001F, 1000, 1, {10, 5, 6}, {10, 5, 6}},
    {0.3F, 0.0001F, 1000, 1, {}, {}},
    {0.05F, 0.0001F, 1000, 1, {}, {}},
    {1.5F, 1e-05F, 1000, 10, {15, 4, 7}, {15, 4, 7}},
    {1.0F, 1e-05F, 1000, 10, {15, 5, 7}, {15, 5, 7}},
    {0.3F, 1e-05F, 1000, 10, {15, 10, 11}, {15, 10, 11}},
    {0.05F, 1e-05F, 1000, 10, {}, {}},
};

const TamberRow kTamberNormal[] = {
    {1.0F, 0.01F, 100, 1, {}, {}},
};

// The internal calibration of Lorn devices: the voltage ranges 3, 1, 0.3, 0.1,
// 0.03 and 0.01 V for each current range 10 mA to 100 nA (index = 6 x current
// step + voltage step). No open trace is derived, in either terminal mode.
const LornRow kLornInternal[] = {
    {3.0F, 0.01F, {}, {}, {}, 2, {}, {}, 2},
    {1.0F, 0.01F, {}, {}, {}, 2, {0}, {0}, 2},
    {0.3F, 0.01F, {}, {}, {}, 2, {0}, {0}, 2},
    {0.1F, 0.01F, {}, {}, {2, 15, 14}, 2, {0}, {0}, 2},
    {0.03F, 0.01F, {}, {}, {2, 16, 14}, 2, {0}, {0}, 2},
    {0.01F, 0.01F, {}, {}, {2, 17, 14}, 2, {0}, {0}, 2},
    {3.0F, 0.001F, {10, 0, 4}, {}, {}, 2, {}, {}, 2},
    {1.0F, 0.001F, {10, 1, 4}, {}, {}, 2, {6}, {6}, 2},
    {0.3F, 0.001F, {10, 2, 4}, {}, {}, 2, {6}, {6}, 2},
    {0.1F, 0.001F, {10, 3, 4}, {}, {8, 15, 14}, 2, {6}, {6}, 2},
    {0.03F, 0.001F, {}, {}, {8, 16, 14}, 2, {6}, {6}, 2},
    {0.01F, 0.001F, {}, {}, {8, 17, 14}, 2, {6}, {6}, 2},
    {3.0F, 0.0001F, {17, 0, 5}, {}, {}, 2, {}, {}, 2},
    {1.0F, 0.0001F, {17, 1, 5}, {}, {}, 2, {12}, {12}, 2},
    {0.3F, 0.0001F, {17, 2, 5}, {}, {}, 2, {12}, {12}, 2},
    {0.1F, 0.0001F, {17, 3, 5}, {}, {}, 2, {12}, {12}, 2},
    {0.03F, 0.0001F, {17, 4, 5}, {}, {}, 2, {12}, {12}, 2},
    {0.01F, 0.0001F, {}, {}, {}, 2, {12}, {12}, 2},
    {3.0F, 1e-05F, {12}, {}, {20, 12, 14}, 2, {12}, {}, 3},
    {1.0F, 1e-05F, {13}, {}, {20, 13, 14}, 2, {12}, {18}, 3},
    {0.3F, 1e-05F, {14}, {}, {}, 2, {12}, {18}, 3},
    {0.1F, 1e-05F, {15}, {}, {22, 15, 16}, 2, {12}, {18}, 3},
    {0.03F, 1e-05F, {16}, {}, {}, 2, {12}, {18}, 3},
    {0.01F, 1e-05F, {17}, {}, {22, 17, 16}, 2, {12}, {18}, 3},
    {3.0F, 1e-06F, {12}, {}, {}, 3, {12}, {}, 3},
    {1.0F, 1e-06F, {13}, {}, {}, 3, {12}, {24}, 3},
    {0.3F, 1e-06F, {14}, {}, {}, 3, {12}, {24}, 3},
    {0.1F, 1e-06F, {15}, {}, {}, 3, {12}, {24}, 3},
    {0.03F, 1e-06F, {16}, {}, {}, 3, {12}, {24}, 3},
    {0.01F, 1e-06F, {17}, {}, {}, 3, {12}, {24}, 3},
    {3.0F, 1e-07F, {12}, {}, {33, 24, 27}, 3, {12}, {}, 3},
    {1.0F, 1e-07F, {13}, {}, {33, 25, 27}, 3, {12}, {30}, 3},
    {0.3F, 1e-07F, {14}, {}, {33, 26, 27}, 3, {12}, {30}, 3},
    {0.1F, 1e-07F, {15}, {}, {}, 3, {12}, {30}, 3},
    {0.03F, 1e-07F, {16}, {}, {33, 28, 27}, 3, {12}, {30}, 3},
    {0.01F, 1e-07F, {17}, {}, {33, 29, 27}, 3, {12}, {30}, 3},
};

// User compensations of Lorn devices: the largest voltage range over every
// second current range; the short and open of the smaller current ranges are
// taken from the first range.
const LornRow kLornNormal[] = {
    {3.0F, 0.01F, {}, {}, {}, 2, {}, {}, 2},
    {3.0F, 0.0001F, {0}, {0}, {}, 2, {}, {}, 2},
    {3.0F, 1e-06F, {0}, {0}, {}, 2, {}, {}, 2},
};

// With the high-impedance load: every current range; from 1 uA down the load
// trace comes from the fourth load.
const LornRow kLornHighImpedance[] = {
    {3.0F, 0.01F, {}, {}, {}, 2, {}, {}, 2},
    {3.0F, 0.001F, {0}, {0}, {}, 2, {}, {}, 2},
    {3.0F, 0.0001F, {0}, {0}, {}, 2, {}, {}, 2},
    {3.0F, 1e-05F, {0}, {0}, {}, 2, {}, {}, 2},
    {3.0F, 1e-06F, {0}, {0}, {}, 3, {}, {}, 2},
    {3.0F, 1e-07F, {0}, {0}, {}, 3, {}, {}, 2},
};

// Tamber rows: the two-terminal rules and load step are the four-terminal ones.
template <size_t N>
std::vector<CalibRange> tamberList(const TamberRow (&rows)[N]) {
  std::vector<CalibRange> list;
  list.reserve(N);
  for (const TamberRow& row : rows) {
    CalibRange range = CalibRange::withAmplifier(row.voltageRange, row.currentRange, row.currentGain, row.voltageGain);
    range.short4TRule = row.short4T;
    range.load4TRule = row.load4T;
    range.short2TRule = range.short4TRule;
    range.open2TRule = range.open4TRule;
    range.load2TRule = range.load4TRule;
    range.loadStep2T = range.loadStep4T;
    list.push_back(std::move(range));
  }
  return list;
}

template <size_t N>
std::vector<CalibRange> lornList(const LornRow (&rows)[N]) {
  std::vector<CalibRange> list;
  list.reserve(N);
  for (const LornRow& row : rows) {
    CalibRange range = CalibRange::direct(row.voltageRange, row.currentRange);
    range.short4TRule = row.short4T;
    range.open4TRule = row.open4T;
    range.load4TRule = row.load4T;
    range.loadStep4T = row.loadStep4T;
    range.short2TRule = row.short2T;
    range.load2TRule = row.load2T;
    range.loadStep2T = row.loadStep2T;
    list.push_back(std::move(range));
  }
  return list;
}

bool startsWithNoCase(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

}  // namespace

void ImpedanceModule::buildCalibRanges() {
  internalRanges_.clear();
  normalRanges_.clear();
  highImpedanceRanges_.clear();
  internalOpenReference_.clear();
  switch (static_cast<DeviceFamily>(deviceFamily_)) {
    case DeviceFamily::Tamber:
      start_ = 1000.0;
      stop_ = 1e8;
      sampleCount_ = 201;
      internalOpenCapacitance_ = 2e-14;
      openCapacitance_ = 6.57e-15;
      shortOffset_ = 0.0;
      internalOpenResistance_ = 5e10;
      outputChannel_ = 0;
      internalRanges_ = tamberList(kTamberInternal);
      normalRanges_ = tamberList(kTamberNormal);
      break;
    case DeviceFamily::Lorn:
      start_ = 80.0;
      stop_ = 1e7;
      sampleCount_ = 201;
      openCapacitance_ = 6.57e-15;
      shortOffset_ = 0.0;
      internalOpenResistance_ = 1e14;
      outputChannel_ = 0;
      // The board revision picks the capacitance of the internal open. The
      // revisions' open reference tables are not known here, so the reference
      // stays empty and a transfer keeps the measured open trace.
      if (startsWithNoCase(boardRevision_, "1.3")) {
        internalOpenCapacitance_ = 3.09e-13;
      } else if (startsWithNoCase(boardRevision_, "1.4")) {
        internalOpenCapacitance_ = 3.33e-13;
      } else if (startsWithNoCase(boardRevision_, "1.5")) {
        VORLIX_LOG(warning) << "Found hardware version 1.5. This should not happen. Please report.";
      } else {
        internalOpenCapacitance_ = 3.33e-13;
      }
      internalRanges_ = lornList(kLornInternal);
      normalRanges_ = lornList(kLornNormal);
      highImpedanceRanges_ = lornList(kLornHighImpedance);
      break;
    case DeviceFamily::Vesk:
      VORLIX_LOG(warning) << "Impedance Analyzer not implemented for Vesk device family";
      break;
    default:
      VORLIX_LOG(error) << "Illegal device type";
      break;
  }
}

}  // namespace vorlix
