// The device lists of a sweeper: splitting and checking the "device" text,
// finding the devices a node path names, the types and families of a device list
// and the texts for families a sweeper cannot serve. Device lists are serials
// separated by ","; a serial is "dev" and digits, in any letter case.
//
// Every failure is a QZAPIException; reading a device type through the session
// passes the session's own exceptions on. No state.
//
// Threads: any thread that may use the given session.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "foundation/device_type.h"

namespace vorlix {

class ClientSession;

namespace detail {

// The items of a device list as written (split at every ","). Throws "One or more
// device serials in device list '<text>' is ill-formed" for an empty list, an
// empty item or an item that, trimmed, is not a serial.
std::vector<std::string> splitDevices(const std::string& text);

// Throws the text for a change of the device families of a sweeper, which needs
// a new sweeper module.
[[noreturn]] void throwUnsupportedFamiliesChange(const std::set<DeviceFamily>& previous,
                                                 const std::set<DeviceFamily>& current);

}  // namespace detail

// The lower-case serials a path names: of a wildcard path every device among
// the listed nodes, each once in byte order; of any other path its device.
// Throws "Ill-formed path: <path>." when that gives none.
std::vector<std::string> devicesFromPath(const std::string& path, ClientSession& session);
// One type per serial, in order, read from the device's feature nodes.
std::vector<DeviceType> deviceTypesOf(const std::vector<std::string>& serials, ClientSession& session);
// The families of the types, ordered by their flag values.
std::set<DeviceFamily> familiesOf(const std::vector<DeviceType>& types);
// Tamber, Vesk, Lorn, Pralo and HWMOCK.
bool isGeneralSweeperFamily(DeviceFamily family) noexcept;
bool isDorvanSweeperFamily(DeviceFamily family) noexcept;
// The family whose time-constant table (HwTimeConstant) a general sweep plans
// with: the family itself, Vesk for HWMOCK, which has no hardware table of its
// own (Vesk is also the table of a sweep without devices).
DeviceFamily timeConstantFamily(DeviceFamily family) noexcept;
// "{Vesk,Dorvan}".
std::string formatFamilySet(const std::set<DeviceFamily>& families);
// The sweep's refusal of the families, for one family or for a set.
std::string unsupportedFamiliesText(const std::set<DeviceFamily>& families);

}  // namespace vorlix
