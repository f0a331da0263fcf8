// The node-level conversion, the visitor that dispatches on a node's data type, and the conversions of
// node trees and node lists into flat or nested dictionaries.

#include <iterator>

#include "api/common/mat_tree.h"
#include "api/python/data/py_data_impl.h"
#include "nodes/common/chunk_header.h"
#include "nodes/common/container/core_pwa_wave.h"
#include "nodes/common/core_node_tree.h"
#include "nodes/common/core_records.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/core_scope_wave.h"
#include "nodes/common/core_trigger_sample.h"
#include "nodes/common/instances/core_advisor_wave.h"
#include "nodes/common/instances/core_spectrum_wave.h"
#include "nodes/common/instances/core_sweeper_wave.h"
#include "nodes/common/container/buffer_pool.h"
#include "nodes/common/instances/core_vector_data.h"
#include "nodes/common/results/kvt_vector_data.h"
#include "nodes/common/vx_node_none.h"

namespace oxmira {
namespace pydata {

namespace {

// Drops the owner's hold on a chunk. Storage of a chunk nobody else holds goes back to the buffer store of
// its element type, where the next poll takes it instead of fresh memory from the system.
template <typename T>
void releaseChunkOwner(void* p) noexcept {
  auto* held = static_cast<std::shared_ptr<VxDataChunk<T>>*>(p);
  if constexpr (kPooledElement<T>) {
    if (held->use_count() == 1) {
      BufferPool<T>::instance().give(std::move((*held)->data));
    }
  }
  delete held;
}

// Keeps a chunk alive for the arrays that view its storage.
template <typename T>
py::object chunkOwner(const std::shared_ptr<VxDataChunk<T>>& chunk) {
  auto* held = new std::shared_ptr<VxDataChunk<T>>(chunk);
  try {
    return py::capsule(held, &releaseChunkOwner<T>);
  } catch (...) {
    delete held;
    throw;
  }
}

}  // namespace

template <typename T>
py::object convertNode(const VxData<T>& node, bool debug, bool borrow) {
  if (node.empty()) {
    return py::list();
  }
  auto one = [&](const typename VxData<T>::ChunkPtr& chunk) -> py::object {
    if (!chunk) {
      static const VxDataChunk<T> kNoChunk;
      return convertChunk(ChunkRef<T>{kNoChunk, py::none()}, node.hasTimestamp(), debug);
    }
    // Only a chunk that nobody but this node holds may be viewed: the node is given up after the call.
    py::object owner = borrow && chunk.use_count() == 1 ? chunkOwner(chunk) : py::none();
    return convertChunk(ChunkRef<T>{*chunk, std::move(owner)}, node.hasTimestamp(), debug);
  };
  if (!node.isChunked()) {
    py::object newest = one(node.back());
    // The end of a stream of frames (a dictionary each) is a chunk of its own, the last frame split off the chunk
    // it came in (markStreamEnd) so that it alone shows the end: the frames of both are the node's newest data.
    const auto header = node.lastChunkHeader();
    if (node.size() > 1 && py::isinstance<py::list>(newest) && header && isValid(*header) && isFinished(*header)) {
      py::list frames = one(*std::prev(node.end(), 2));
      for (const py::handle frame : newest) frames.append(frame);
      return frames;
    }
    return newest;
  }
  py::list list(node.size());
  size_t i = 0;
  for (const auto& chunk : node) {
    list[i++] = one(chunk);
  }
  return list;
}

namespace {

// The tree conversions: where each node's object goes.
template <typename Ptr>
py::object nestedTree(const MatTree<Ptr>& tree, bool debug, bool borrow);

bool ownedAlone(const std::shared_ptr<VxNode>& node) { return node.use_count() == 1; }
bool ownedAlone(const std::unique_ptr<VxNode>&) { return true; }

py::object nodeObject(const VxNode& node, bool debug, bool borrow) {
  return PythonVisitor(node, debug, borrow).result();
}

template <typename Ptr>
py::object nestedTree(const MatTree<Ptr>& tree, bool debug, bool borrow) {
  const auto fields = tree.children();
  if (fields.empty()) {
    const Ptr& node = tree.storedValue();
    if (!node || node->empty()) {
      return py::dict();
    }
    return nodeObject(*node, debug, borrow && ownedAlone(node));
  }
  py::dict d;
  for (const auto& [name, count] : fields) {
    py::str key = decodeStrict(name);
    d[key] = nestedTree(tree.at(name, 0), debug, borrow);
  }
  return d;
}

// Folds (path, node) pairs into a tree of path segments; a path reached again replaces the earlier node.
template <typename Ptr>
void foldPath(MatTree<Ptr>& root, const std::string& path, Ptr node) {
  root(pathToBranch<Ptr>(path, false, false)).setValue(std::move(node));
}

py::object flatTree(const CoreNodeTree& tree, bool debug, bool borrow) {
  py::dict d;
  for (const auto& [path, node] : tree) {
    py::str key = decodeStrict(path);
    d[key] = node ? nodeObject(*node, debug, borrow && node.use_count() == 1) : py::none();
  }
  return d;
}

py::object flatList(const std::vector<std::unique_ptr<VxNode>>& nodes, bool debug, bool borrow) {
  py::list pairs;
  for (const auto& node : nodes) {
    if (!node) {
      continue;
    }
    py::str name = decodeStrict(node->name());
    pairs.append(py::make_tuple(name, nodeObject(*node, debug, borrow)));
  }
  return py::module_::import("collections").attr("OrderedDict")(pairs);
}

}  // namespace
}  // namespace pydata

PyData::PyData(const VxNodeNone&) : result_(pybind11::list()) {}

PyData::PyData(const VxNode& node, bool debug) : result_(PythonVisitor(node, debug).result()) {}

PyData::PyData(std::shared_ptr<VxNode>&& node, bool debug) {
  std::shared_ptr<VxNode> held = std::move(node);
  result_ = held ? PythonVisitor(*held, debug, held.use_count() == 1).result() : pybind11::none();
}

PyData::PyData(const CoreNodeTree& tree, bool flat, bool debug) {
  if (flat) {
    result_ = pydata::flatTree(tree, debug, false);
    return;
  }
  MatTree<std::shared_ptr<VxNode>> root;
  for (const auto& [path, node] : tree) {
    pydata::foldPath(root, path, node);
  }
  result_ = pydata::nestedTree(root, debug, false);
}

PyData::PyData(CoreNodeTree&& tree, bool flat, bool debug) {
  CoreNodeTree held;
  held.swap(tree);
  if (flat) {
    result_ = pydata::flatTree(held, debug, true);
    return;
  }
  // The nodes move into the folded tree, so that it alone holds them.
  MatTree<std::shared_ptr<VxNode>> root;
  for (auto& [path, node] : held) {
    pydata::foldPath(root, path, std::move(node));
  }
  held.clear();
  result_ = pydata::nestedTree(root, debug, true);
}

PyData::PyData(const std::vector<std::unique_ptr<VxNode>>& nodes, bool flat, bool debug) {
  if (flat) {
    result_ = pydata::flatList(nodes, debug, false);
    return;
  }
  MatTree<std::shared_ptr<VxNode>> root;
  for (const auto& node : nodes) {
    if (node) {
      // A view of the caller's node that owns nothing: the caller keeps the node.
      pydata::foldPath(root, node->name(), std::shared_ptr<VxNode>(std::shared_ptr<VxNode>(), node.get()));
    }
  }
  result_ = pydata::nestedTree(root, debug, false);
}

PyData::PyData(std::vector<std::unique_ptr<VxNode>>&& nodes, bool flat, bool debug) {
  std::vector<std::unique_ptr<VxNode>> held = std::move(nodes);
  if (flat) {
    result_ = pydata::flatList(held, debug, true);
    return;
  }
  MatTree<std::unique_ptr<VxNode>> root;
  for (auto& node : held) {
    if (node) {
      const std::string name = node->name();
      pydata::foldPath(root, name, std::move(node));
    }
  }
  result_ = pydata::nestedTree(root, debug, true);
}

PythonVisitor::PythonVisitor(const VxNode& node, bool debug) : PythonVisitor(node, debug, false) {}

PythonVisitor::PythonVisitor(const VxNode& node, bool debug, bool borrow)
    : result_(pybind11::none()), debug_(debug), borrow_(borrow) {
  node.accept(*this);
}

template <typename T>
void PythonVisitor::convert(const VxData<T>& node) {
  result_ = pydata::convertNode(node, debug_, borrow_);
}

void PythonVisitor::visit(const VxNodeNone& node) { result_ = PyData(node).object(); }
void PythonVisitor::visit(const VxData<CoreString>& node) { convert(node); }
void PythonVisitor::visit(const VxData<std::string>& node) { convert(node); }
void PythonVisitor::visit(const VxData<CoreInteger>& node) { convert(node); }
void PythonVisitor::visit(const VxData<uint64_t>& node) { convert(node); }
void PythonVisitor::visit(const VxData<CoreDemodSample>& node) { convert(node); }
void PythonVisitor::visit(const VxData<CoreAuxInSample>& node) { convert(node); }
void PythonVisitor::visit(const VxData<CoreDioSample>& node) { convert(node); }
void PythonVisitor::visit(const VxData<CoreDouble>& node) { convert(node); }
void PythonVisitor::visit(const VxData<CoreComplex>& node) { convert(node); }
void PythonVisitor::visit(const VxData<CorePwaWave>& node) { convert(node); }
void PythonVisitor::visit(const VxData<CoreScopeWave>& node) { convert(node); }
void PythonVisitor::visit(const VxData<CoreTreeChange>& node) { convert(node); }
void PythonVisitor::visit(const VxData<CoreSweeperWave>& node) { convert(node); }
void PythonVisitor::visit(const VxData<CoreSpectrumWave>& node) { convert(node); }
void PythonVisitor::visit(const VxData<CoreAdvisorWave>& node) { convert(node); }
void PythonVisitor::visit(const VxData<CoreAsyncReply>& node) { convert(node); }
void PythonVisitor::visit(const VxData<CoreVectorData>& node) { convert(node); }
void PythonVisitor::visit(const VxData<CoreImpedanceSample>& node) { convert(node); }
void PythonVisitor::visit(const VxData<CoreCounterSample>& node) { convert(node); }
void PythonVisitor::visit(const VxData<CoreTriggerSample>& node) { convert(node); }
void PythonVisitor::visit(const VxData<KvtWaveformVectorData>& node) { convert(node); }
void PythonVisitor::visit(const VxData<KvtResultLoggerVectorData>& node) { convert(node); }
void PythonVisitor::visit(const VxData<KvtScopeVectorData>& node) { convert(node); }
void PythonVisitor::visit(const VxData<KvtDemodulatorVectorData>& node) { convert(node); }
void PythonVisitor::visit(const VxData<KvtPidVectorData>& node) { convert(node); }
void PythonVisitor::visit(const VxData<KvtBoxcarVectorData>& node) { convert(node); }
void PythonVisitor::visit(const VxData<CoreError>& node) { convert(node); }

}  // namespace oxmira
