#pragma once
// Node data as Python objects.
//
// Everything a Python caller receives as node data passes through here: a single node (a poll event, a get),
// a whole node tree (a poll, a module read) or a list of nodes (a get of several paths). Nodes become the
// objects the Python interface promises: a chunked node a list with one object per chunk, oldest first, any
// other node the object of its newest chunk; a chunk a dictionary ("header" first when the chunk's header
// is valid) of NumPy arrays, or a list of dictionaries for records and vectors.
//
// Arrays are copied out of the node data, except where the data is handed over: a conversion that consumes
// its input (the rvalue overloads below) gives the arrays of a chunk that nobody else holds direct views of
// the chunk's storage (strided inside its records). Such an array's base owns the chunk, so the data outlives
// the node tree and never changes under the user. Chunks that another node or tree still holds are copied.
//
// Every conversion creates Python objects: the caller holds the interpreter lock. Failures raise Python
// errors (pybind11::error_already_set) or the system's exceptions; no partial result is returned.
//
// Usage:
//   CoreNodeTree tree = session.poll(...);          // interpreter lock released around the call
//   return PyData(std::move(tree), flat, debug).release();

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "nodes/common/core_node_visitor.h"
#include "nodes/common/fwd.h"

namespace oxmira {

struct CoreDiscoveryProperty;

class PyData {
 public:
  // --- nodes ---
  // A node without data: an empty list.
  explicit PyData(const VxNodeNone& node);
  // Any node, copied. A signal-grid node gives None.
  PyData(const VxNode& node, bool debug);
  // A node handed over: chunks that only this node holds become zero-copy arrays.
  PyData(std::shared_ptr<VxNode>&& node, bool debug);

  // --- node trees and node lists: `flat` gives a mapping keyed by full path, else nested dictionaries ---
  // A tree still in use: everything copied.
  PyData(const CoreNodeTree& tree, bool flat, bool debug);
  // A tree handed over (left empty): chunks held by it alone become zero-copy arrays.
  PyData(CoreNodeTree&& tree, bool flat, bool debug);
  // A node list still in use (flat: an OrderedDict keyed by node name).
  PyData(const std::vector<std::unique_ptr<VxNode>>& nodes, bool flat, bool debug);
  // A node list handed over (left holding empty pointers).
  PyData(std::vector<std::unique_ptr<VxNode>>&& nodes, bool flat, bool debug);

  // --- single values ---
  // Numbers as one-element arrays (uint64, uint32, float64).
  explicit PyData(uint64_t value);
  explicit PyData(uint32_t value);
  explicit PyData(double value);
  // Text decoded as UTF-8, malformed bytes replaced.
  explicit PyData(const std::string& text);
  explicit PyData(const std::vector<std::string>& texts);
  // Vectors as 1-D arrays, copied.
  explicit PyData(const std::vector<double>& values);
  explicit PyData(const std::vector<uint32_t>& values);
  explicit PyData(const std::vector<uint64_t>& values);
  // Raw vector bytes by element type (VXVectorElementType_enum): an array, or a str for text vectors.
  PyData(const std::vector<uint8_t>& bytes, uint32_t elementType);
  // Dictionaries of one-element arrays.
  explicit PyData(const ChunkHeader& header);
  explicit PyData(const CoreDemodSample& sample);
  explicit PyData(const CoreDioSample& sample);
  explicit PyData(const CoreAuxInSample& sample);
  // Dictionaries of plain Python values.
  explicit PyData(const CoreDiscoveryProperty& property);
  explicit PyData(const ContinuousTime& time);

  PyData(PyData&&) noexcept = default;
  PyData& operator=(PyData&&) noexcept = default;

  // A new reference to the result.
  pybind11::object object() const { return result_; }
  // The result, leaving the holder empty.
  pybind11::object release() && { return std::move(result_); }

 private:
  explicit PyData(pybind11::object result) : result_(std::move(result)) {}
  pybind11::object result_;
};

// Converts one node into one Python object on construction. Polls and getters use it where they place the
// result themselves. A signal-grid node leaves the result None.
class PythonVisitor : private CoreNodeVisitor {
 public:
  PythonVisitor(const VxNode& node, bool debug);
  // With `borrow`, chunks that only this node holds become zero-copy arrays (the caller gives the node up).
  PythonVisitor(const VxNode& node, bool debug, bool borrow);
  PythonVisitor(const PythonVisitor&) = delete;
  PythonVisitor& operator=(const PythonVisitor&) = delete;
  ~PythonVisitor() = default;

  // The converted object; None when the node type has no Python form.
  const pybind11::object& result() const { return result_; }

 private:
  void visit(const VxNodeNone& node) override;
  void visit(const VxData<CoreString>& node) override;
  void visit(const VxData<std::string>& node) override;
  void visit(const VxData<CoreInteger>& node) override;
  void visit(const VxData<uint64_t>& node) override;
  void visit(const VxData<CoreDemodSample>& node) override;
  void visit(const VxData<CoreAuxInSample>& node) override;
  void visit(const VxData<CoreDioSample>& node) override;
  void visit(const VxData<CoreDouble>& node) override;
  void visit(const VxData<CoreComplex>& node) override;
  void visit(const VxData<CorePwaWave>& node) override;
  void visit(const VxData<CoreScopeWave>& node) override;
  void visit(const VxData<CoreTreeChange>& node) override;
  void visit(const VxData<CoreSweeperWave>& node) override;
  void visit(const VxData<CoreSpectrumWave>& node) override;
  void visit(const VxData<CoreAdvisorWave>& node) override;
  void visit(const VxData<CoreAsyncReply>& node) override;
  void visit(const VxData<CoreVectorData>& node) override;
  void visit(const VxData<CoreImpedanceSample>& node) override;
  void visit(const VxData<CoreCounterSample>& node) override;
  void visit(const VxData<CoreTriggerSample>& node) override;
  void visit(const VxData<KvtWaveformVectorData>& node) override;
  void visit(const VxData<KvtResultLoggerVectorData>& node) override;
  void visit(const VxData<KvtScopeVectorData>& node) override;
  void visit(const VxData<KvtDemodulatorVectorData>& node) override;
  void visit(const VxData<KvtPidVectorData>& node) override;
  void visit(const VxData<KvtBoxcarVectorData>& node) override;
  void visit(const VxData<CoreError>& node) override;
  // CoreSignalGrid keeps the interface's empty default: the result stays None.

  template <typename T>
  void convert(const VxData<T>& node);

  pybind11::object result_;
  bool debug_;
  bool borrow_;
};

}  // namespace oxmira
