#include "session/node_post_processor.h"

#include <exception>

#include "foundation/logger.h"
#include "nodedata/qz_data.h"
#include "session/client_session.h"

namespace vorlix {

void applyTimeBase(DorvanDemodulatorVectorData& vector, const std::string& path, ClientSession& session) {
  try {
    const double timeBase = session.getTimeBase(path);
    vector.applyTimeBase(timeBase, session.getMaxDemodRate(path));
  } catch (const std::exception& error) {
    VORLIX_LOG_THROTTLED(warning, 10) << "Demodulator vectors of '" << path
                                      << "' keep their sample spacing: " << error.what();
  }
}

void NodePostProcessor::apply(QzNode& node) const {
  auto* demodVectors = dynamic_cast<qzData<DorvanDemodulatorVectorData>*>(&node);
  if (demodVectors == nullptr) return;
  for (auto& chunk : demodVectors->chunks()) {
    for (DorvanDemodulatorVectorData& vector : chunk->samples) applyTimeBase(vector, node.path(), *session_);
  }
}

}  // namespace vorlix
