#include "vxAWG/vxAWGCompilerLib/awg_compiler_config.h"

#include "errors/exception.h"

namespace oxmira {

DeviceConstants getDeviceConstants(AwgDeviceType type) {
  switch (type) {
    case AwgDeviceType::rmden:
    case AwgDeviceType::rmdut:
      return {type, 1.8e9, 0};
    case AwgDeviceType::wkfeb:
      return {type, 2.4e9, 10};
    case AwgDeviceType::kvtut:
      return {type, 2.0e9, 10};
    case AwgDeviceType::kvtys:
    case AwgDeviceType::kvtuwSg:
    case AwgDeviceType::kvten:
    case AwgDeviceType::dxren:
      return {type, 2.0e9, 12};
    case AwgDeviceType::blqen:
      return {type, 12.0e9, 12};
    case AwgDeviceType::none:
      break;
  }
  OXMIRA_THROW(VXAWGCompilerException("Instantiated compiler for unsupported device type"));
}

}  // namespace oxmira
