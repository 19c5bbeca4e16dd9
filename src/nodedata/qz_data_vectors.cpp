// Node data classes of the vector types.
#include "nodedata/qz_data.h"

#include "nodedata/qz_data_impl.h"

namespace vorlix {

template class qzData<CoreVectorData>;
template class qzData<DorvanWaveformVectorData>;
template class qzData<DorvanResultLoggerVectorData>;
template class qzData<DorvanScopeVectorData>;
template class qzData<DorvanDemodulatorVectorData>;

}  // namespace vorlix
