// Node data classes of byte arrays and tree changes.
#include "nodedata/qz_data.h"

#include "nodedata/qz_data_impl.h"

namespace vorlix {

template class qzData<std::string>;
template class qzData<CoreString>;
template class qzData<CoreTreeChange>;

}  // namespace vorlix
