/*
 * Stores an event in a node or turns it into a loss mark. appendOrDrop checks the value type
 * first, so the node decodes only events meant for its class, and then lets the node append. Both
 * kinds of refusal end in drop, which logs the reason and marks the last chunk through
 * markSampleLoss, whose result it ignores.
 */
#include "nodedata/checked_append.h"

#include <string>

#include "foundation/logger.h"
#include "foundation/qz_exception.h"
#include "nodedata/event_reader.h"
#include "nodedata/make_node.h"
#include "nodedata/qz_data.h"
#include "nodedata/qz_event.h"

namespace vorlix {
namespace {

void drop(QzNode& node, const QZEvent& event, const std::string& reason) {
  logDroppedValue(event, reason);
  markSampleLoss(node);
}

}  // namespace

void logDroppedValue(const QZEvent& event, const std::string& reason) {
  VORLIX_LOG_THROTTLED(warning, 10) << "A value of '" << detail::eventPath(event) << "' was dropped as lost: "
                                    << reason;
}

std::string wrongValueTypeText(uint32_t valueType) {
  return "its value type " + std::to_string(valueType) + " is not that of the node.";
}

bool appendOrDrop(QzNode& node, const QZEvent& event, uint64_t dataBytes, QZAPIVersion_enum apiLevel) {
  if (!holdsValueType(node, event.valueType, apiLevel)) {
    drop(node, event, wrongValueTypeText(event.valueType));
    return false;
  }
  try {
    node.appendData(event, dataBytes);
  } catch (const QZAPISampleLoss&) {
    // Caught ahead of QZAPIException so that a loss the node reports reaches the caller instead of
    // being dropped as a decoding failure.
    throw;
  } catch (const QZAPIException& error) {
    drop(node, event, error.what());
    return false;
  }
  return true;
}

bool markSampleLoss(QzNode& node) noexcept {
// Tries one cast per sample type, and the first match returns.
#define VORLIX_MARK_LOSS(T)                                         \
  if (auto* typed = dynamic_cast<qzData<T>*>(&node)) {               \
    if (typed->chunks().empty()) return false;                       \
    ContinuousTime& status = typed->chunks().back()->continuousTime; \
    status.dataloss = true;                                          \
    return status.throwOnSampleLoss;                                 \
  }
  VORLIX_FOR_EACH_SAMPLE_TYPE(VORLIX_MARK_LOSS)
#undef VORLIX_MARK_LOSS
  return false;
}

}  // namespace vorlix
