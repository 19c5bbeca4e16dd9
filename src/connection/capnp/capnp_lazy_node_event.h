// The lazy node event of the Cap'n Proto session protocol: keeps one getValue
// answer and fills an event from it whenever asked.
#pragma once

#include <string>

#include "connection/capnp/api_deserialization.h"
#include "connection/client_connection.h"

namespace vorlix {

class CapnProtoLazyNodeEvent : public LazyNodeEvent {
 public:
  CapnProtoLazyNodeEvent(CapnpApiDeserializer::GetValueResponse response, std::string path);
  ~CapnProtoLazyNodeEvent() noexcept override;

  // Returns the valid bytes written into the event's data.
  uint64_t populate(QZEvent& event) const override;

 private:
  CapnpApiDeserializer::GetValueResponse response_;
  std::string path_;
};

}  // namespace vorlix
