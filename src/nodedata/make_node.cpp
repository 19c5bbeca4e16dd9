/*
 * Maps a value type code to the node class for it, in a single switch that both node creation and
 * type checking go through. withNodeClass picks the sample type at compile time and the
 * timestamped flag at run time, then hands both to a callable. makeEmptyNode passes one that
 * constructs the node, holdsValueType one that tests an existing node, so the two cannot disagree
 * about a code. The makeNode overloads build on makeEmptyNode and add the first chunk.
 */
#include "nodedata/make_node.h"

#include <string>

#include "foundation/qz_exception.h"
#include "nodedata/checked_append.h"
#include "nodedata/qz_data.h"

namespace vorlix {
namespace {

// Calls `use.template operator()<T>(timestamped)` with the sample type T and the
// timestamped flag of the node class that events of `valueType` make; returns
// `none()` for a value type that makes no node.
template <class Use, class None>
auto withNodeClass(QZValueType_enum valueType, QZAPIVersion_enum apiLevel, Use&& use, None&& none) {
  // The return type is deduced, so for one call each case and none() must yield the same type; a
  // callable that returned its own qzData<T> pointer would not compile.
  switch (valueType) {
    // Two codes may share a sample type and differ only in the flag: QZ_VALUE_TYPE_DOUBLE_DATA
    // gives CoreDouble with false, QZ_VALUE_TYPE_DOUBLE_DATA_TS gives CoreDouble with true.
    case QZ_VALUE_TYPE_DOUBLE_DATA:
      return use.template operator()<CoreDouble>(false);
    case QZ_VALUE_TYPE_INTEGER_DATA:
      return use.template operator()<CoreInteger>(false);
    case QZ_VALUE_TYPE_DEMOD_SAMPLE:
      return use.template operator()<CoreDemodSample>(true);
    case QZ_VALUE_TYPE_SCOPE_WAVE_OLD:
      return use.template operator()<CoreScopeWave>(false);
    case QZ_VALUE_TYPE_AUXIN_SAMPLE:
      return use.template operator()<CoreAuxInSample>(true);
    case QZ_VALUE_TYPE_DIO_SAMPLE:
      return use.template operator()<CoreDioSample>(true);
    case QZ_VALUE_TYPE_BYTE_ARRAY:
      return use.template operator()<std::string>(false);
    case QZ_VALUE_TYPE_PWA_WAVE:
      return use.template operator()<CorePwaWave>(true);
    case QZ_VALUE_TYPE_TREE_CHANGE_DATA_OLD:
      return use.template operator()<CoreTreeChange>(false);
    case QZ_VALUE_TYPE_DOUBLE_DATA_TS:
      return use.template operator()<CoreDouble>(true);
    case QZ_VALUE_TYPE_INTEGER_DATA_TS:
      return use.template operator()<CoreInteger>(true);
    case QZ_VALUE_TYPE_COMPLEX_DATA:
      return use.template operator()<CoreComplex>(true);
    case QZ_VALUE_TYPE_SCOPE_WAVE:
    case QZ_VALUE_TYPE_SCOPE_WAVE_EX:
      return use.template operator()<CoreScopeWave>(true);
    case QZ_VALUE_TYPE_BYTE_ARRAY_TS:
      // The one case where the API level decides the class: below level 6 the samples are plain
      // strings, although the node is flagged as timestamped.
      if (apiLevel < QZ_API_LEVEL_6) return use.template operator()<std::string>(true);
      return use.template operator()<CoreString>(true);
    case QZ_VALUE_TYPE_CNT_SAMPLE:
      return use.template operator()<CoreCounterSample>(true);
    case QZ_VALUE_TYPE_TRIG_SAMPLE:
      return use.template operator()<CoreTriggerSample>(true);
    case QZ_VALUE_TYPE_TREE_CHANGE_DATA:
      return use.template operator()<CoreTreeChange>(true);
    case QZ_VALUE_TYPE_ASYNC_REPLY:
      return use.template operator()<CoreAsyncReply>(true);
    case QZ_VALUE_TYPE_VECTOR_DATA:
      return use.template operator()<CoreVectorData>(true);
    case QZ_VALUE_TYPE_IMPEDANCE_SAMPLE:
      return use.template operator()<CoreImpedanceSample>(true);
    case QZ_VALUE_TYPE_DORVAN_WAVEFORM_VECTOR_DATA:
      return use.template operator()<DorvanWaveformVectorData>(true);
    case QZ_VALUE_TYPE_DORVAN_RESULT_LOGGER_VECTOR_DATA:
      return use.template operator()<DorvanResultLoggerVectorData>(true);
    case QZ_VALUE_TYPE_DORVAN_SCOPE_VECTOR_DATA:
      return use.template operator()<DorvanScopeVectorData>(true);
    case QZ_VALUE_TYPE_DORVAN_DEMOD_VECTOR_DATA:
      return use.template operator()<DorvanDemodulatorVectorData>(true);
    // Also reached by raw event codes that were cast to the enum without matching an enumerator.
    default:
      break;
  }
  return none();
}

}  // namespace

std::unique_ptr<QzNode> makeEmptyNode(QZValueType_enum valueType, QZAPIVersion_enum apiLevel) {
  return withNodeClass(
      valueType, apiLevel,
      []<class T>(bool timestamped) -> std::unique_ptr<QzNode> { return std::make_unique<qzData<T>>(timestamped); },
      [valueType]() -> std::unique_ptr<QzNode> {
        // The code is printed as a signed number, so 0x80000000 reads -2147483648. The lambda
        // never returns, but needs its declared return type to match the creating one.
        VORLIX_THROW(QZException("Unknown node type (" + std::to_string(static_cast<int32_t>(valueType)) +
                                 "). Consider to upgrade the Tellis API."));
      });
}

// Ignores the timestamped flag: a CoreDouble node matches both the plain and the timestamped
// double code. Pass the API level the node was made with, or byte array nodes compare against the
// other string class. Unknown codes give false instead of throwing, which noexcept relies on.
bool holdsValueType(const QzNode& node, uint32_t valueType, QZAPIVersion_enum apiLevel) noexcept {
  return withNodeClass(
      static_cast<QZValueType_enum>(valueType), apiLevel,
      [&node]<class T>(bool) { return dynamic_cast<const qzData<T>*>(&node) != nullptr; }, [] { return false; });
}

std::unique_ptr<QzNode> makeNode(QZValueType_enum valueType, QZAPIVersion_enum apiLevel) {
  std::unique_ptr<QzNode> node = makeEmptyNode(valueType, apiLevel);
  node->setChunkCount(1);
  return node;
}

// Only the value type is taken from the event; its samples and path do not enter the node.
std::unique_ptr<QzNode> makeNode(const QZEvent& event, QZAPIVersion_enum apiLevel) {
  return makeNode(static_cast<QZValueType_enum>(event.valueType), apiLevel);
}

}  // namespace vorlix
