#pragma once
// What the system knows about the kind of one instrument: model code, family and installed options.
//
// A `DeviceType` is built from the type name and option texts an instrument reports, or as the
// default type of a family, and then answers family, model and option questions. It is a value
// that owns one polymorphic `detail::DeviceTypeImpl`; copies clone it. Two types of the same model
// with different options compare equal.

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "device/types/device_family.h"
#include "device/types/device_option.h"
#include "utils/clonable.h"

namespace oxmira {
namespace detail {

class DeviceTypeImpl : public utils::Clonable<DeviceTypeImpl> {
 public:
  DeviceTypeImpl() = default;
  DeviceTypeImpl(DeviceTypeCode code, DeviceFamily family) : code(code), family(family), options(family) {}
  DeviceTypeImpl(DeviceTypeCode code, DeviceFamily family, DeviceOptionSet&& options)
      : code(code), family(family), options(std::move(options)) {}
  explicit DeviceTypeImpl(std::tuple<DeviceTypeCode, DeviceFamily, DeviceOptionSet>&& parts)
      : DeviceTypeImpl(std::get<0>(parts), std::get<1>(parts), std::move(std::get<2>(parts))) {}
  DeviceTypeImpl(const DeviceTypeImpl&) = default;

  // A plain DeviceTypeImpl copy, whatever the dynamic class of this object.
  std::unique_ptr<DeviceTypeImpl> doClone() const override { return std::make_unique<DeviceTypeImpl>(*this); }
  ~DeviceTypeImpl() override = default;

  bool hasOption(DeviceOption option) const { return options.contains(option); }

  DeviceTypeCode code = DeviceTypeCode::None;
  DeviceFamily family = DeviceFamily::None;
  DeviceOptionSet options;
};

// Model classes: each fixes its code and family. Built by the family factories (default types) or
// kept for completeness (the named models, which no operation creates; a type made from a model name
// is a GenericDeviceType with the same code, family and options).
template <DeviceTypeCode Code, DeviceFamily Family>
class ModelDeviceType : public DeviceTypeImpl {
 public:
  ModelDeviceType() : DeviceTypeImpl(Code, Family) {}
  explicit ModelDeviceType(DeviceOptionSet&& options) : DeviceTypeImpl(Code, Family, std::move(options)) {}
  ~ModelDeviceType() override = default;
};

class GenericDeviceType : public DeviceTypeImpl {
 public:
  using DeviceTypeImpl::DeviceTypeImpl;
  ~GenericDeviceType() override = default;
};

using UnknownDevice = ModelDeviceType<DeviceTypeCode::Unknown, DeviceFamily::Unknown>;
using Nx4 = ModelDeviceType<DeviceTypeCode::Nx4, DeviceFamily::Nx4>;
using Nx4en = ModelDeviceType<DeviceTypeCode::Nx4en, DeviceFamily::Nx4>;
using Nx4yd = ModelDeviceType<DeviceTypeCode::Nx4yd, DeviceFamily::Nx4>;
using Rmd = ModelDeviceType<DeviceTypeCode::Rmd, DeviceFamily::Rmd>;
using Rmden = ModelDeviceType<DeviceTypeCode::Rmden, DeviceFamily::Rmd>;
using Rmdfeb = ModelDeviceType<DeviceTypeCode::Rmdfeb, DeviceFamily::Rmd>;
using Rmdut = ModelDeviceType<DeviceTypeCode::Rmdut, DeviceFamily::Rmd>;
using Rmdor = ModelDeviceType<DeviceTypeCode::Rmdor, DeviceFamily::Rmd>;
using Pz = ModelDeviceType<DeviceTypeCode::Pz, DeviceFamily::Pz>;
using Pzen = ModelDeviceType<DeviceTypeCode::Pzen, DeviceFamily::Pz>;
using Pzor = ModelDeviceType<DeviceTypeCode::Pzor, DeviceFamily::Pz>;
using Wkfeb = ModelDeviceType<DeviceTypeCode::Wkfeb, DeviceFamily::Wkfeb>;
using Wkfeb4 = ModelDeviceType<DeviceTypeCode::Wkfeb4, DeviceFamily::Wkfeb>;
using Wkfeb8 = ModelDeviceType<DeviceTypeCode::Wkfeb8, DeviceFamily::Wkfeb>;
using Kvt = ModelDeviceType<DeviceTypeCode::Kvt, DeviceFamily::Kvt>;
using Kvtut2 = ModelDeviceType<DeviceTypeCode::Kvtut2, DeviceFamily::Kvt>;
using Kvtut4 = ModelDeviceType<DeviceTypeCode::Kvtut4, DeviceFamily::Kvt>;
using Kvtys2 = ModelDeviceType<DeviceTypeCode::Kvtys2, DeviceFamily::Kvt>;
using Kvtys4 = ModelDeviceType<DeviceTypeCode::Kvtys4, DeviceFamily::Kvt>;
using Kvtys8 = ModelDeviceType<DeviceTypeCode::Kvtys8, DeviceFamily::Kvt>;
using Kvtuw = ModelDeviceType<DeviceTypeCode::Kvtuw, DeviceFamily::Kvt>;
using Kvten = ModelDeviceType<DeviceTypeCode::Kvten, DeviceFamily::Kvt>;
using Zelm = ModelDeviceType<DeviceTypeCode::Zelm, DeviceFamily::Zelm>;
using Kvtgib = ModelDeviceType<DeviceTypeCode::Kvtgib, DeviceFamily::Kvtgib>;
using Kvtnoj2 = ModelDeviceType<DeviceTypeCode::Kvtnoj2, DeviceFamily::Kvtgib>;
using Kvtnoj4 = ModelDeviceType<DeviceTypeCode::Kvtnoj4, DeviceFamily::Kvtgib>;
using Blq = ModelDeviceType<DeviceTypeCode::Blq, DeviceFamily::Blq>;
using Blqen = ModelDeviceType<DeviceTypeCode::Blqen, DeviceFamily::Blq>;
using Hwmock = ModelDeviceType<DeviceTypeCode::Hwmock, DeviceFamily::Hwmock>;
using Mirv = ModelDeviceType<DeviceTypeCode::Mirv, DeviceFamily::Mirv>;
using Dxr = ModelDeviceType<DeviceTypeCode::Dxr, DeviceFamily::Dxr>;
using Dxren = ModelDeviceType<DeviceTypeCode::Dxren, DeviceFamily::Dxr>;

// Makes the default type of one family.
class DeviceFamilyFactory {
 public:
  virtual ~DeviceFamilyFactory() = default;
  virtual std::unique_ptr<DeviceTypeImpl> makeDefault() const = 0;
};

// The factory of a family: NoDeviceTypeFactory for None, the family's own for each single family,
// UnknownDeviceTypeFactory for Unknown and every combination of bits.
std::unique_ptr<DeviceFamilyFactory> makeDeviceFamilyFactory(DeviceFamily family);

}  // namespace detail

class DeviceType {
 public:
  // The empty type: code None, family None, no options.
  DeviceType();
  // The family's default type.
  explicit DeviceType(DeviceFamily family);
  // From the reported type name and option text (split at line feeds).
  DeviceType(std::string_view typeName, std::string_view optionText);
  DeviceType(std::string_view typeName, const std::vector<std::string>& optionTexts);
  explicit DeviceType(std::unique_ptr<detail::DeviceTypeImpl> impl) : impl_(std::move(impl)) {}

