// The AWG target of one connected device, read through a session: what the AWG
// module and its device classes ask before they make an AWG device object.
//
// Runs on the session's thread; keeps no state.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "foundation/awg_target.h"

namespace vorlix {

class ClientSession;

// The device's type code and its AWG target (0 for none). The type is read from
// the device's "features/devtype" and "features/options" nodes; an empty device
// name reads nothing and gives (0, 0); an unknown type text gives its code with
// target 0. Failures of the reads are the session's exceptions.
std::pair<uint32_t, uint32_t> awgDeviceFamilyFromType(const std::string& device, ClientSession& session,
                                                      detail::AwgSequencerType sequencerType);

}  // namespace vorlix
