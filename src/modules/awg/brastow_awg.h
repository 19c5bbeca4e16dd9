// BrastowAwg: the AWG device of a Pralo4 or Pralo8, whose cores are combined by
// the instrument's channel grouping (1, 2 or 4 cores per program) or, with
// grouping -1, spread over the members of a synchronisation group.
//
// Threads: the AWG module's thread (see awg_device.h).
#pragma once

#include "modules/awg/awg_device.h"

namespace vorlix::detail {

class BrastowAwg : public AwgDevice {
 public:
  // QZException with the unsupported-device text for a code other than Pralo4
  // or Pralo8. Reads the device's type and its FIFO play flag.
  BrastowAwg(DeviceTypeCode code, const std::string& name, ClientSession& session);

  bool fifoPlay() const override { return fifoPlay_; }
  // "/<name>/system/clocks/sampleclock/freq"; the same for every core.
  double sampleClock(uint64_t core) override;
  // By channel grouping, or by synchronisation group for grouping -1.
  bool addCores(AwgModuleState& state, bool report) override;

 private:
  // Whether the group of state.mdsGroup lists two or more compatible,
  // synchronised instruments; fills state.deviceNames in every case.
  bool checkSyncGroup(AwgModuleState& state, bool report);
  // Every core of every group member, numbered from 0 on each instrument.
  void addGroupCores(AwgModuleState& state);

  bool fifoPlay_ = false;
};

}  // namespace vorlix::detail
