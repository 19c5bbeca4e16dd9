// Fuzzes the block reader of the user compensation save with arbitrary event
// sequences. The input is a list of events, each: kind (bit 0: a vector value,
// else the kind is the value type; bit 1: another node), block count, data
// length (16 bits), then that many data bytes. Whatever arrives, the reader must
// not read outside the valid bytes and must never hold more than the cap, nor
// more than the input brought.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "modules/impedance/user_compensation.h"
#include "nodedata/qz_event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using vorlix::CompensationDataReader;
  static constexpr char kPath[] = "/dev3001/system/impedance/calib/user/data";
  static constexpr char kOther[] = "/dev3001/system/impedance/calib/user/valid";
  static const auto event = std::make_unique<vorlix::QZEvent>();

  CompensationDataReader reader(kPath);
  size_t at = 0;
  while (at + 4 <= size && reader.state() == CompensationDataReader::State::reading) {
    const uint8_t kind = bytes[at];
    event->valueType = (kind & 1) != 0 ? vorlix::QZ_VALUE_TYPE_VECTOR_DATA : kind;
    event->count = bytes[at + 1];
    uint16_t length = 0;
    std::memcpy(&length, bytes + at + 2, 2);
    at += 4;
    const size_t taken = std::min<size_t>(length, size - at);
    const char* path = (kind & 2) != 0 ? kOther : kPath;
    std::memcpy(event->path, path, std::strlen(path) + 1);
    event->value = event->data;
    std::memcpy(event->data, bytes + at, taken);
    // Bytes past the valid ones are not the reader's: clear what an earlier
    // event left there.
    std::memset(event->data + taken, 0, 512);
    at += taken;
    reader.take(*event, taken);
    if (reader.bytes().size() > CompensationDataReader::kMaxBytes || reader.bytes().size() > size) {
      __builtin_trap();
    }
  }
  return 0;
}
