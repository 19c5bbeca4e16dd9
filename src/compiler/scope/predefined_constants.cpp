// The predefined constants every program sees, by target device type: sample-rate
// divisors, quantum-analyzer masks, link data codes, the sample rate, trigger
// indices and masks, channel, marker and output masks, mathematical constants and
// the truth values. They are entered in a fixed order; "false" comes last.
#include <array>
#include <cmath>
#include <string>

#include "compiler/frame/awg_compiler_config.h"
#include "compiler/frame/device_constants.h"
#include "compiler/scope/constant_names.h"
#include "compiler/scope/resources.h"

namespace vorlix::compiler {
namespace {

using Names14 = std::array<const char*, 14>;

// AWG_RATE_<rate> = k selects the sample clock / 2^k; the names spell that rate.
constexpr Names14 kRatesVesk = {
    "AWG_RATE_1800MHZ", "AWG_RATE_900MHZ", "AWG_RATE_450MHZ", "AWG_RATE_225MHZ", "AWG_RATE_112MHZ",
    "AWG_RATE_56MHZ",   "AWG_RATE_28MHZ",  "AWG_RATE_14MHZ",  "AWG_RATE_7MHZ",   "AWG_RATE_3P5MHZ",
    "AWG_RATE_1P8MHZ",  "AWG_RATE_880KHZ", "AWG_RATE_440KHZ", "AWG_RATE_220KHZ"};
// The position is the exponent: entry 6 is 2400 MHz / 64 = 37.5 MHz, with P standing for the
// decimal point. Reordering entries would change what programs get.
constexpr Names14 kRatesPralo = {
    "AWG_RATE_2400MHZ", "AWG_RATE_1200MHZ",  "AWG_RATE_600MHZ",    "AWG_RATE_300MHZ", "AWG_RATE_150MHZ",
    "AWG_RATE_75MHZ",   "AWG_RATE_37P5MHZ",  "AWG_RATE_18P75MHZ",  "AWG_RATE_9P4MHZ", "AWG_RATE_4P5MHZ",
    "AWG_RATE_2P34MHZ", "AWG_RATE_1P2MHZ",   "AWG_RATE_586KHZ",    "AWG_RATE_293KHZ"};
constexpr Names14 kRatesDorvan = {
    "AWG_RATE_2000MHZ", "AWG_RATE_1000MHZ",  "AWG_RATE_500MHZ",   "AWG_RATE_250MHZ", "AWG_RATE_125MHZ",
    "AWG_RATE_62P5MHZ", "AWG_RATE_31P25MHZ", "AWG_RATE_15P63MHZ", "AWG_RATE_7P81MHZ", "AWG_RATE_3P9MHZ",
    "AWG_RATE_1P95MHZ", "AWG_RATE_976KHZ",   "AWG_RATE_488KHZ",   "AWG_RATE_244KHZ"};

// Trigger indices 0 to 31 in order.
constexpr std::array<const char*, 32> kTriggerIndices = {
    "AWG_ANA_TRIGGER1_INDEX",       "AWG_ANA_TRIGGER2_INDEX",       "AWG_DIG_TRIGGER1_INDEX",
    "AWG_DIG_TRIGGER2_INDEX",       "AWG_DEMOD_TRIGGER1_INDEX",     "AWG_DEMOD_TRIGGER2_INDEX",
    "AWG_DEMOD_TRIGGER3_INDEX",     "AWG_DEMOD_TRIGGER4_INDEX",     "AWG_DEMOD_TRIGGER5_INDEX",
    "AWG_DEMOD_TRIGGER6_INDEX",     "AWG_DEMOD_TRIGGER7_INDEX",     "AWG_DEMOD_TRIGGER8_INDEX",
    "AWG_DEMODRATEMAX_TRIGGER1_INDEX", "AWG_DEMODRATE_TRIGGER1_INDEX", "AWG_DEMODRATE_TRIGGER2_INDEX",
    "AWG_DEMODRATE_TRIGGER3_INDEX", "AWG_DEMODRATE_TRIGGER4_INDEX", "AWG_DEMODRATE_TRIGGER5_INDEX",
    "AWG_DEMODRATE_TRIGGER6_INDEX", "AWG_DEMODRATE_TRIGGER7_INDEX", "AWG_DEMODRATE_TRIGGER8_INDEX",
    "AWG_MDS_RE_TRIGGER_INDEX",     "AWG_MDS_FE_TRIGGER_INDEX",     "AWG_MDS_LVL1_TRIGGER_INDEX",
    "AWG_MDS_LVL0_TRIGGER_INDEX",   "AWG_CORLINK_TRIGGER_INDEX",    "AWG_CNT_TRIGGER0_INDEX",
    "AWG_CNT_TRIGGER1_INDEX",       "AWG_MAP_TRIGGER_INDEX",        "AWG_WAIT_TRIGGER_INDEX",
    "AWG_TS_TRIGGER_INDEX",         "AWG_TIME_TRIGGER_INDEX"};

struct Named {
  const char* name;
  double value;
};

// Channels and markers each count from bit 0, so AWG_CHAN1 and AWG_MARKER1 are both 1 and the
// value alone does not tell them apart.
constexpr Named kChannelAndMarkerMasks[] = {
    {"AWG_CHAN1", 1}, {"AWG_CHAN2", 2}, {"AWG_MARKER1", 1}, {"AWG_MARKER2", 2}};

// The bit is 2 * (channel - 1) + (output - 1): channel 2 with output 1 gives bit 2, the value 4.
// The suppress and enable names use the same layout.
constexpr Named kOutputMasks[] = {
    {"AWG_SUPPRESS_CHAN1_SIGOUT1", 1}, {"AWG_SUPPRESS_CHAN1_SIGOUT2", 2}, {"AWG_SUPPRESS_CHAN2_SIGOUT1", 4},
    {"AWG_SUPPRESS_CHAN2_SIGOUT2", 8}, {"AWG_ENABLE_CHAN1_SIGOUT1", 1},   {"AWG_ENABLE_CHAN1_SIGOUT2", 2},
    {"AWG_ENABLE_CHAN2_SIGOUT1", 4},   {"AWG_ENABLE_CHAN2_SIGOUT2", 8}};

constexpr Named kOscillatorAndSweep[] = {{"AWG_OSC_PHASE_START", 1},
                                         {"AWG_OSC_PHASE_MIDDLE", 0},
                                         {"AWG_USERREG_SWEEP_COUNT0", 35},
                                         {"AWG_USERREG_SWEEP_COUNT1", 36}};

// Written out as numbers because standard C++ does not promise these names in <cmath>. M_PI_2 is
// pi / 2, whereas M_2_PI is 2 / pi.
constexpr Named kMathConstants[] = {
    {"M_E", 2.718281828459045},     {"M_LOG2E", 1.4426950408889634},  {"M_LOG10E", 0.4342944819032518},
    {"M_LN2", 0.6931471805599453},  {"M_LN10", 2.302585092994046},    {"M_PI", 3.141592653589793},
    {"M_PI_2", 1.5707963267948966}, {"M_PI_4", 0.7853981633974483},   {"M_1_PI", 0.3183098861837907},
    {"M_2_PI", 0.6366197723675814}, {"M_2_SQRTPI", 1.1283791670955126}, {"M_SQRT2", 1.4142135623730951},
    {"M_SQRT1_2", 0.7071067811865476}};

// 2^bit as the signed 32-bit word reads it: bit 31 is -2147483648.
double bitMask(int bit) { return static_cast<double>(static_cast<int32_t>(uint32_t{1} << bit)); }

}  // namespace

// Enters each constant through defineConst, in the order of the statements. Which groups a program
// sees depends on the device type, so a name may be absent on one device and have another value on
// the next.
void Resources::addPredefinedConstants(const AWGCompilerConfig& config, const DeviceConstants& constants) {
  const AwgDeviceType type = config.deviceType;
  const bool vesk = type == AwgDeviceType::VeskLI || type == AwgDeviceType::VeskQA;
  const bool dorvanQA = type == AwgDeviceType::DorvanQA;
  const auto define = [this](const std::string& name, double value) { defineConst(name, value, ValueKind::none); };
  const auto defineAll = [&](const auto& table) {
    for (const Named& constant : table) {
      define(constant.name, constant.value);
    }
  };
  // Names count from 0: a count of 10 gives the suffixes 0 to 9 with the values 1 to 512, which
  // add up to the 1023 of QA_INT_ALL.
  const auto defineBits = [&](const std::string& prefix, int count) {
    for (int n = 0; n < count; ++n) {
      define(prefix + std::to_string(n), bitMask(n));
    }
  };

  const Names14& rates = vesk ? kRatesVesk : type == AwgDeviceType::Pralo ? kRatesPralo : kRatesDorvan;
  for (size_t k = 0; k < rates.size(); ++k) {
    define(rates[k], static_cast<double>(k));
  }

  if (vesk) {
    define(kAwgMonitorTrigger, 32);
    define(kAwgIntegrationTrigger, 16);
    // This is 1023 * 65536, ten set bits, as many as the QA_INT_ bits defined for VeskQA below.
    define(kAwgIntegrationArm, 67043328);  // bits 16 to 25
  }

  // VeskLI matches no branch of this chain, as the last one excludes both Vesk types, so it gets
  // neither the QA names nor the link data codes.
  if (type == AwgDeviceType::VeskQA) {
    defineBits("QA_INT_", 10);
    define("QA_INT_ALL", 1023);
    define("QA_INT_NONE", 0);
    define("CORLINK_DATA_RAW", 0);
  } else if (dorvanQA) {
    defineBits("QA_INT_", 16);
    // All sixteen bits defined above: 2^16 - 1.
    define("QA_INT_ALL", 65535);
    define("QA_INT_NONE", 0);
    defineBits("QA_GEN_", 16);
    define("QA_GEN_ALL", 65535);
    define("QA_GEN_NONE", 0);
    define("CORLINK_DATA_RAW", 0);
  } else if (!vesk) {
    // The first codes above the command table.
    const double first = std::ldexp(1.0, constants.tableIndexBits);
    // Indices of tableIndexBits bits end at 2^bits - 1, so 2^bits is the first value that cannot
    // be one. With 10 bits, for example, the codes would start at 1024.
    define("CORLINK_DATA_RAW", first);
    define("CORLINK_DATA_OSTREL_REGISTER", first + 1);
    define("CORLINK_DATA_OSTREL_DECODER", first + 2);
    // Continues the same run of codes, so a further link code inserted above would have to move
    // these two.
    if (type == AwgDeviceType::DorvanQC) {
      define("QA_DATA_RAW", first + 3);
      define("QA_DATA_PROCESSED", first + 4);
    }
  }

  // NaN stands for a rate that is not configured. The device's sample clock then takes its place,
  // except on Pralo, where the constant stays undefined.
  if (!std::isnan(config.sampleRate)) {
    define(kDeviceSampleRate, config.sampleRate);
  } else if (type != AwgDeviceType::Pralo) {
    define(kDeviceSampleRate, constants.sampleClock);
  }

  for (size_t index = 0; index < kTriggerIndices.size(); ++index) {
    define(kTriggerIndices[index], static_cast<double>(index));
  }
  for (int n = 1; n <= 8; ++n) {
    // The names count from 1 but the bits from 0: AWG_TRIGGER1 is 1 and AWG_TRIGGER8 is 128.
    define("AWG_TRIGGER" + std::to_string(n), bitMask(n - 1));
  }
  for (size_t index = 0; index < kTriggerIndices.size(); ++index) {
    if (index >= 25 && index <= 27) {
      continue;  // the link and counter triggers have no mask
    }
    const std::string indexName = kTriggerIndices[index];
    // Cuts "_INDEX" off the name, so AWG_DIG_TRIGGER1_INDEX, index 2, gives AWG_DIG_TRIGGER1 with
    // the value 4. An entry without that ending would lose its last six characters. Index 31 gives
    // the negative value -2147483648.
    define(indexName.substr(0, indexName.size() - std::string("_INDEX").size()), bitMask(static_cast<int>(index)));
  }

  if (!dorvanQA) {
    defineAll(kChannelAndMarkerMasks);
  }
  // Defined for DorvanQA as well; the groups around it are tested separately so that the order of
  // entry stays the same on all types.
  defineAll(kOutputMasks);
  if (!dorvanQA) {
    defineAll(kOscillatorAndSweep);
  }
  defineAll(kMathConstants);
  // The truth values bypass the helper because they alone carry the boolean kind.
  defineConst("true", 1, ValueKind::boolean);
  defineConst("false", 0, ValueKind::boolean);
}

}  // namespace vorlix::compiler
