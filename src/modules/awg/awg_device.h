#pragma once
// The AWG cores behind one AWG module: what the module compiles for and uploads to depends on the core
// generation of the instrument. Most generations have one core per instrument; the WKFEB instruments combine
// two or four cores into channel groups (vantok_awg.h); in multi-device synchronisation mode an operation
// addresses the cores of a whole group of instruments (mds.h).
//
// `AwgDevice` hides these differences: it carries the AWG properties of its generation, the instrument's
// serial and the module's session, and fills the core lists of the module's `AwgParams` for the next compile,
// upload or enable operation. `AwgDeviceAccessor` deduces the generation of a named instrument and makes the
// matching object. Everything here runs on the AWG module's thread, each node access a blocking session call.

#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "device/types/fwd.h"
#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"

namespace oxmira {

class ClientSession;

namespace detail {

class AwgDevice;

// The AWG module's parameter block, shared with the device classes: they read the first fields and fill the
// core lists when the module calls `AwgDevice::updateDevices`.
struct AwgParams {
  std::string device;
  // The AWG index (with channel grouping the group index); a device class may lower it.
  uint64_t index = 0;
  std::string sourceFile;
  std::string sourceString;
  std::string waveforms;
  bool upload = true;
  std::string elfFile;
  bool elfUpload = false;
  int32_t mdsGroup = 0;
  bool compilerStart = false;
  std::ostringstream statusText;
  // Serials of the addressed devices: one, or the group's in group order.
  std::vector<std::string> deviceNames;
  uint64_t coreCount = 0;
  // One entry per addressed core in upload order; a device with several addressed cores is listed several
  // times. `coreIndices` holds each core's index on its device.
  std::vector<std::shared_ptr<AwgDevice>> cores;
  std::vector<uint64_t> coreIndices;
  // Position in `cores` of the leading core: enabled last, disabled first.
  uint64_t masterIndex = 0;
  // The AWG index of the node the module mirrors into "awg/enable".
  uint64_t enableIndex = 0;
};

class AwgDevice {
 public:
  virtual ~AwgDevice() = default;

  bool hasFifoPlay() const { return doHasFifoPlay(); }
  // NaN when the kind has no sample rate to report.
  double sampleRate() const { return doSampleRate(); }
  // Fills the core lists of `params`. A failed group check throws Exception with its message when
  // `throwOnError` is set, otherwise returns false.
  bool updateDevices(AwgParams& params, bool throwOnError) const { return doUpdateDevices(params, throwOnError); }
  bool compatible(const std::string& serial) const { return sameAwgTypeAs(serial); }
  // Whether the instrument `serial` has this object's AWG kind.
  bool sameAwgTypeAs(const std::string& serial) const;

  AwgDeviceType awgDeviceType;
  AwgPathPatterns pathPatterns;
  // Largest ELF image in bytes the instrument's memory takes.
  uint64_t maxElfSize;
  // Handed to the compiler configuration: the wave memory base, the sample packing and the cache flag.
  uint32_t waveformMemoryBase;
  SampleFormat compilerParameter;
  bool compilerFlag;
  // Node template ("$device$") of the instrument's bitstream revision.
  std::string revisionPath;
  ClientSession& session;
  std::string serial;

 protected:
  AwgDevice(const AwgDeviceProps& props, std::string serial, ClientSession& session);
  AwgDevice(const AwgDevice&) = default;

 private:
  virtual bool doHasFifoPlay() const = 0;
  virtual double doSampleRate() const = 0;
  virtual bool doUpdateDevices(AwgParams& params, bool throwOnError) const = 0;
};

// The generations of one core per instrument.
class BasicAwgDevice : public AwgDevice {
 public:
  BasicAwgDevice(const AwgDeviceProps& props, std::string serial, ClientSession& session);

  // deviceNames = [serial], coreCount 1, a copy of this object and `index` appended.
  void updateSingleDevice(AwgParams& params) const;
  virtual std::shared_ptr<AwgDevice> clone() const = 0;

 private:
  bool doHasFifoPlay() const override { return false; }
  double doSampleRate() const override;
  bool doUpdateDevices(AwgParams& params, bool throwOnError) const override;
};

// One class per kind: the constructor reads the instrument's device type for its properties.
template <AwgDeviceType K>
class SingleCoreAwg : public BasicAwgDevice {
 public:
  SingleCoreAwg(const std::string& serial, ClientSession& session);
  std::shared_ptr<AwgDevice> clone() const override { return std::make_shared<SingleCoreAwg>(*this); }
};

// Kind 1 (RMD family) also serves synchronisation groups (mds.cpp).
class PelmoraAwg : public BasicAwgDevice {
 public:
  PelmoraAwg(const std::string& serial, ClientSession& session);
  std::shared_ptr<AwgDevice> clone() const override { return std::make_shared<PelmoraAwg>(*this); }

 private:
  bool doUpdateDevices(AwgParams& params, bool throwOnError) const override;
};

using BrevintAwg = SingleCoreAwg<AwgDeviceType::rmdut>;
using SuldraxQaAwg = SingleCoreAwg<AwgDeviceType::kvtut>;
using SuldraxSgAwg = SingleCoreAwg<AwgDeviceType::kvtys>;
using SuldraxQcSgAwg = SingleCoreAwg<AwgDeviceType::kvtuwSg>;
using SuldraxLi = SingleCoreAwg<AwgDeviceType::kvten>;
using Wendrop = SingleCoreAwg<AwgDeviceType::blqen>;
using Tiskor = SingleCoreAwg<AwgDeviceType::dxren>;

// The instrument's model code and the AWG kind it has for `sequencer`.
std::pair<DeviceTypeCode, AwgDeviceType> makeDeviceTypePair(const std::string& serial, ClientSession& session,
                                                            AwgSequencerType sequencer);
// True for an empty list or when every entry's instrument has the same AWG kind for `sequencer`.
bool areSameAwgDeviceType(const std::vector<std::shared_ptr<AwgDevice>>& devices, ClientSession& session,
                          AwgSequencerType sequencer);

// The AWG device of the module's configured instrument and sequencer type.
class AwgDeviceAccessor {
 public:
  AwgDeviceAccessor();
  ~AwgDeviceAccessor();
  AwgDeviceAccessor(AwgDeviceAccessor&&) noexcept;
  AwgDeviceAccessor& operator=(AwgDeviceAccessor&&) noexcept;

  // Re-targets the accessor; errors of the deduction or of the device's construction propagate and leave it
  // without device.
  void reset(ClientSession& session, const std::string& device, AwgSequencerType sequencer);
  bool hasDevice() const { return awgDevice_ != nullptr; }
  // Never null: without device VXAPIException "The device node must be set." (no name), "The sequencertype
  // node must be set." (a KVTUW without sequencer type) or Exception "Bad access in AwgDeviceAccessor.".
  AwgDevice* get() const;

 private:
  bool deduceDeviceType();
  [[noreturn]] void handleNoValue() const;

  ClientSession* session_ = nullptr;
  std::string device_;
  AwgSequencerType sequencerType_{};
  std::optional<std::pair<DeviceTypeCode, AwgDeviceType>> deducedType_;
  std::unique_ptr<AwgDevice> awgDevice_;
};

}  // namespace detail
}  // namespace oxmira
