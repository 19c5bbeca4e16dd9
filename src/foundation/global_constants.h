// Process-wide constants and locks shared by several subsystems.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace vorlix {

// UDP ports of device discovery, in the order they are tried.
inline constexpr std::array<uint16_t, 3> kDiscoveryPorts = {8019, 8017, 8018};
// Name of the streamed-data group of the save engine.
inline constexpr std::string_view kStreamText = "stream";
// Suffix of the header files written by the CSV saver.
inline constexpr std::string_view kHeaderSuffix = "_header";

// FFTW plan creation and destruction are not thread-safe: every plan of double
// precision is made and destroyed under fftwPlanMutex, of single precision under
// fftwfPlanMutex.
std::mutex& fftwPlanMutex();
std::mutex& fftwfPlanMutex();

}  // namespace vorlix
