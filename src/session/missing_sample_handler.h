#pragma once
// Gap detection and filling of polled data, per path, from poll to poll.
//
// Streamed values of an equisampled signal arrive a fixed number of clock ticks apart; when samples are
// lost, the timestamps jump. `MissingSampleHandler` follows every polled path: for each piece of polled data
// it detects gaps (through the path's `SampleLossDetector`), fills them with NaN placeholders when asked,
// flags the loss in the path's `ContinuousTime` record, throws when asked, and hands the record to the
// conversion, which stamps it on the node's last chunk. The caller's wishes are the poll flags 1 (fill), 4
// (throw on sample loss) and 8 (detect). The session's command processor owns one handler, clears it before
// every PollAndAppend and erases paths whose poll buffers are released.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "nodes/common/chunk_header.h"
#include "nodes/common/node_data.h"
#include "nodes/common/sample_loss_detector.h"
#include "nodes/common/vx_node.h"

namespace oxmira::detail {

class MissingSampleHandler {
 public:
  class Impl;

  MissingSampleHandler();
  ~MissingSampleHandler();
  MissingSampleHandler(MissingSampleHandler&&) noexcept;
  MissingSampleHandler& operator=(MissingSampleHandler&&) noexcept;

  // Detects and, when asked, fills the gaps of the data in place; returns the path's record, valid until the
  // path is erased or the handler cleared. With the throw bit and data loss set, throws
  // ApiSampleLossException "Sample loss in '<path>' detected.".
  ContinuousTime& process(NodeData& data, PollFlags flags);
  void erase(const std::vector<std::string>& paths);
  void clear();
  size_t size() const noexcept { return paths_.size(); }

 private:
  std::unordered_map<std::string, std::unique_ptr<Impl>> paths_;
};

// The values with a placeholder (NaN values, the missing timestamp) before each value for every missing
// timestamp smaller than its own, in order; only the first `count` values are kept, and missing timestamps
// after them are dropped. For CoreDemodSample and CoreDouble.
template <typename T>
void doEquisampledDataVector(std::vector<T>& values, const std::vector<uint64_t>& timestamps,
                             const std::vector<uint64_t>& missing, size_t count);

}  // namespace oxmira::detail
