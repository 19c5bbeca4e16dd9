#include "nodedata/dorvan_vector_data.h"

#include "foundation/qz_exception.h"

namespace vorlix {

void DorvanWaveformVectorData::decode() {
  VORLIX_THROW(QZAPIException("Decoding of Dorvan waveform vectors is not available."));
}

void DorvanScopeVectorData::decode() {
  VORLIX_THROW(QZAPIException("Decoding of Dorvan scope vectors is not available."));
}

}  // namespace vorlix
