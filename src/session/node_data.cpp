/*
 * Holds the empty visit bodies that let a visitor override just the kinds it handles, and the
 * virtual destructors through which pieces and visitors can be deleted by base pointer.
 */
#include "session/node_data.h"

namespace vorlix {

NodeDataVisitor::~NodeDataVisitor() = default;
void NodeDataVisitor::visit(const std::vector<DorvanDemodulatorVectorData>&) {}
void NodeDataVisitor::visit(const std::vector<DorvanScopeVectorData>&) {}
void NodeDataVisitor::visit(const std::vector<DorvanResultLoggerVectorData>&) {}
void NodeDataVisitor::visit(const std::vector<DorvanWaveformVectorData>&) {}
void NodeDataVisitor::visit(const std::vector<CoreVectorData>&) {}
void NodeDataVisitor::visit(const QZEvent&, uint64_t) {}

NodeData::~NodeData() = default;

}  // namespace vorlix
