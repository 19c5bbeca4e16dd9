#include "session/node_post_processor.h"

#include <cmath>
#include <exception>

#include "foundation/logger.h"
#include "nodedata/qz_data.h"
#include "session/client_session.h"

namespace vorlix {

namespace {

// Clock ticks per demodulator sample of the path's device; nothing when they
// cannot be had (warned).
std::optional<uint64_t> ticksPerDemodSample(const std::string& path, ClientSession& session) {
  try {
    const double ticks = 1.0 / (session.getTimeBase(path) * session.getMaxDemodRate(path));
    if (std::isfinite(ticks) && ticks >= 0 && ticks < 18446744073709551616.0) return static_cast<uint64_t>(ticks);
    VORLIX_LOG_THROTTLED(warning, 10) << "Demodulator vectors of '" << path
                                      << "' keep their sample spacing: the device reports no usable time base or"
                                         " demodulator rate.";
  } catch (const std::exception& error) {
    VORLIX_LOG_THROTTLED(warning, 10) << "Demodulator vectors of '" << path
                                      << "' keep their sample spacing: " << error.what();
  }
  return std::nullopt;
}

// Until the vector type carries its spacing, there is nothing to convert.
template <class V>
void multiplySpacing(V& vector, uint64_t ticks) {
  if constexpr (requires { vector.timestampdiff; vector.timeBaseApplied; }) {
    vector.timestampdiff *= ticks;
    vector.timeBaseApplied = true;
  } else {
    (void)vector;
    (void)ticks;
  }
}

}  // namespace

void applyTimeBase(DorvanDemodulatorVectorData& vector, const std::string& path, ClientSession& session) {
  if (const auto ticks = ticksPerDemodSample(path, session)) multiplySpacing(vector, *ticks);
}

void NodePostProcessor::apply(QzNode& node) const {
  auto* demodVectors = dynamic_cast<qzData<DorvanDemodulatorVectorData>*>(&node);
  if (demodVectors == nullptr) return;
  for (auto& chunk : demodVectors->chunks()) {
    for (DorvanDemodulatorVectorData& vector : chunk->samples) applyTimeBase(vector, node.path(), *session_);
  }
}

}  // namespace vorlix
