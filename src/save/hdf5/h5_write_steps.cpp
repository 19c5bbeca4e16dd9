/*
 * Supplies the writer's do-nothing step hook, which tests replace at link time.
 */
#include "save/hdf5/h5_write_steps.h"

namespace vorlix::h5 {

void reach(WriteStep) {}

}  // namespace vorlix::h5
