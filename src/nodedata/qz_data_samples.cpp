// Node data classes of the fixed-size sample records.
#include "nodedata/qz_data.h"

#include "nodedata/qz_data_impl.h"

namespace vorlix {

template class qzData<CoreDouble>;
template class qzData<CoreInteger>;
template class qzData<CoreComplex>;
template class qzData<CoreDemodSample>;
template class qzData<CoreAuxInSample>;
template class qzData<CoreDioSample>;
template class qzData<CoreCounterSample>;
template class qzData<CoreTriggerSample>;
template class qzData<CoreImpedanceSample>;
template class qzData<CoreAsyncReply>;

}  // namespace vorlix
