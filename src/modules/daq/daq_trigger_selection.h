// The software trigger of the data acquisition module's trigger node: which
// kind of trigger (trigger_types.h) a node of a given value type gets for the
// module's trigger type. Kinds that make no sense for a sample type give the
// plain qzTrigger, which never fires.
//
// Threads: the module thread; the trigger reads `params` live.
#pragma once

#include <cstdint>
#include <memory>

namespace vorlix {

class qzTrigger;
struct TriggerParams;

// The trigger for events of `valueType` on the trigger path with trigger type
// `type` (0 to 8). Throws QZException "Unknown event type." for a value type
// the module does not know.
std::shared_ptr<qzTrigger> makeDaqTrigger(uint32_t valueType, int64_t type, double timeBase, TriggerParams& params);

}  // namespace vorlix
