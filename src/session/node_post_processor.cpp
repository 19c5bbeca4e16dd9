#include "session/node_post_processor.h"

#include <exception>

#include "foundation/logger.h"
#include "nodedata/qz_data.h"
#include "session/client_session.h"

namespace vorlix {

namespace {

void keepSpacing(const std::string& path, const std::exception& error) {
  VORLIX_LOG_THROTTLED(warning, 10) << "Demodulator vectors of '" << path << "' keep their sample spacing: "
                                    << error.what();
}

}  // namespace

void applyTimeBase(DorvanDemodulatorVectorData& vector, const std::string& path, ClientSession& session) {
  const double timeBase = session.getTimeBase(path);
  const double rate = session.getMaxDemodRate(path);
  try {
    vector.applyTimeBase(timeBase, rate);
  } catch (const std::exception& error) {
    keepSpacing(path, error);
  }
}

void NodePostProcessor::apply(QzNode& node) const {
  auto* demodVectors = dynamic_cast<qzData<DorvanDemodulatorVectorData>*>(&node);
  if (demodVectors == nullptr) return;
  for (auto& chunk : demodVectors->chunks()) {
    for (DorvanDemodulatorVectorData& vector : chunk->samples) {
      // The node was made once both reads had succeeded (or given an unusable
      // value); a read that fails now must not cost the data handed out.
      try {
        applyTimeBase(vector, node.path(), *session_);
      } catch (const std::exception& error) {
        keepSpacing(node.path(), error);
      }
    }
  }
}

}  // namespace vorlix
