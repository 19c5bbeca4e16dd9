// The AWG device classes: what the AWG module needs to know about the instrument
// (or synchronised group of instruments) it compiles for and uploads to. One
// device object per instrument generation says which AWG cores take part, on
// which instrument each core lives, which node-path templates its image and
// enable nodes use, whether the cores play in FIFO mode and which sample clock
// the compiler must assume.
//
// makeAwgDevice picks the class from the device's AWG generation; the module
// keeps its current device in an AwgDeviceAccessor, rebuilt whenever the
// module's device, index or sequencer type changes, and asks it to fill the
// module's core list (AwgCoreList) before every compilation, upload and enable.
//
// Threads: everything runs on the AWG module's thread and reads the instrument
// through the module's session; no locks. Node failures are the session's
// exceptions and pass through unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "awg/awg_device_props.h"
#include "foundation/awg_target.h"
#include "foundation/device_type.h"

namespace vorlix {

class ClientSession;

namespace detail {
class AwgDevice;
}

// The cores the module compiles for and uploads to.
struct AwgCoreList {
  // The instruments taking part: one name, or the members of a synchronisation group.
  std::vector<std::string> deviceNames;
  uint64_t coreCount = 0;
  // Per core, in core order: its device object and its core number on that device.
  std::vector<std::shared_ptr<detail::AwgDevice>> devices;
  std::vector<uint64_t> coreIndices;
  // The core enabled last and disabled first.
  uint64_t masterPosition = 0;
  // The "$index$" of the enable node the module watches (set by the module).
  uint64_t enableIndex = 0;
};

// What addCores reads (index, mdsGroup) and writes (the core list).
struct AwgModuleState : AwgCoreList {
  uint64_t index = 0;
  int32_t mdsGroup = 0;
};

namespace detail {

class AwgDevice {
 public:
  AwgDevice(AwgDeviceProps props, std::string name, ClientSession& session);
  virtual ~AwgDevice();

  // Whether the cores play in FIFO mode.
  virtual bool fifoPlay() const = 0;
  // The sample clock (Hz) the compiler must assume for a core; NaN when unknown.
  virtual double sampleClock(uint64_t core) = 0;
  // Fills the core list of `state` with this device's cores; false when no core
  // can be used. `report` turns group problems into QZException.
  virtual bool addCores(AwgModuleState& state, bool report) = 0;

  const AwgDeviceProps& props() const noexcept { return props_; }
  const std::string& name() const noexcept { return name_; }
  ClientSession& session() const noexcept { return *session_; }

 private:
  AwgDeviceProps props_;
  ClientSession* session_;
  std::string name_;
};

// Every generation with exactly one core per module index.
class BasicAwgDevice : public AwgDevice {
 public:
  using AwgDevice::AwgDevice;
  bool fifoPlay() const override { return false; }
  double sampleClock(uint64_t core) override;
  bool addCores(AwgModuleState& state, bool report) override;
  virtual std::shared_ptr<BasicAwgDevice> clone() const = 0;
};

// The five single-core generations differ only in their properties.
template <compiler::AwgDeviceType Type>
class SingleCoreAwg : public BasicAwgDevice {
 public:
  SingleCoreAwg(const std::string& name, ClientSession& session);
  std::shared_ptr<BasicAwgDevice> clone() const override { return std::make_shared<SingleCoreAwg>(*this); }
};

using FiorelAwg = SingleCoreAwg<compiler::AwgDeviceType::VeskLI>;
using TavisoAwg = SingleCoreAwg<compiler::AwgDeviceType::VeskQA>;
using OndrelQaAwg = SingleCoreAwg<compiler::AwgDeviceType::DorvanQA>;
using OndrelSgAwg = SingleCoreAwg<compiler::AwgDeviceType::DorvanSG>;
using OndrelQcSgAwg = SingleCoreAwg<compiler::AwgDeviceType::DorvanQC>;

// Whether the device plays from FIFO: "/<name>/raw/system/awg/fifoplay" when the
// node exists, else false (no read).
bool readFifoPlay(const std::string& name, ClientSession& session);

// Pralo4: 2 combined cores, master 0; Pralo8: 4, master 3. QZException with the
// unsupported-device text for any other code.
uint64_t getNumCombinedCores(DeviceTypeCode code);
uint64_t getMasterIndex(DeviceTypeCode code);

// Makes the device object of an AWG generation; QZException with the
// unsupported-device text for a generation outside 1, 2, 4, 8, 16, 32.
std::unique_ptr<AwgDevice> makeAwgDevice(const std::string& device, DeviceTypeCode code,
                                         compiler::AwgDeviceType type, AwgSequencerType sequencer,
                                         ClientSession& session);

// The module's current device.
class AwgDeviceAccessor {
 public:
  // Drops the current device and makes the one of `device` (none for an empty
  // name or a device without AWG target). Session failures pass through.
  void update(ClientSession& session, const std::string& device, AwgSequencerType sequencer);
  bool hasDevice() const noexcept { return current_ != nullptr; }
  // The current device. Without one: QZAPIException "The device node must be
  // set." (no name), "The sequencertype node must be set." (a DorvanQC without
  // sequencer type), else QZException "Bad access in AwgDeviceAccessor.".
  AwgDevice& get() const;

 private:
  [[noreturn]] void handleNoValue() const;

  ClientSession* session_ = nullptr;
  std::string device_;
  AwgSequencerType sequencerType_ = AwgSequencerType::automatic;
  std::optional<std::pair<DeviceTypeCode, compiler::AwgDeviceType>> types_;
  std::unique_ptr<AwgDevice> current_;
};

}  // namespace detail
}  // namespace vorlix
