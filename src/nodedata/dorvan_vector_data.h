// Vector values of the Dorvan instrument family, which carry a device-specific
// extra header in front of their payload.
#pragma once

#include "nodedata/core_vector_data.h"

namespace vorlix {

class DorvanWaveformVectorData : public CoreVectorData {
 public:
  // Converts the integer payload into scaled complex samples.
  void decode();
};

class DorvanResultLoggerVectorData : public CoreVectorData {};

class DorvanScopeVectorData : public CoreVectorData {
 public:
  // Converts the integer payload into scaled samples.
  void decode();
};

class DorvanDemodulatorVectorData : public CoreVectorData {};

}  // namespace vorlix
