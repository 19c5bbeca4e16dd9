#include "nodedata/make_node.h"

#include <string>

#include "foundation/qz_exception.h"
#include "nodedata/qz_data.h"

namespace vorlix {
namespace {

template <class T>
std::unique_ptr<QzNode> make(bool timestamped) {
  return std::make_unique<qzData<T>>(timestamped);
}

}  // namespace

std::unique_ptr<QzNode> makeEmptyNode(QZValueType_enum valueType, QZAPIVersion_enum apiLevel) {
  switch (valueType) {
    case QZ_VALUE_TYPE_DOUBLE_DATA:
      return make<CoreDouble>(false);
    case QZ_VALUE_TYPE_INTEGER_DATA:
      return make<CoreInteger>(false);
    case QZ_VALUE_TYPE_DEMOD_SAMPLE:
      return make<CoreDemodSample>(true);
    case QZ_VALUE_TYPE_SCOPE_WAVE_OLD:
      return make<CoreScopeWave>(false);
    case QZ_VALUE_TYPE_AUXIN_SAMPLE:
      return make<CoreAuxInSample>(true);
    case QZ_VALUE_TYPE_DIO_SAMPLE:
      return make<CoreDioSample>(true);
    case QZ_VALUE_TYPE_BYTE_ARRAY:
      return make<std::string>(false);
    case QZ_VALUE_TYPE_PWA_WAVE:
      return make<CorePwaWave>(true);
    case QZ_VALUE_TYPE_TREE_CHANGE_DATA_OLD:
      return make<CoreTreeChange>(false);
    case QZ_VALUE_TYPE_DOUBLE_DATA_TS:
      return make<CoreDouble>(true);
    case QZ_VALUE_TYPE_INTEGER_DATA_TS:
      return make<CoreInteger>(true);
    case QZ_VALUE_TYPE_COMPLEX_DATA:
      return make<CoreComplex>(true);
    case QZ_VALUE_TYPE_SCOPE_WAVE:
    case QZ_VALUE_TYPE_SCOPE_WAVE_EX:
      return make<CoreScopeWave>(true);
    case QZ_VALUE_TYPE_BYTE_ARRAY_TS:
      if (apiLevel < QZ_API_LEVEL_6) return make<std::string>(true);
      return make<CoreString>(true);
    case QZ_VALUE_TYPE_CNT_SAMPLE:
      return make<CoreCounterSample>(true);
    case QZ_VALUE_TYPE_TRIG_SAMPLE:
      return make<CoreTriggerSample>(true);
    case QZ_VALUE_TYPE_TREE_CHANGE_DATA:
      return make<CoreTreeChange>(true);
    case QZ_VALUE_TYPE_ASYNC_REPLY:
      return make<CoreAsyncReply>(true);
    case QZ_VALUE_TYPE_VECTOR_DATA:
      return make<CoreVectorData>(true);
    case QZ_VALUE_TYPE_IMPEDANCE_SAMPLE:
      return make<CoreImpedanceSample>(true);
    case QZ_VALUE_TYPE_DORVAN_WAVEFORM_VECTOR_DATA:
      return make<DorvanWaveformVectorData>(true);
    case QZ_VALUE_TYPE_DORVAN_RESULT_LOGGER_VECTOR_DATA:
      return make<DorvanResultLoggerVectorData>(true);
    case QZ_VALUE_TYPE_DORVAN_SCOPE_VECTOR_DATA:
      return make<DorvanScopeVectorData>(true);
    case QZ_VALUE_TYPE_DORVAN_DEMOD_VECTOR_DATA:
      return make<DorvanDemodulatorVectorData>(true);
    default:
      break;
  }
  VORLIX_THROW(QZException("Unknown node type (" + std::to_string(static_cast<int32_t>(valueType)) +
                           "). Consider to upgrade the Tellis API."));
}

std::unique_ptr<QzNode> makeNode(QZValueType_enum valueType, QZAPIVersion_enum apiLevel) {
  std::unique_ptr<QzNode> node = makeEmptyNode(valueType, apiLevel);
  node->setChunkCount(1);
  return node;
}

std::unique_ptr<QzNode> makeNode(const QZEvent& event, QZAPIVersion_enum apiLevel) {
  return makeNode(static_cast<QZValueType_enum>(event.valueType), apiLevel);
}

}  // namespace vorlix
