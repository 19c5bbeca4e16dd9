// Node data classes of the wave types.
#include "nodedata/qz_data.h"

#include "nodedata/qz_data_impl.h"

namespace vorlix {

template class qzData<CoreScopeWave>;
template class qzData<CorePwaWave>;
template class qzData<CoreSweeperWave>;
template class qzData<CoreSpectrumWave>;
template class qzData<CoreAdvisorWave>;

}  // namespace vorlix
