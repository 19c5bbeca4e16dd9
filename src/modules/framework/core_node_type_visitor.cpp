/*
 * Maps a data node to the QZValueType_enum constant that describes its contents. nodeValueType
 * passes a visitor to the node's accept, the visit overload for the node's concrete type stores a
 * constant in valueType, and nodeValueType reads it back afterwards. For some types the constant
 * also depends on whether the node is timestamped.
 */
#include "modules/framework/core_node_type_visitor.h"

#include "nodedata/qz_data.h"

namespace vorlix {
namespace {

// Both constants have the same enum type, so swapping them at a call still compiles: the
// timestamped one goes first.
QZValueType_enum timestampedOr(const QzNode& node, QZValueType_enum timestamped, QZValueType_enum plain) {
  return node.timestamped() ? timestamped : plain;
}

}  // namespace

// The Dorvan vector types have no value type of their own here.
void CoreNodeTypeVisitor::visit(const qzData<DorvanDemodulatorVectorData>&) {}
// An empty body leaves valueType untouched, so nodeValueType returns whatever a new visitor starts
// with.
void CoreNodeTypeVisitor::visit(const qzData<DorvanScopeVectorData>&) {}
void CoreNodeTypeVisitor::visit(const qzData<DorvanResultLoggerVectorData>&) {}
void CoreNodeTypeVisitor::visit(const qzData<DorvanWaveformVectorData>&) {}
void CoreNodeTypeVisitor::visit(const qzData<CoreTriggerSample>&) { valueType = QZ_VALUE_TYPE_TRIG_SAMPLE; }
void CoreNodeTypeVisitor::visit(const qzData<CoreCounterSample>&) { valueType = QZ_VALUE_TYPE_CNT_SAMPLE; }
void CoreNodeTypeVisitor::visit(const qzData<CoreImpedanceSample>&) { valueType = QZ_VALUE_TYPE_IMPEDANCE_SAMPLE; }
void CoreNodeTypeVisitor::visit(const qzData<CoreVectorData>&) { valueType = QZ_VALUE_TYPE_VECTOR_DATA; }
void CoreNodeTypeVisitor::visit(const qzData<CoreAsyncReply>&) { valueType = QZ_VALUE_TYPE_ASYNC_REPLY; }
void CoreNodeTypeVisitor::visit(const qzData<CoreAdvisorWave>&) { valueType = QZ_VALUE_TYPE_ADVISOR_WAVE; }
void CoreNodeTypeVisitor::visit(const qzData<CoreSpectrumWave>&) { valueType = QZ_VALUE_TYPE_SPECTRUM_WAVE; }
void CoreNodeTypeVisitor::visit(const qzData<CoreSweeperWave>&) { valueType = QZ_VALUE_TYPE_SWEEPER_WAVE; }
void CoreNodeTypeVisitor::visit(const qzData<CoreTreeChange>& node) {
  valueType = timestampedOr(node, QZ_VALUE_TYPE_TREE_CHANGE_DATA, QZ_VALUE_TYPE_TREE_CHANGE_DATA_OLD);
}
void CoreNodeTypeVisitor::visit(const qzData<CoreScopeWave>& node) {
  valueType = timestampedOr(node, QZ_VALUE_TYPE_SCOPE_WAVE_EX, QZ_VALUE_TYPE_SCOPE_WAVE_OLD);
}
void CoreNodeTypeVisitor::visit(const qzData<CorePwaWave>&) { valueType = QZ_VALUE_TYPE_PWA_WAVE; }
void CoreNodeTypeVisitor::visit(const qzData<CoreComplex>&) { valueType = QZ_VALUE_TYPE_COMPLEX_DATA; }
// A CoreDouble node gives QZ_VALUE_TYPE_DOUBLE_DATA_TS when timestamped() is true and
// QZ_VALUE_TYPE_DOUBLE_DATA otherwise, so two nodes of one C++ type can report different value
// types.
void CoreNodeTypeVisitor::visit(const qzData<CoreDouble>& node) {
  valueType = timestampedOr(node, QZ_VALUE_TYPE_DOUBLE_DATA_TS, QZ_VALUE_TYPE_DOUBLE_DATA);
}
void CoreNodeTypeVisitor::visit(const qzData<CoreDioSample>&) { valueType = QZ_VALUE_TYPE_DIO_SAMPLE; }
void CoreNodeTypeVisitor::visit(const qzData<CoreAuxInSample>&) { valueType = QZ_VALUE_TYPE_AUXIN_SAMPLE; }
void CoreNodeTypeVisitor::visit(const qzData<CoreDemodSample>&) { valueType = QZ_VALUE_TYPE_DEMOD_SAMPLE; }
// Plain uint64_t data reports the same constant as QzNodeNone, so the result alone cannot tell the
// two apart; integer constants come from CoreInteger.
void CoreNodeTypeVisitor::visit(const qzData<uint64_t>&) { valueType = QZ_VALUE_TYPE_NONE; }
void CoreNodeTypeVisitor::visit(const qzData<CoreInteger>& node) {
  valueType = timestampedOr(node, QZ_VALUE_TYPE_INTEGER_DATA_TS, QZ_VALUE_TYPE_INTEGER_DATA);
}
void CoreNodeTypeVisitor::visit(const qzData<std::string>& node) {
  valueType = timestampedOr(node, QZ_VALUE_TYPE_BYTE_ARRAY_TS, QZ_VALUE_TYPE_BYTE_ARRAY);
}
// Gives the same pair of constants as std::string, so the two overloads must change together to
// stay in step.
void CoreNodeTypeVisitor::visit(const qzData<CoreString>& node) {
  valueType = timestampedOr(node, QZ_VALUE_TYPE_BYTE_ARRAY_TS, QZ_VALUE_TYPE_BYTE_ARRAY);
}
void CoreNodeTypeVisitor::visit(const QzNodeNone&) { valueType = QZ_VALUE_TYPE_NONE; }

// Using a new visitor per call keeps a result from an earlier node from leaking through the
// overloads that set nothing.
QZValueType_enum nodeValueType(const QzNode& node) {
  CoreNodeTypeVisitor visitor;
  node.accept(visitor);
  return visitor.valueType;
}

}  // namespace vorlix
