// The lazy node event of the Cap'n Proto session protocol: keeps a copy of one
// getValue answer and fills an event from it whenever asked. The copy is plain
// memory, independent of the connection's RPC system: the event outlives the
// connection and may be used and destroyed on any thread (one at a time).
#pragma once

#include <kj/memory.h>

#include <string>

#include "connection/capnp/api_deserialization.h"
#include "connection/client_connection.h"

namespace vorlix {

class CapnProtoLazyNodeEvent : public LazyNodeEvent {
 public:
  // Copies the answer's result; the response itself may end right after.
  CapnProtoLazyNodeEvent(const CapnpApiDeserializer::GetValueResponse& response, std::string path);
  ~CapnProtoLazyNodeEvent() noexcept override;

  // Returns the valid bytes written into the event's data.
  uint64_t populate(QZEvent& event) const override;

 private:
  using Result = vorlix_capnp::Result<vorlix_capnp::AnnotatedValue, vorlix_capnp::Error>;
  kj::Own<Result::Reader> result_;
  std::string path_;
};

}  // namespace vorlix
