// The software trigger of a module's trigger node: which kind of trigger
// (trigger_types.h) a node of a given value type gets for the module's trigger
// type. Kinds that make no sense for a sample type give the plain qzTrigger,
// which never fires. The data acquisition module and the recorder share the
// table; the recorder's knows two value types fewer (TriggerSelectionTable).
//
// Threads: the module thread; the trigger reads `params` live.
#pragma once

#include <cstdint>
#include <memory>

namespace vorlix {

class qzTrigger;
struct TriggerParams;

// The value types a module kind's selection knows beyond the common ones.
enum class TriggerSelectionTable {
  // Also trigger samples (47, the hardware trigger whatever the type) and
  // complex data (34, the plain trigger).
  kDataAcquisition,
  // Neither: 34 and 47 are unknown value types.
  kRecorder,
};

// The trigger for events of `valueType` on the trigger path with trigger type
// `type` (0 to 8). Throws QZException "Unknown event type." for a value type
// the table does not know.
std::shared_ptr<qzTrigger> makeModuleTrigger(uint32_t valueType, int64_t type, double timeBase, TriggerParams& params,
                                             TriggerSelectionTable table);

}  // namespace vorlix
