/*
 * Throwers for the default branches of the two doVisit overloads; each raises a QZException and so
 * never returns to the visit.
 */
#include "connection/schema/session_protocol.h"

#include "foundation/qz_exception.h"

namespace vorlix_capnp::detail {

void throwUnknownResultAlternative() {
  VORLIX_THROW(vorlix::QZException("Result::Reader contains an unknown union alternative"));
}

void throwUnknownValueAlternative() {
  VORLIX_THROW(vorlix::QZException("Value::Reader contains an unknown union alternative"));
}

}  // namespace vorlix_capnp::detail
