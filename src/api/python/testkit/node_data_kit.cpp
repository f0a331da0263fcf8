// Node data for the tests of the node data conversions: nodes of every element type with values that follow
// one formula per field (element i of chunk c has k = 100 c + i), trees and lists of them, and the single
// values of the conversions.
#include <complex>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <pybind11/stl.h>

#include "api/python/data/py_data.h"
#include "api/python/testkit/testkit.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_records.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/core_trigger_sample.h"
#include "nodes/common/results/core_signal_grid.h"
#include "discovery/device_discovery.h"
#include "nodes/common/core_node_tree.h"
#include "nodes/common/vx_node_none.h"

namespace oxmira::testkit {
namespace {

namespace py = pybind11;

// How to build one test node.
struct NodeRecipe {
  // A key of kitBuilders(), or "none" for a node without elements.
  std::string kind;
  // Elements per chunk. Up to 100 keeps k unique within a node; beyond that chunks overlap, as
  // element 100 of chunk 0 and element 0 of chunk 1 both have k = 100.
  size_t count = 3;
  size_t chunks = 1;
  // Only the flag handed to the node; it is independent of how many chunks are built.
  bool chunked = false;
  // Goes to the node's constructor; the elements get their timestamps from the formula whatever it
  // says.
  bool hasTimestamp = true;
  std::string name = "/dev1/node";
  // When unset, the chunks are built without any header, which differs from a header with default
  // values.
  std::optional<ChunkHeader> header;
  std::vector<std::string> texts;  // string values in place of the formula's
  bool dataLoss = false;
  bool invalidTimestamp = false;
};

// Element k of a node: every field follows a formula of k that the Python tests repeat.
template <typename T>
T makeKitElement(size_t k, const NodeRecipe& recipe);

// Ticks rise by one within a chunk and jump between chunks: with 3 elements per chunk, chunk 0
// ends at 1002 and chunk 1 starts at 1100.
TickType kitTimestamp(size_t k) { return 1000 + k; }
std::string kitText(size_t k, const NodeRecipe& recipe, const char* prefix) {
  // The remainder gives back the position i within the chunk, so every chunk repeats the same
  // given texts. With texts {"a"} and prefix "s", k = 100 gives "a", while k = 101 has i = 1, past
  // the end of the texts, and gives "s101".
  const size_t i = k % 100;
  return i < recipe.texts.size() ? recipe.texts[i] : fmt::format("{}{}", prefix, k);
}

template <>
CoreDouble makeKitElement(size_t k, const NodeRecipe&) {
  return CoreDouble(kitTimestamp(k), double(k) + 0.5);
}
template <>
CoreInteger makeKitElement(size_t k, const NodeRecipe&) {
  // The cast comes before the minus sign: negating the unsigned k itself would wrap around to a
  // huge value.
  return CoreInteger(kitTimestamp(k), -int64_t(k));
}
template <>
CoreComplex makeKitElement(size_t k, const NodeRecipe&) {
  // Opposite signs let a test notice swapped real and imaginary parts; k = 0 cannot show it, since
  // both parts compare equal to zero.
  return CoreComplex(kitTimestamp(k), std::complex<double>(double(k), -double(k)));
}
template <>
CoreString makeKitElement(size_t k, const NodeRecipe& recipe) {
  return CoreString(kitTimestamp(k), kitText(k, recipe, "s"));
}
template <>
std::string makeKitElement(size_t k, const NodeRecipe& recipe) {
  // Plain strings carry no timestamp of their own. The prefix "b" sets them apart from the "s" of
  // CoreString.
  return kitText(k, recipe, "b");
}
template <>
uint64_t makeKitElement(size_t k, const NodeRecipe&) {
  return 3 * k;
}
// The formulas differ so that a field converted under the wrong name shows up. For k = 5:
// timestamp 1005, x 5.25, y -5, frequency 1005, phase 2.5, dio 5, trigger 6, auxin0 10 and auxin1
// 15.
template <>
CoreDemodSample makeKitElement(size_t k, const NodeRecipe&) {
  CoreDemodSample s;
  s.timestamp = kitTimestamp(k);
  s.x = double(k) + 0.25;
  s.y = -double(k);
  s.frequency = 1000.0 + double(k);
  s.phase = 0.5 * double(k);
  s.dio = uint32_t(k);
  s.trigger = uint32_t(k + 1);
  s.auxin0 = 2.0 * double(k);
  s.auxin1 = 3.0 * double(k);
  return s;
}
template <>
CoreAuxInSample makeKitElement(size_t k, const NodeRecipe&) {
  CoreAuxInSample s;
  s.timestamp = kitTimestamp(k);
  s.auxin0 = double(k);
  s.auxin1 = -double(k);
  return s;
}
template <>
CoreDioSample makeKitElement(size_t k, const NodeRecipe&) {
  CoreDioSample s;
  s.timestamp = kitTimestamp(k);
  s.dio = uint32_t(k);
  return s;
}
// Most fields are k plus an offset of their own, so neighbours differ by one: k = 10 gives
// frequency 11, phase 12, param0 13, param1 14, drive 15 and bias 16.
template <>
CoreImpedanceSample makeKitElement(size_t k, const NodeRecipe&) {
  CoreImpedanceSample s;
  s.timestamp = kitTimestamp(k);
  s.realz = double(k);
  s.imagz = -double(k);
  s.frequency = double(k) + 1;
  s.phase = double(k) + 2;
  s.flags = uint32_t(k);
  s.trigger = uint32_t(k + 1);
  s.param0 = double(k) + 3;
  s.param1 = double(k) + 4;
  s.drive = double(k) + 5;
  s.bias = double(k) + 6;
  return s;
}
template <>
CoreCounterSample makeKitElement(size_t k, const NodeRecipe&) {
  CoreCounterSample s;
  s.timestamp = kitTimestamp(k);
  // Cast before the minus sign, so that the counter is truly negative and a conversion that drops
  // the sign is noticed.
  s.counter = -int32_t(k);
  // The top bit is set, so the value lies above the signed 32-bit range: k = 1 gives 2147483649,
  // which a conversion through a signed type would turn negative.
  s.trigger = 0x80000000u | uint32_t(k);
  return s;
}
template <>
CoreTriggerSample makeKitElement(size_t k, const NodeRecipe&) {
  CoreTriggerSample s;
  s.timestamp = kitTimestamp(k);
  s.sampletick = 2 * k;
  s.trigger = uint32_t(k);
  s.missedtriggers = uint32_t(k + 1);
  s.awgtrigger = uint32_t(k + 2);
  s.dio = uint32_t(k + 3);
  s.sequenceindex = uint32_t(k + 4);
  return s;
}
template <>
CoreSignalGrid makeKitElement(size_t k, const NodeRecipe&) {
  // Only the timestamp follows the formula; the other fields stay as the default constructor
  // leaves them.
  CoreSignalGrid g;
  g.timestamp = kitTimestamp(k);
  return g;
}

// Turns a Python dict into a chunk header. Absent keys get defaults, and a value of the wrong type
// makes the cast throw.
ChunkHeader nodeKitHeader(const py::dict& spec) {
  ChunkHeader header;
  // The chunk counts as valid unless the dict says otherwise: no "valid" key or a true one sets
  // kChunkValid, a false one gives 0.
  header.flags = spec.contains("valid") && !spec["valid"].cast<bool>() ? 0u : uint32_t(kChunkValid);
  if (spec.contains("flags")) {
    // Explicit flags replace the whole word, so "valid" has no effect when both keys are given.
    header.flags = spec["flags"].cast<uint32_t>();
  }
  header.gridRows = spec.contains("rows") ? spec["rows"].cast<uint32_t>() : 0;
  header.gridCols = spec.contains("cols") ? spec["cols"].cast<uint32_t>() : 0;
  header.name = spec.contains("name") ? spec["name"].cast<std::string>() : std::string("chunk");
  if (spec.contains("triggers")) {
    header.triggerTimestamps = spec["triggers"].cast<std::vector<uint64_t>>();
  }
  // The remaining fields are fixed and pairwise different, 11 to 21 and 0.5 to 6.5, so a test can
  // tell from a value which field it came from. The fractions are exact in binary, which allows
  // comparison for equality.
  header.systemTime = 11;
  header.createdTimestamp = 12;
  header.changedTimestamp = 13;
  header.moduleFlags = 14;
  header.chunkSizeBytes = 15;
  header.status = 16;
  header.groupIndex = 17;
  header.color = 18;
  header.activeRow = 19;
  header.triggerNumber = 20;
  header.gridRepetitions = 21;
  header.gridColDelta = 0.5;
  header.gridColOffset = 1.5;
  header.gridRowDelta = 2.5;
  header.gridRowOffset = 3.5;
  header.bandwidth = 4.5;
  header.center = 5.5;
  header.nenbw = 6.5;
  return header;
}

// Builds a node of element type T from the recipe, each element made by `element(k, recipe)`.
template <typename T>
std::unique_ptr<VxNode> buildKitNode(const NodeRecipe& recipe) {
  auto node = std::make_unique<VxData<T>>(recipe.hasTimestamp);
  node->setName(recipe.name);
  node->setChunked(recipe.chunked);
  for (size_t c = 0; c < recipe.chunks; ++c) {
    auto chunk = std::make_shared<VxDataChunk<T>>();
    if (recipe.header) {
      *chunk->header = *recipe.header;
    } else {
      // A new chunk comes with a header, which the assignment above relies on; here it is dropped,
      // so that the conversion meets a chunk that has none.
      chunk->header.reset();
    }
    chunk->time.dataLoss = recipe.dataLoss;
    chunk->time.invalidTimestamp = recipe.invalidTimestamp;
    // The same fixed values as in time_record, so tests can expect one time record in both places.
    chunk->time.trigger = 7;
    chunk->time.timestampDelta = 8;
    for (size_t i = 0; i < recipe.count; ++i) {
      // Element 1 of chunk 2 gets k = 201, so its value alone tells where it belongs.
      chunk->data.push_back(makeKitElement<T>(100 * c + i, recipe));
    }
    node->pushBackChunk(std::move(chunk));
  }
  return node;
}

using KitBuilder = std::unique_ptr<VxNode> (*)(const NodeRecipe&);

// The node kinds the tests ask for by name.
const std::map<std::string, KitBuilder>& kitBuilders() {
  // Built once, on the first call. A new kind needs an entry here and a makeKitElement
  // specialisation for its type; the general template has no body, so a forgotten specialisation
  // breaks the build.
  static const std::map<std::string, KitBuilder> builders = {
      {"double", &buildKitNode<CoreDouble>},
      {"integer", &buildKitNode<CoreInteger>},
      {"complex", &buildKitNode<CoreComplex>},
      {"string", &buildKitNode<CoreString>},
      {"bytes", &buildKitNode<std::string>},
      {"uint64", &buildKitNode<uint64_t>},
      {"demod", &buildKitNode<CoreDemodSample>},
      {"auxin", &buildKitNode<CoreAuxInSample>},
      {"dio", &buildKitNode<CoreDioSample>},
      {"impedance", &buildKitNode<CoreImpedanceSample>},
      {"counter", &buildKitNode<CoreCounterSample>},
      {"trigger", &buildKitNode<CoreTriggerSample>},
      {"signalgrid", &buildKitNode<CoreSignalGrid>},
  };
  return builders;
}

std::unique_ptr<VxNode> buildByKind(const NodeRecipe& recipe) {
  // Handled apart from the table because this node has no element type: only the name and the
  // timestamp flag of the recipe are used, while count, chunks and header are ignored.
  if (recipe.kind == "none") {
    auto node = std::make_unique<VxNodeNone>(recipe.hasTimestamp);
    node->setName(recipe.name);
    return node;
  }
  auto found = kitBuilders().find(recipe.kind);
  if (found == kitBuilders().end()) {
    // Reaches Python as a ValueError.
    throw py::value_error("unknown node kind " + recipe.kind);
  }
  return found->second(recipe);
}

// A node for the tests: its recipe (so that list conversions can build owned copies) and the node itself.
struct TestNode {
  NodeRecipe recipe;
  // May be shared with other holders. It is empty once take has handed it over, and convert needs
  // it filled; the recipe stays usable.
  std::shared_ptr<VxNode> node;
};

NodeRecipe nodeKitRecipe(const std::string& kind, size_t count, size_t chunks, bool chunked, bool hasTimestamp,
                         const py::object& header, const std::string& name, const py::object& texts,
                         bool dataLoss, bool invalidTimestamp) {
  NodeRecipe recipe;
  recipe.kind = kind;
  recipe.count = count;
  recipe.chunks = chunks;
  recipe.chunked = chunked;
  recipe.hasTimestamp = hasTimestamp;
  recipe.name = name;
  recipe.dataLoss = dataLoss;
  recipe.invalidTimestamp = invalidTimestamp;
  // None means no header at all, whereas an empty dict yields one with the defaults: valid, named
  // "chunk", with 0 rows and columns.
  if (!header.is_none()) {
    recipe.header = nodeKitHeader(header.cast<py::dict>());
  }
  if (!texts.is_none()) {
    recipe.texts = texts.cast<std::vector<std::string>>();
  }
  return recipe;
}

// Builds the tree from the holders' nodes without copying a node. With take each pointer moves
// into the tree and its holder ends up empty, so a holder should be listed once; otherwise tree
// and holder share the node.
CoreNodeTree nodeKitTree(const std::vector<std::pair<std::string, TestNode*>>& entries, bool take) {
  CoreNodeTree tree;
  for (const auto& [path, test] : entries) {
    tree[path] = take ? std::move(test->node) : test->node;
  }
  return tree;
}

void registerNodeDataKit(py::module_& m) {
  // After share, two holders own the same node, so a take through one leaves the other still
  // holding it.
  py::class_<TestNode>(m, "TestNode")
      .def("convert", [](const TestNode& t, bool debug) { return PyData(*t.node, debug).object(); },
           py::arg("debug") = false, "Converts the node, copying every chunk.")
      .def("take",
           [](TestNode& t, bool debug) { return PyData(std::move(t.node), debug).object(); },
           py::arg("debug") = false, "Hands the node over to the conversion; the holder is left empty.")
      .def("share", [](const TestNode& t) { return TestNode{t.recipe, t.node}; },
           "Another holder of the same node.")
      .def_property_readonly("name", [](const TestNode& t) { return t.recipe.name; });

  m.def(
      "make_node",
      [](const std::string& kind, size_t count, size_t chunks, bool chunked, bool hasTimestamp,
         const py::object& header, const std::string& name, const py::object& texts, bool dataLoss,
         bool invalidTimestamp) {
        NodeRecipe recipe = nodeKitRecipe(kind, count, chunks, chunked, hasTimestamp, header, name, texts,
                                          dataLoss, invalidTimestamp);
        // The node is built before the recipe is moved into the holder on the next step; the other
        // way round the builder would read an emptied recipe.
        std::shared_ptr<VxNode> node = buildByKind(recipe);
        return TestNode{std::move(recipe), std::move(node)};
      },
      py::arg("kind"), py::arg("count") = 3, py::arg("chunks") = 1, py::arg("chunked") = false,
      py::arg("has_timestamp") = true, py::arg("header") = py::none(), py::arg("name") = "/dev1/node",
      py::arg("texts") = py::none(), py::arg("dataloss") = false, py::arg("invalidtimestamp") = false,
      "A node of one element type; element i of chunk c has k = 100 c + i.");

  m.def(
      "convert_tree",
      [](const std::vector<std::pair<std::string, TestNode*>>& entries, bool flat, bool debug, bool take) {
        CoreNodeTree tree = nodeKitTree(entries, take);
        if (take) {
          return PyData(std::move(tree), flat, debug).object();
        }
        // The const reference selects the conversion for trees that must be left as they are; the
        // holders still share these nodes.
        return PyData(static_cast<const CoreNodeTree&>(tree), flat, debug).object();
      },
      py::arg("entries"), py::arg("flat"), py::arg("debug") = false, py::arg("take") = false,
      "Converts a node tree of (path, node) entries; with take the holders give their nodes to the tree.");

  m.def(
      "convert_list",
      [](const std::vector<TestNode*>& nodes, bool flat, bool debug, bool take) {
        // The list needs sole ownership of each node, which a holder's shared pointer cannot give
        // up, hence the rebuilding from recipes. The holders keep their nodes even with take, and
        // a holder that is already empty still works here.
        std::vector<std::unique_ptr<VxNode>> list;
        for (const TestNode* test : nodes) {
          list.push_back(buildByKind(test->recipe));
        }
        if (take) {
          return PyData(std::move(list), flat, debug).object();
        }
        return PyData(static_cast<const std::vector<std::unique_ptr<VxNode>>&>(list), flat, debug).object();
      },
      py::arg("nodes"), py::arg("flat"), py::arg("debug") = false, py::arg("take") = false,
      "Converts a list of nodes built anew from the holders' recipes.");

  // Takes the same dict as the header argument of make_node, so a header can be tested on its own.
  m.def("chunk_header", [](const py::dict& spec) { return PyData(nodeKitHeader(spec)).object(); });
  // The single samples use k = 5, giving timestamp 1005; the empty recipe only fills the
  // parameter, as these formulas ignore it.
  m.def("demod_sample", []() { return PyData(makeKitElement<CoreDemodSample>(5, NodeRecipe{})).object(); });
  m.def("dio_sample", []() { return PyData(makeKitElement<CoreDioSample>(5, NodeRecipe{})).object(); });
  m.def("auxin_sample", []() { return PyData(makeKitElement<CoreAuxInSample>(5, NodeRecipe{})).object(); });
  m.def("time_record", [](bool dataLoss, bool invalidTimestamp) {
    ContinuousTime time;
    time.dataLoss = dataLoss;
    time.invalidTimestamp = invalidTimestamp;
    time.trigger = 7;
    time.timestampDelta = 8;
    return PyData(time).object();
  });
  // The numbers all differ, as do most of the texts, and discoverable and available have opposite
  // values, so that mixed-up fields are noticed.
  m.def("discovery_property", []() {
    CoreDiscoveryProperty p;
    p.timestamp = 1;
    p.deviceid = "DEV1234";
    p.devicetype = "KLA";
    p.serveraddress = "127.0.0.1";
    p.serverport = 8004;
    p.apilevel = 6;
    p.serverversion = "26.07";
    p.minclientrev = 2;
    p.discoverable = true;
    p.interfaces = {"1GbE", "USB"};
    p.connected = "";
    p.available = false;
    p.owner = "me";
    p.status = "ok";
    p.statusflags = 3;
    p.options = {"MF"};
    p.firmwarerev = 4;
    p.minserverrev = 5;
    return PyData(p).object();
  });
  // One function per C++ type, because the parameter type decides which PyData constructor runs. A
  // Python integer outside that type's range is refused with a TypeError before the body is
  // entered.
  m.def("uint64_value", [](uint64_t v) { return PyData(v).object(); });
  m.def("uint32_value", [](uint32_t v) { return PyData(v).object(); });
  m.def("double_value", [](double v) { return PyData(v).object(); });
  // Takes bytes instead of str, so that tests can also pass content that is not valid UTF-8; zero
  // bytes inside are kept, as the length comes from the object.
  m.def("string_value", [](const py::bytes& b) { return PyData(std::string(b)).object(); });
  m.def("string_list", [](const std::vector<std::string>& v) { return PyData(v).object(); });
  m.def("double_vector", [](const std::vector<double>& v) { return PyData(v).object(); });
  m.def("uint32_vector", [](const std::vector<uint32_t>& v) { return PyData(v).object(); });
  m.def("uint64_vector", [](const std::vector<uint64_t>& v) { return PyData(v).object(); });
  m.def("vector_bytes", [](const py::bytes& b, uint32_t type) {
    const std::string bytes(b);
    // Copying into uint8_t maps each byte to 0 to 255 even where char is signed: 0xFF arrives as
    // 255. The type number is passed on as given.
    return PyData(std::vector<uint8_t>(bytes.begin(), bytes.end()), type).object();
  });
}

// Constructed during static initialisation, which hands over the function without any call from
// other code.
const TestkitRegistration kNodeDataKit(&registerNodeDataKit);

}  // namespace

}  // namespace oxmira::testkit
