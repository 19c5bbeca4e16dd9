/*
 * Creates the device object for an AWG generation and keeps the module's current one. An update
 * looks up the device's type code and generation, stores both, and passes them to the factory;
 * get() then returns the object or throws an error that tells which setting is absent. Single-core
 * devices fill the core list with a copy of themselves, while combined Pralo cores are handled by
 * BrastowAwg.
 */
#include "modules/awg/awg_device.h"

#include <limits>

#include "foundation/node_path.h"
#include "foundation/qz_exception.h"
#include "modules/awg/brastow_awg.h"
#include "session/awg_device_family.h"
#include "session/client_session.h"

namespace vorlix::detail {

AwgDevice::AwgDevice(AwgDeviceProps props, std::string name, ClientSession& session)
    : props_(std::move(props)), session_(&session), name_(std::move(name)) {}

AwgDevice::~AwgDevice() = default;

double BasicAwgDevice::sampleClock(uint64_t /*core*/) { return std::numeric_limits<double>::quiet_NaN(); }

bool BasicAwgDevice::addCores(AwgModuleState& state, bool /*report*/) {
  // Names and count are overwritten, but the device and index lists are appended to, so they agree
  // only if the caller passes those two lists empty.
  state.deviceNames = {name()};
  state.coreCount = 1;
  // The list gets its own copy, which stays valid after this device is replaced; both copies point
  // to the same session.
  state.devices.push_back(clone());
  state.coreIndices.push_back(state.index);
  return true;
}

template <compiler::AwgDeviceType Type>
SingleCoreAwg<Type>::SingleCoreAwg(const std::string& name, ClientSession& session)
    // Options matter to Pralo only, so these generations need no read.
    : BasicAwgDevice(awgDevicePropsFor(Type, DeviceOptions{}), name, session) {}

// The constructor is defined in this source file, so each generation used elsewhere needs its
// instantiation here.
template class SingleCoreAwg<compiler::AwgDeviceType::VeskLI>;
template class SingleCoreAwg<compiler::AwgDeviceType::VeskQA>;
template class SingleCoreAwg<compiler::AwgDeviceType::DorvanQA>;
template class SingleCoreAwg<compiler::AwgDeviceType::DorvanSG>;
template class SingleCoreAwg<compiler::AwgDeviceType::DorvanQC>;

bool readFifoPlay(const std::string& name, ClientSession& session) {
  const NodePath path("/" + name + "/raw/system/awg/fifoplay");
  // Listing first means an instrument without this node yields false instead of a read of an
  // absent path.
  if (session.listNodes(NodePaths(path.str()), 0).empty()) return false;
  return session.getInt(path) != 0;
}

namespace {

[[noreturn]] void throwUnsupported(DeviceTypeCode code) {
  VORLIX_THROW(QZException(unsupportedDeviceMessage(code, AwgSequencerType::automatic)));
}

}  // namespace

uint64_t getNumCombinedCores(DeviceTypeCode code) {
  switch (code) {
    case DeviceTypeCode::Pralo4: return 2;
    case DeviceTypeCode::Pralo8: return 4;
    default: throwUnsupported(code);
  }
}

uint64_t getMasterIndex(DeviceTypeCode code) {
  switch (code) {
    case DeviceTypeCode::Pralo4: return 0;
    case DeviceTypeCode::Pralo8: return 3;
    default: throwUnsupported(code);
  }
}

std::unique_ptr<AwgDevice> makeAwgDevice(const std::string& device, DeviceTypeCode code,
                                         compiler::AwgDeviceType type, AwgSequencerType sequencer,
                                         ClientSession& session) {
  using T = compiler::AwgDeviceType;
  // There is no default case: a value cast from outside the enumerators, such as 3, falls through
  // to the throw below.
  switch (type) {
    case T::VeskLI: return std::make_unique<FiorelAwg>(device, session);
    case T::Pralo: return std::make_unique<BrastowAwg>(code, device, session);
    case T::VeskQA: return std::make_unique<TavisoAwg>(device, session);
    case T::DorvanQA: return std::make_unique<OndrelQaAwg>(device, session);
    case T::DorvanSG: return std::make_unique<OndrelSgAwg>(device, session);
    case T::DorvanQC: return std::make_unique<OndrelQcSgAwg>(device, session);
  }
  VORLIX_THROW(QZException(unsupportedDeviceMessage(code, sequencer)));
}

void AwgDeviceAccessor::update(ClientSession& session, const std::string& device, AwgSequencerType sequencer) {
  session_ = &session;
  device_ = device;
  sequencerType_ = sequencer;
  // Dropped before the lookup, so a lookup that throws leaves no device of the previous name
  // behind.
  current_.reset();
  // types_ keeps its earlier value on this path; handleNoValue tests the name before it looks at
  // types_.
  if (device.empty()) return;
  const auto [code, type] = awgDeviceFamilyFromType(device, session, sequencer);
  // Stored even when type is 0, because handleNoValue needs the code to choose its message.
  types_ = std::make_pair(static_cast<DeviceTypeCode>(code), static_cast<compiler::AwgDeviceType>(type));
  if (type != 0) current_ = makeAwgDevice(device, types_->first, types_->second, sequencer, session);
}

AwgDevice& AwgDeviceAccessor::get() const {
  // handleNoValue does not return, so the dereference below is reached only with a device.
  if (!current_) handleNoValue();
  return *current_;
}

void AwgDeviceAccessor::handleNoValue() const {
  if (device_.empty()) VORLIX_THROW(QZAPIException("The device node must be set."));
  if (!types_ || types_->first != DeviceTypeCode::DorvanQC) {
    VORLIX_THROW(QZException("Bad access in AwgDeviceAccessor."));
  }
  VORLIX_THROW(QZAPIException("The sequencertype node must be set."));
}

}  // namespace vorlix::detail
