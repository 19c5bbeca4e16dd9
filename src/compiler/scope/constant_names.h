// Names of predefined constants that the static scope's lookup, the predefined
// constants and the built-in functions all refer to. Any thread.
#pragma once

namespace vorlix::compiler {

inline constexpr char kAwgIntegrationArm[] = "AWG_INTEGRATION_ARM";
inline constexpr char kAwgIntegrationTrigger[] = "AWG_INTEGRATION_TRIGGER";
inline constexpr char kAwgMonitorTrigger[] = "AWG_MONITOR_TRIGGER";
inline constexpr char kDeviceSampleRate[] = "DEVICE_SAMPLE_RATE";

}  // namespace vorlix::compiler
