/*
 * Clones the result of one answer when built; each populate then decodes the clone's value into
 * the event or throws the error it holds.
 */
#include "connection/capnp/capnp_lazy_node_event.h"

#include <capnp/message.h>

#include <utility>

namespace vorlix {

CapnProtoLazyNodeEvent::CapnProtoLazyNodeEvent(const CapnpApiDeserializer::GetValueResponse& response,
                                               std::string path)
    : result_(capnp::clone(response.getResult())), path_(std::move(path)) {}

CapnProtoLazyNodeEvent::~CapnProtoLazyNodeEvent() noexcept = default;

uint64_t CapnProtoLazyNodeEvent::populate(QZEvent& event) const {
  return vorlix_capnp::detail::doVisit(
      *result_,
      [&](vorlix_capnp::AnnotatedValue::Reader value) {
        return CapnpApiDeserializer::populateEvent(value, path_, event);
      },
      [&](vorlix_capnp::Error::Reader error) -> uint64_t {
        // Cleared before the throw, so an event reused after a caught error shows no type from an
        // earlier fill.
        event.valueType = 0;
        CapnpApiDeserializer::rethrowServerError(error);
      });
}

}  // namespace vorlix
