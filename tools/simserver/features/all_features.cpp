/*
 * Builds the table of features from a single macro list that is expanded twice, first to declare
 * each feature's function and then to call it. Both expansions follow the list, so the table has
 * its order.
 */
#include "simserver/features/feature.h"

namespace vorlix::simserver {

// Every feature, one line each, in the order they are asked; each names the function
// `<name>Feature()` that its file in this folder defines.
#define VORLIX_SIMSERVER_FEATURES(FEATURE) \
  FEATURE(deviceBasics)                    \
  FEATURE(demodulators)                    \
  FEATURE(auxInputStreams)                 \
  FEATURE(scopeRecords)                    \
  FEATURE(scope)                           \
  FEATURE(awgWaves)                        \
  FEATURE(awgDescriptors)                  \
  FEATURE(awgCores)                        \
  FEATURE(elfProgressFaults)               \
  FEATURE(awgSweeps)                       \
  FEATURE(tamberEcho)                      \
  FEATURE(deviceSettings)                  \
  FEATURE(multiDeviceSync)                 \
  FEATURE(multiDeviceSyncEngine)           \
  FEATURE(triggerMarks)                    \
  FEATURE(timeConstantLimit)               \
  FEATURE(pidControllers)                  \
  FEATURE(impedance)                       \
  FEATURE(impedanceLoads)                  \
  FEATURE(valueFrameFaults)                \
  FEATURE(lateTimeBase)

// For demodulators this yields "FeatureInfo demodulatorsFeature();". A listed name whose function
// is not defined in this namespace fails at link time.
#define VORLIX_SIMSERVER_DECLARE(name) FeatureInfo name##Feature();
VORLIX_SIMSERVER_FEATURES(VORLIX_SIMSERVER_DECLARE)
#undef VORLIX_SIMSERVER_DECLARE

const std::vector<FeatureInfo>& allFeatures() {
#define VORLIX_SIMSERVER_LIST(name) name##Feature(),
  // Built once, on the first call, even if threads race for it; the returned reference stays valid
  // until static destruction.
  static const std::vector<FeatureInfo> features = {VORLIX_SIMSERVER_FEATURES(VORLIX_SIMSERVER_LIST)};
#undef VORLIX_SIMSERVER_LIST
  return features;
}

}  // namespace vorlix::simserver
