#include "modules/common/signal_grid.h"

#include <algorithm>
#include <map>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/replace.hpp>

#include "errors/exception.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/results/core_signal_grid.h"
#include "utils/path/path_expressions.h"
#include "utils/regex.h"

namespace oxmira::detail {

namespace {

const boost::regex deviceIdRe("^/dev[0-9]+/", boost::regex::perl | boost::regex::icase);

bool isSignalNode(const std::string& path, const VxNode& node) {
  return node.isChunked() && boost::regex_search(path, deviceIdRe);
}

std::shared_ptr<const VxData<CoreDouble>> getConcreteSourceNode(const std::shared_ptr<VxNode>& node) {
  auto source = std::dynamic_pointer_cast<const VxData<CoreDouble>>(node);
  if (!source) {
    throwWithLocation(Exception("Unexpected type in CoreNodeTree from DAQ module."));
  }
  return source;
}

std::string makeNodeName(const std::string& path, const std::string& name) {
  return "/" + boost::algorithm::to_lower_copy(extractDeviceName(normalizeCopyPath(path))) + "/" + name;
}

std::string gridSignalName(const std::string& path) {
  std::string name = boost::regex_replace(path, deviceIdRe, "", boost::format_first_only);
  std::replace(name.begin(), name.end(), '/', '_');
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

// Each signal entry of the tree in path order with its node as doubles.
template <typename F>
void forEachSignal(const CoreNodeTree& tree, F&& f) {
  for (const auto& [path, node] : tree) {
    if (node && isSignalNode(path, *node)) {
      f(path, *getConcreteSourceNode(node));
    }
  }
}

}  // namespace

CoreNodeTree convertDaqModuleCoreNodeTreeToCoreSignalGrid(const CoreNodeTree& tree) {
  using GridNode = VxData<CoreSignalGrid>;
  std::map<std::string, std::pair<std::shared_ptr<GridNode>, GridNode::ChunkPtr>> grids;
  forEachSignal(tree, [&](const std::string& path, const VxData<CoreDouble>& source) {
    auto& [node, chunk] = grids[makeNodeName(path, "streamingdata")];
    if (!node) {
      node = std::make_shared<GridNode>(false);
      chunk = std::make_shared<GridNode::Chunk>();
      chunk->data.emplace_back();
    }
    CoreSignalGrid& grid = chunk->data.back();
    if (grid.index.empty()) {
      uint64_t latest = 0;
      for (const auto& sourceChunk : source) {
        for (const auto& sample : sourceChunk->data) {
          grid.index.push_back(sample.timestamp);
        }
        if (!grid.index.empty()) {
          latest = std::max(latest, grid.index.back());
        }
      }
      grid.timestamp = latest;
    }
    auto& values = grid.signals[gridSignalName(path)];
    for (const auto& sourceChunk : source) {
      for (const auto& sample : sourceChunk->data) {
        values.push_back(sample.value);
      }
    }
  });
  CoreNodeTree result;
  for (auto& [key, entry] : grids) {
    entry.first->pushBackChunk(entry.second);
    result.insert(key, entry.first);
  }
  return result;
}

CoreNodeTree flattenDaqModuleCoreNodeTree(const CoreNodeTree& tree) {
  CoreNodeTree result;
  forEachSignal(tree, [&](const std::string& path, const VxData<CoreDouble>& source) {
    auto values = std::make_shared<VxData<CoreDouble>>(false);
    auto valueChunk = std::make_shared<VxData<CoreDouble>::Chunk>();
    values->pushBackChunk(valueChunk);
    result.insert(path, values);
    const std::string tsName = makeNodeName(path, "timestamp");
    std::shared_ptr<VxData<uint64_t>::Chunk> timeChunk;
    if (!result.contains(tsName)) {
      auto times = std::make_shared<VxData<uint64_t>>(false);
      timeChunk = std::make_shared<VxData<uint64_t>::Chunk>();
      times->pushBackChunk(timeChunk);
      result.insert(tsName, times);
    }
    for (const auto& sourceChunk : source) {
      for (const auto& sample : sourceChunk->data) {
        valueChunk->data.push_back(sample);
        if (timeChunk) {
          timeChunk->data.push_back(sample.timestamp);
        }
      }
    }
  });
  return result;
}

}  // namespace oxmira::detail
