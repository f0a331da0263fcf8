// The stored device rule document, compiled into the library.

#include "nodes/common/node_props_source.h"

namespace oxmira {

namespace {
constexpr char kDeviceNodeProps[] =
#include "nodes/common/device_node_props.xml.inc"
    ;
}  // namespace

NodePropsDataSpan deviceNodePropsDocument() {
  return {kDeviceNodeProps, sizeof(kDeviceNodeProps) - 1};
}

}  // namespace oxmira
