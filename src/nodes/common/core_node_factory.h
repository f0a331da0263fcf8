#pragma once
// Creates the node for a value type code of an event record: the client session calls it for every path of
// polled or read events, modules when they add nodes of a known value type. The node comes with one empty
// chunk; the caller then sets equisampling, time base and poll flags.

#include <memory>

#include "api/common/vx_event.h"
#include "nodes/common/fwd.h"

namespace oxmira {

class CoreNodeFactory {
 public:
  // Throws Exception for code 0 ("Invalid node type (0).") and for codes without a node ("Unknown node type
  // (N). Consider to upgrade the Kestro API.").
  static std::unique_ptr<VxNode> makeNode(VXValueType_enum valueType, VXAPIVersion_enum apiLevel);
};

}  // namespace oxmira
