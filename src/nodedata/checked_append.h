// Appending received events to node data that may not fit them: a data server can
// send a value of another type than the node's, or data that does not decode as
// its type. Such an event is dropped and counted like lost samples, so that the
// node keeps taking the values that do fit.
//
// Threads: the caller's; no state of its own.
#pragma once

#include <cstdint>
#include <string>

#include "nodedata/qz_api_version.h"

namespace vorlix {

class QzNode;
struct QZEvent;

// Whether `node` is of the class that makeEmptyNode makes for events of
// `valueType` (false for a value type that makes no node).
bool holdsValueType(const QzNode& node, uint32_t valueType, QZAPIVersion_enum apiLevel) noexcept;

// Appends the event (`dataBytes` valid bytes) to `node` when it can be stored
// there. An event of a value type whose node class is not the node's, or whose
// data does not decode (QZAPIException of the event reader), is dropped instead:
// a warning names the path and the reason, and the loss flag (dataloss) of the
// node's last chunk is set. Returns whether the event was stored. A
// QZAPISampleLoss of a node that throws on sample loss passes on, as does any
// failure other than a decoding one.
bool appendOrDrop(QzNode& node, const QZEvent& event, uint64_t dataBytes, QZAPIVersion_enum apiLevel);

// The warning of a value dropped as lost, for the given reason (also for
// consumers that take values without node data).
void logDroppedValue(const QZEvent& event, const std::string& reason);

// The reason of a value dropped for its value type.
std::string wrongValueTypeText(uint32_t valueType);

// Sets the loss flag (dataloss) of the node's last chunk; a node without chunks
// is left alone. Returns whether that chunk throws on sample loss (poll flag
// THROW): the caller then raises QZAPISampleLoss for the node's path, as appending
// does for a loss it detects.
bool markSampleLoss(QzNode& node) noexcept;

}  // namespace vorlix
