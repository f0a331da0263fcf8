@0xafbd21abdeea6908;
# The orchestrator of a data server: hands out the descriptors of its kernels.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("oxmira_capnp");

using import "../common/result.capnp".Result;

# The physical interface through which a device is to be reached.
enum DeviceInterface @0xb2cb5725fb3efecc {
  none @0;
  usb @1;
  eth1g @2;
  pcie @3;
  unknown @4;
}

struct DeviceConnectionSettings @0x9e93174950a60922 {
  interface @0 :DeviceInterface;
  disableKernelAutoLaunch @1 :Bool;
  # Stored XOR 6: an unwritten level reads as 6.
  apiLevel @2 :UInt8 = 6;
}

struct DeviceIdentifier @0xad910ed0a4f023e7 {
  # The device's serial text.
  deviceId @0 :Text;
}

# How a client talks to a kernel; numbered like the system's own ClientWireProtocol.
enum ClientWireProtocol @0xe1f874dc54525678 {
  binmsg @0;
  capnp @1;
}

struct KernelDescriptor @0xb16d65575faa88ac {
  host @0 :Text;
  port @1 :UInt16;
  protocol @2 :ClientWireProtocol;
  # The kernel's 16-byte unique identifier.
  uid @4 :Data;
  isRemote @5 :Bool;
  # The kernel's product version text.
  version @6 :Text;
  deprecatedSessionProtocolVersion @3 :UInt16;
}

interface Orchestrator @0xc4f8eb57ff6a6601 {
  const capabilityVersion @0xec935c8e365f8155 :Text = "1.8.0";

  enum ErrorCode @0xfbae13420614145a {
    ok @0;
    unknown @1;
    kernelNotFound @2;
    illegalDeviceIdentifier @3;
    deviceNotVisible @4;
    kernelLaunchFailure @5;
    firmwareUpdateRequired @6;
    interfaceMismatch @7;
    differentInterfaceInUse @8;
    deviceInUse @9;
    unsupportedApiLevel @10;
    badRequest @11;
  }

  struct Error @0x8e3d8f0587488365 {
    code @0 :ErrorCode;
    message @1 :Text;
  }

  getCapabilityVersion @3 () -> (version :Text);
  getKernelInfo @0 (device :DeviceIdentifier, devConnSettings :DeviceConnectionSettings)
      -> (result :Result(KernelDescriptor, Orchestrator.Error));
  getSelfKernelInfo @1 () -> (result :Result(KernelDescriptor, Orchestrator.Error));
  getTovKernelInfo @2 () -> (result :Result(KernelDescriptor, Orchestrator.Error));
}
