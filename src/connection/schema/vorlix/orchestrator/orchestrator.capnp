@0x9c2e0a9bb9b48f32;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("vorlix_capnp");

using import "/vorlix/common/result.capnp".Result;

enum DeviceInterface {
  none @0;
  usb @1;
  ip @2;
  pcie @3;
  unknown @4;
}

struct DeviceConnectionSettings {
  interface @0 :DeviceInterface;
  disableKernelAutoLaunch @1 :Bool;
}

struct DeviceIdentifier {
  deviceId @0 :Text;   # "dev" followed by the serial number
}

enum ClientWireProtocol {
  binmsg @0;
  capnp @1;
}

# Where the data server (kernel) of a device listens.
struct KernelDescriptor {
  host @0 :Text;
  port @1 :UInt16;
  protocol @2 :ClientWireProtocol;
  sessionProtocolVersion @3 :UInt16;
}

interface Orchestrator {
  enum ErrorCode {
    ok @0;
    unknown @1;
    kernelNotFound @2;
    illegalDeviceIdentifier @3;
    deviceNotFound @4;
    kernelLaunchFailure @5;
  }

  struct Error {
    code @0 :ErrorCode;
    message @1 :Text;
  }

  getKernelInfo @0 (device :DeviceIdentifier, devConnSettings :DeviceConnectionSettings)
      -> (result :Result(KernelDescriptor, Error));
  getSelfKernelInfo @1 () -> (result :Result(KernelDescriptor, Error));
}
