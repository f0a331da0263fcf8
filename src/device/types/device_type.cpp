#include "device/types/device_type.h"

#include <ostream>

namespace oxmira {
namespace detail {
namespace {

template <typename Model, DeviceOption... Options>
class ModelFactory final : public DeviceFamilyFactory {
 public:
  std::unique_ptr<DeviceTypeImpl> makeDefault() const override {
    auto impl = std::make_unique<Model>();
    (impl->options.insert(Options), ...);
    return impl;
  }
};

using NoDeviceTypeFactory = ModelFactory<DeviceTypeImpl>;
using UnknownDeviceTypeFactory = ModelFactory<UnknownDevice>;
using Nx4Factory = ModelFactory<Nx4>;
using RmdFactory = ModelFactory<Rmd>;
using PzFactory = ModelFactory<Pz>;
using WkfebFactory = ModelFactory<Wkfeb>;
using KvtFactory = ModelFactory<Kvt>;
using ZelmFactory = ModelFactory<Zelm>;
using HwmockFactory = ModelFactory<Hwmock, DeviceOption::Zb>;
using KvtgibFactory = ModelFactory<Kvtgib>;
using BlqFactory = ModelFactory<Blq>;
using MirvFactory = ModelFactory<Mirv>;
using DxrFactory = ModelFactory<Dxr>;

}  // namespace

std::unique_ptr<DeviceFamilyFactory> makeDeviceFamilyFactory(DeviceFamily family) {
  switch (family) {
    case DeviceFamily::None:
      return std::make_unique<NoDeviceTypeFactory>();
    case DeviceFamily::Nx4:
      return std::make_unique<Nx4Factory>();
    case DeviceFamily::Rmd:
      return std::make_unique<RmdFactory>();
    case DeviceFamily::Pz:
      return std::make_unique<PzFactory>();
    case DeviceFamily::Wkfeb:
      return std::make_unique<WkfebFactory>();
    case DeviceFamily::Kvt:
      return std::make_unique<KvtFactory>();
    case DeviceFamily::Zelm:
      return std::make_unique<ZelmFactory>();
    case DeviceFamily::Hwmock:
      return std::make_unique<HwmockFactory>();
    case DeviceFamily::Kvtgib:
      return std::make_unique<KvtgibFactory>();
    case DeviceFamily::Blq:
      return std::make_unique<BlqFactory>();
    case DeviceFamily::Mirv:
      return std::make_unique<MirvFactory>();
    case DeviceFamily::Dxr:
      return std::make_unique<DxrFactory>();
    default:
      return std::make_unique<UnknownDeviceTypeFactory>();
  }
}

namespace {
std::unique_ptr<DeviceTypeImpl> makeGeneric(std::string_view typeName,
                                            const std::vector<std::string>& optionTexts) {
  const DeviceTypeCode code = toDeviceTypeCode(typeName);
  const DeviceFamily family = toDeviceFamily(typeName);
  DeviceOptionSet options =
      code == DeviceTypeCode::None ? DeviceOptionSet(family) : toDeviceOptions(optionTexts, family);
  return std::make_unique<GenericDeviceType>(code, family, std::move(options));
}
}  // namespace

}  // namespace detail

DeviceType::DeviceType() : impl_(std::make_unique<detail::DeviceTypeImpl>()) {}

DeviceType::DeviceType(DeviceFamily family) : impl_(detail::makeDeviceFamilyFactory(family)->makeDefault()) {}

DeviceType::DeviceType(std::string_view typeName, std::string_view optionText)
    : DeviceType(typeName, splitDeviceOptions(optionText)) {}

DeviceType::DeviceType(std::string_view typeName, const std::vector<std::string>& optionTexts)
    : impl_(detail::makeGeneric(typeName, optionTexts)) {}

DeviceType::DeviceType(const DeviceType& other) : impl_(other.impl_->doClone()) {}

DeviceType& DeviceType::operator=(const DeviceType& other) {
  if (this != &other) {
    impl_ = other.impl_->doClone();
  }
  return *this;
}

DeviceType& DeviceType::operator=(DeviceType&& other) noexcept {
  if (this != &other) {
    impl_ = std::move(other.impl_);
  }
  return *this;
}

DeviceType::~DeviceType() = default;

bool DeviceType::belongsTo(DeviceFamily familySet) const {
  if (code() == DeviceTypeCode::None) {
    return familySet == DeviceFamily::None;
  }
  return (family() & familySet) != DeviceFamily::None;
}

void DeviceType::print(std::ostream& out) const {
  out << toString(code());
}

std::string toString(const DeviceType& type) {
  return toString(type.code());
}

std::ostream& operator<<(std::ostream& out, const DeviceType& type) {
  type.print(out);
  return out;
}

std::string getOptionsAsString(const DeviceType& type, const std::string& separator) {
  return toString(type.options(), type.family(), separator);
}

namespace {
template <typename... Codes>
bool codeIsOneOf(const DeviceType& type, Codes... codes) {
  return ((type.code() == codes) || ...);
}
}  // namespace

bool isDefined(const DeviceType& type) {
  return type.code() != DeviceTypeCode::None;
}
bool isPzor(const DeviceType& type) {
  return codeIsOneOf(type, DeviceTypeCode::Pzor);
}
bool isRmdut(const DeviceType& type) {
  return codeIsOneOf(type, DeviceTypeCode::Rmdut);
}
bool isKvtut(const DeviceType& type) {
  return codeIsOneOf(type, DeviceTypeCode::Kvtut4, DeviceTypeCode::Kvtut2, DeviceTypeCode::Kvtuw);
}
bool isKvtys(const DeviceType& type) {
  return codeIsOneOf(type, DeviceTypeCode::Kvtys8, DeviceTypeCode::Kvtys4, DeviceTypeCode::Kvtys2);
}
bool isKvtuw(const DeviceType& type) {
  return codeIsOneOf(type, DeviceTypeCode::Kvtuw);
}
bool isKvtnoj(const DeviceType& type) {
  return codeIsOneOf(type, DeviceTypeCode::Kvtnoj4, DeviceTypeCode::Kvtnoj2);
}
bool isKvten(const DeviceType& type) {
  return codeIsOneOf(type, DeviceTypeCode::Kvten);
}
bool isBlqen(const DeviceType& type) {
  return codeIsOneOf(type, DeviceTypeCode::Blqen);
}
bool isDxren(const DeviceType& type) {
  return codeIsOneOf(type, DeviceTypeCode::Dxren);
}

bool isIa(const DeviceType& type) {
  using C = DeviceTypeCode;
  if (codeIsOneOf(type, C::Rmdor, C::Pzor)) {
    return true;
  }
  if (codeIsOneOf(type, C::None, C::Wkfeb, C::Wkfeb4, C::Wkfeb8, C::Kvtut2, C::Kvtut4, C::Kvtys2, C::Kvtys4,
                  C::Kvtys8, C::Kvtuw, C::Zelm, C::Kvtnoj2, C::Kvtnoj4, C::Mirv)) {
    return false;
  }
  return type.hasOption(DeviceOption::Ia);
}

bool hasPz(const DeviceType& type) {
  return type.hasOption(type.family() == DeviceFamily::Pz ? DeviceOption::Kq : DeviceOption::Pz);
}

}  // namespace oxmira
