#pragma once
// Turns one piece of polled data into a node, or appends it to the node a tree already holds for its path.
//
// A raw event becomes the node that `CoreNodeFactory` picks for its value type and is decoded by it; a vector
// of decoded values becomes a `VxData` of its element type, the values moved (never copied) into the last
// chunk, whose time record then takes the path's `ContinuousTime` from the missing-sample handling. A new
// node gets one chunk, the path's name and time base and the poll's flags; PID stream and boxcar sample
// paths are marked equisampled. A converter lives for one poll step.

#include <memory>

#include "api/common/vx_event.h"
#include "nodes/common/chunk_header.h"
#include "nodes/common/node_data.h"
#include "nodes/common/vx_node.h"
#include "session/fwd.h"

namespace oxmira::detail {

class ConverterToVxNode {
 public:
  // `time` must outlive the converter.
  ConverterToVxNode(ClientSession& session, PollFlags flags, VXAPIVersion_enum apiLevel, const ContinuousTime& time)
      : session_(session), flags_(flags), apiLevel_(apiLevel), time_(time) {}

  // A new node holding the data; vectors are moved out of the data.
  std::unique_ptr<VxNode> convert(NodeData& data);
  // Appends the data to `node`, which must hold the data's element type (else VXAPIException); name, time
  // base and flags stay.
  void transfer(NodeData& data, VxNode& node);

 private:
  ClientSession& session_;
  PollFlags flags_;
  VXAPIVersion_enum apiLevel_;
  const ContinuousTime& time_;
};

}  // namespace oxmira::detail
