// Feeds scope blocks built from the input through the shot assembly in every
// mode (0 to 3) and through the Dorvan vector handler and processor.
// Input: byte 0 the settings (bit 0 PCHIP resampling, bit 1 lastreplace, bits 4-7
// the averager weight), then records, each a selector byte (0: value type 35, 1:
// 36, 2: a type-71 vector event; bit 7 copies the samples instead of viewing
// them), a 16-bit length (little endian) and that many bytes. Whatever the headers
// claim, records are refused or processed within their buffers; a crash or an
// out-of-bounds access is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/chunk_name_generator.h"
#include "foundation/qz_exception.h"
#include "foundation/time_tracker.h"
#include "modules/scope/scope_event_handler.h"
#include "modules/scope/scope_processor.h"
#include "modules/scope/scope_shot_assembly.h"
#include "nodedata/qz_event.h"
#include "nodedata/qz_vector_data.h"

namespace {

using namespace vorlix;

struct Record {
  uint8_t selector;
  std::vector<uint8_t> bytes;
};

constexpr double kTimeBase = 1.0 / 1.8e9;

void run(int32_t mode, uint8_t settingsByte, const std::vector<Record>& records, QZEvent& event) {
  ScopeSettings settings;
  settings.mode = mode;
  settings.resamplingMode = settingsByte & 1;
  settings.lastReplace = (settingsByte & 2) != 0;
  settings.averagerWeight = settingsByte >> 4;
  settings.historyLength = 3;
  auto names = std::make_shared<ChunkNameGenerator>();
  auto tracker = SharedMaker<TimeTracker>::make();
  auto blocks = std::make_shared<detail::ScopeHistory>(true);
  auto vectors = std::make_shared<detail::ScopeHistory>(true);
  detail::ScopeShotAssembly assembly(
      makeScopeProcessor(settings, blocks, names, tracker, QZ_VALUE_TYPE_SCOPE_WAVE_EX));
  detail::ScopeShotAssembly dorvan(
      makeScopeProcessor(settings, vectors, names, tracker, QZ_VALUE_TYPE_DORVAN_SCOPE_VECTOR_DATA));
  ScopeModuleDorvanqaEventHandler handler;
  for (const Record& r : records) {
    const uint8_t kind = r.selector & 3;
    if (kind == 2) {
      event.valueType = QZ_VALUE_TYPE_DORVAN_SCOPE_VECTOR_DATA;
      event.count = static_cast<uint32_t>(std::max<size_t>(1, r.bytes.size() / kQZVectorDataStride));
      std::strcpy(event.path, "/dev1/scopes/0/wave");
      event.value = event.data;
      if (!r.bytes.empty()) std::memcpy(event.data, r.bytes.data(), r.bytes.size());
      try {
        if (auto wave = handler.convert(event, r.bytes.size(), kTimeBase)) {
          dorvan.addWave(*wave, true);
          handler.release("/dev1/scopes/0/wave");
        }
      } catch (const QZException&) {
        // A block shorter than it claims, or an extra header of another version.
      }
    } else if (kind != 3) {
      const uint32_t type = kind == 0 ? QZ_VALUE_TYPE_SCOPE_WAVE : QZ_VALUE_TYPE_SCOPE_WAVE_EX;
      std::unique_ptr<CoreScopeWave> wave;
      try {
        wave = std::make_unique<CoreScopeWave>(type, r.bytes.data(), r.bytes.size(), kTimeBase,
                                               (r.selector & 0x80) != 0);
      } catch (const QZException&) {
        assembly.invalidateShot();
        continue;
      }
      assembly.addWave(*wave, false);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 1) return 0;
  std::vector<Record> records;
  for (size_t at = 1; at + 3 <= size;) {
    const uint8_t selector = bytes[at];
    const size_t length = std::min<size_t>(size - at - 3, bytes[at + 1] | (bytes[at + 2] << 8));
    records.push_back({selector, std::vector<uint8_t>(bytes + at + 3, bytes + at + 3 + length)});
    at += 3 + length;
  }
  static auto event = std::make_unique<vorlix::QZEvent>();
  for (int32_t mode = 0; mode < 4; ++mode) run(mode, bytes[0], records, *event);
  return 0;
}
