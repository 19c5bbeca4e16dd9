// The last step of every node that the session's poll and get hand out: the
// timestamp spacing of Dorvan demodulator vectors is converted into clock ticks
// of their device.
#pragma once

#include <string>

namespace vorlix {

class ClientSession;
class DorvanDemodulatorVectorData;
class QzNode;

class NodePostProcessor {
 public:
  explicit NodePostProcessor(ClientSession& session) : session_(&session) {}
  void apply(QzNode& node) const;

 private:
  ClientSession* session_;
};

// Multiplies the vector's timestamp spacing by the clock ticks per demodulator
// sample of the path's device and marks it converted. A failed read of the
// device's time base or demodulator rate passes; when they give no usable number
// of ticks, the vector is kept unconverted and a warning is written.
void applyTimeBase(DorvanDemodulatorVectorData& vector, const std::string& path, ClientSession& session);

}  // namespace vorlix
