// Node creation: the one place that turns a value type into an empty node of the
// matching sample type.
#pragma once

#include <memory>

#include "nodedata/qz_api_version.h"
#include "nodedata/qz_event.h"
#include "nodedata/qz_node.h"

namespace vorlix {

// The node data class of `valueType` without chunks; refuses value types that
// make no node with QZException "Unknown node type (<code>). Consider to upgrade
// the Tellis API.".
std::unique_ptr<QzNode> makeEmptyNode(QZValueType_enum valueType, QZAPIVersion_enum apiLevel);
// As makeEmptyNode, with exactly one default chunk.
std::unique_ptr<QzNode> makeNode(QZValueType_enum valueType, QZAPIVersion_enum apiLevel);
std::unique_ptr<QzNode> makeNode(const QZEvent& event, QZAPIVersion_enum apiLevel);

}  // namespace vorlix
