/*
 * Picks the trigger object in two steps: makeModuleTrigger switches on the value type, and the
 * helper templates then choose a kind by trigger type for that sample class. A helper answers null
 * when the pair has no kind of its own, and the last line of makeModuleTrigger turns each null
 * into the plain qzTrigger. Callers therefore get either an object or an exception, never null.
 */
#include "modules/common/trigger_selection.h"

#include "foundation/qz_exception.h"
#include "nodedata/core_pwa_wave.h"
#include "nodedata/core_scope_wave.h"
#include "nodedata/qz_event.h"
#include "nodedata/trigger_types.h"

namespace vorlix {
namespace {

// Takes the trigger template and the sample class separately, so make<qzAnalogTrigger,
// CoreScopeWave> builds a qzAnalogTrigger<CoreScopeWave>. The trigger keeps reading params after
// construction, so params must outlive it.
template <template <class> class Kind, class T>
std::shared_ptr<qzTrigger> make(double timeBase, TriggerParams& params) {
  return std::make_shared<Kind<T>>(timeBase, params);
}

// The level, pulse and tracking kinds of a sample record, or null.
template <class T>
std::shared_ptr<qzTrigger> levelKinds(TriggerType type, double timeBase, TriggerParams& params) {
  switch (type) {
    case TriggerType::analogEdge: return make<qzAnalogTrigger, T>(timeBase, params);
    case TriggerType::analogPulse: return make<qzPulseTrigger, T>(timeBase, params);
    case TriggerType::trackingEdge: return make<qzTrackingEdgeTrigger, T>(timeBase, params);
    case TriggerType::trackingPulse: return make<qzTrackingPulseTrigger, T>(timeBase, params);
    // Also reached by digital and hardware when a caller such as the auxiliary input case has not
    // handled them first.
    default: return nullptr;
  }
}

// Demodulator and impedance samples: every kind but change and event count.
template <class T>
std::shared_ptr<qzTrigger> sampleKinds(TriggerType type, double timeBase, TriggerParams& params) {
  // These two are tested before the shared switch, which would answer null for them. Change and
  // event count fall through to that null.
  if (type == TriggerType::digital) return make<qzDigitalTrigger, T>(timeBase, params);
  if (type == TriggerType::hardware) return make<qzHWTrigger, T>(timeBase, params);
  return levelKinds<T>(type, timeBase, params);
}

// Plain numbers: edge and change.
template <class T>
std::shared_ptr<qzTrigger> numberKinds(TriggerType type, double timeBase, TriggerParams& params) {
  if (type == TriggerType::analogEdge) return make<qzAnalogTrigger, T>(timeBase, params);
  if (type == TriggerType::change) return make<qzChangeTrigger, T>(timeBase, params);
  return nullptr;
}

}  // namespace

std::shared_ptr<qzTrigger> makeModuleTrigger(uint32_t valueType, int64_t typeNumber, double timeBase,
                                             TriggerParams& params, TriggerSelectionTable table) {
  // The number is not range checked. One that matches no enumerator, such as 9, fails every
  // comparison below and ends as the plain trigger, except for trigger samples, which ignore the
  // type.
  const auto type = static_cast<TriggerType>(typeNumber);
  std::shared_ptr<qzTrigger> made;
  switch (valueType) {
    case QZ_VALUE_TYPE_DOUBLE_DATA:
    case QZ_VALUE_TYPE_DOUBLE_DATA_TS:
      made = numberKinds<double>(type, timeBase, params);
      break;
    case QZ_VALUE_TYPE_INTEGER_DATA:
    case QZ_VALUE_TYPE_INTEGER_DATA_TS:
      // Spelled long long because the template argument is part of the trigger's type: where
      // int64_t is long, qzAnalogTrigger<int64_t> would be a different class.
      made = numberKinds<long long>(type, timeBase, params);
      break;
    case QZ_VALUE_TYPE_DEMOD_SAMPLE:
      made = sampleKinds<CoreDemodSample>(type, timeBase, params);
      break;
    case QZ_VALUE_TYPE_IMPEDANCE_SAMPLE:
      made = sampleKinds<CoreImpedanceSample>(type, timeBase, params);
      break;
    // The three scope value types share one sample class, and only the edge kind exists for it
    // here.
    case QZ_VALUE_TYPE_SCOPE_WAVE_OLD:
    case QZ_VALUE_TYPE_SCOPE_WAVE:
    case QZ_VALUE_TYPE_SCOPE_WAVE_EX:
      if (type == TriggerType::analogEdge) made = make<qzAnalogTrigger, CoreScopeWave>(timeBase, params);
      break;
    case QZ_VALUE_TYPE_AUXIN_SAMPLE:
      made = levelKinds<CoreAuxInSample>(type, timeBase, params);
      break;
    case QZ_VALUE_TYPE_DIO_SAMPLE:
      if (type == TriggerType::digital) made = make<qzDigitalTrigger, CoreDioSample>(timeBase, params);
      break;
    case QZ_VALUE_TYPE_PWA_WAVE:
      if (type == TriggerType::analogEdge) made = make<qzAnalogTrigger, CorePwaWave>(timeBase, params);
      break;
    case QZ_VALUE_TYPE_CNT_SAMPLE:
      if (type == TriggerType::hardware) made = make<qzHWTrigger, CoreCounterSample>(timeBase, params);
      if (type == TriggerType::eventCount) made = make<qzEventCountTrigger, CoreCounterSample>(timeBase, params);
      break;
    case QZ_VALUE_TYPE_TRIG_SAMPLE:
      // The table is checked before anything is built, so the recorder gets the same exception as
      // for a number nobody knows.
      if (table != TriggerSelectionTable::kDataAcquisition) VORLIX_THROW(QZException("Unknown event type."));
      // Trigger samples carry the hardware trigger bits: whatever the type asks.
      made = make<qzHWTrigger, CoreTriggerSample>(timeBase, params);
      break;
    case QZ_VALUE_TYPE_COMPLEX_DATA:
      if (table != TriggerSelectionTable::kDataAcquisition) VORLIX_THROW(QZException("Unknown event type."));
      // Leaves made null, which gives the plain trigger whatever the type.
      break;
    // Listed so that they do not reach the default, which throws: these value types are accepted
    // but have no kind of their own. A new value type needs a case here or above.
    case QZ_VALUE_TYPE_BYTE_ARRAY:
    case QZ_VALUE_TYPE_TREE_CHANGE_DATA_OLD:
    case QZ_VALUE_TYPE_BYTE_ARRAY_TS:
    case QZ_VALUE_TYPE_TREE_CHANGE_DATA:
    case QZ_VALUE_TYPE_ASYNC_REPLY:
    case QZ_VALUE_TYPE_VECTOR_DATA:
      break;
    default:
      VORLIX_THROW(QZException("Unknown event type."));
  }
  return made ? made : std::make_shared<qzTrigger>(timeBase, params);
}

}  // namespace vorlix