  DeviceType(const DeviceType& other);
  DeviceType& operator=(const DeviceType& other);
  // A moved-from type may only be assigned to or destroyed.
  DeviceType(DeviceType&& other) noexcept = default;
  DeviceType& operator=(DeviceType&& other) noexcept;
  ~DeviceType();

  DeviceFamily family() const { return impl_->family; }
  DeviceTypeCode code() const { return impl_->code; }
  const DeviceOptionSet& options() const { return impl_->options; }
  bool hasOption(DeviceOption option) const { return impl_->hasOption(option); }
  // For the empty type: true exactly for the None set; otherwise whether the family shares a bit.
  bool belongsTo(DeviceFamily familySet) const;
  void print(std::ostream& out) const;
  void swap(DeviceType& other) noexcept { impl_.swap(other.impl_); }

 private:
  std::unique_ptr<detail::DeviceTypeImpl> impl_;
};

std::string toString(const DeviceType& type);
std::ostream& operator<<(std::ostream& out, const DeviceType& type);
inline bool operator==(const DeviceType& a, const DeviceType& b) {
  return a.code() == b.code();
}
inline bool operator<(const DeviceType& a, const DeviceType& b) {
  return a.code() < b.code();
}
inline bool hasOption(const DeviceType& type, DeviceOption option) {
  return type.hasOption(option);
}
inline void swap(DeviceType& a, DeviceType& b) noexcept {
  a.swap(b);
}
std::string getOptionsAsString(const DeviceType& type, const std::string& separator);

bool isDefined(const DeviceType& type);
bool isPzor(const DeviceType& type);
bool isRmdut(const DeviceType& type);
bool isKvtut(const DeviceType& type);
bool isKvtys(const DeviceType& type);
bool isKvtuw(const DeviceType& type);
bool isKvtnoj(const DeviceType& type);
bool isKvten(const DeviceType& type);
bool isBlqen(const DeviceType& type);
bool isDxren(const DeviceType& type);
// Rmdor and Pzor always; models that never carry the option never; other models when option Ia is installed.
bool isIa(const DeviceType& type);
// In the Pz family option Kq, elsewhere option Pz.
bool hasPz(const DeviceType& type);

}  // namespace oxmira
