/*
 * Emits the minimiser's iteration-limit warning here, so the template header needs no logger
 * include.
 */
#include "modules/pid_advisor/minimize.h"

#include "foundation/logger.h"

namespace vorlix::detail {

void logIterationLimit() { VORLIX_LOG(warning) << "Iteration limit achieves, result may not be optimal."; }

}  // namespace vorlix::detail
