// Generated types of the Cap'n Proto session protocol, and visiting of its unions.
#pragma once

#include <cstdint>
#include <utility>

#include "vorlix/session/session_protocol.capnp.h"

namespace vorlix_capnp::detail {

[[noreturn]] void throwUnknownResultAlternative();
[[noreturn]] void throwUnknownValueAlternative();

// Calls onOk with the ok member or onErr with the err member of a Result reader.
template <class ResultReader, class OnOk, class OnErr>
decltype(auto) doVisit(ResultReader result, OnOk&& onOk, OnErr&& onErr) {
  switch (static_cast<uint16_t>(result.which())) {
    case 0:
      return std::forward<OnOk>(onOk)(result.getOk());
    case 1:
      return std::forward<OnErr>(onErr)(result.getErr());
    default:
      throwUnknownResultAlternative();
  }
}

// Calls the handler of the member a Value reader holds.
template <class OnString, class OnDouble, class OnInt64, class OnVector>
decltype(auto) doVisit(Value::Reader value, OnString&& onString, OnDouble&& onDouble,
                       OnInt64&& onInt64, OnVector&& onVector) {
  switch (static_cast<uint16_t>(value.which())) {
    case 0:
      return std::forward<OnString>(onString)(value.getString());
    case 1:
      return std::forward<OnDouble>(onDouble)(value.getDouble());
    case 2:
      return std::forward<OnInt64>(onInt64)(value.getInt64());
    case 3:
      return std::forward<OnVector>(onVector)(value.getVectorData());
    default:
      throwUnknownValueAlternative();
  }
}

}  // namespace vorlix_capnp::detail
