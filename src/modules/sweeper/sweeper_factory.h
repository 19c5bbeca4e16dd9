// The makers of the sweeper implementations behind the sweeper facade: the null
// sweeper until a device is named, then the general or the Dorvan sweeper as the
// devices' families ask. Each returns the module owned by a std::shared_ptr,
// constructed but not started.
//
// Threads: the API thread that names the device.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace vorlix {

class ClientSession;
class CoreModule;

namespace threading {
class ExceptionCarrier;
}

std::shared_ptr<CoreModule> makeNullSweeper(const std::string& name, threading::ExceptionCarrier& carrier);

namespace detail {

std::shared_ptr<CoreModule> makeGeneralSweeper(const std::string& name, threading::ExceptionCarrier& carrier,
                                               ClientSession& session, const std::string& directory,
                                               const std::string& saveContext);
std::shared_ptr<CoreModule> makeDorvanSweeper(const std::string& name, threading::ExceptionCarrier& carrier,
                                              ClientSession& session, const std::string& directory,
                                              const std::string& saveContext);

// The implementation for the devices: the general sweeper when every family is
// one it serves (also for no device), the Dorvan sweeper when every family is
// Dorvan. Throws QZAPIException with the families' text otherwise, and what
// reading a device type throws.
std::shared_ptr<CoreModule> makeSweeperModule(const std::vector<std::string>& serials, const std::string& name,
                                              threading::ExceptionCarrier& carrier, ClientSession& session,
                                              const std::string& directory, const std::string& saveContext);

}  // namespace detail
}  // namespace vorlix
