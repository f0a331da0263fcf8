// The MAT save: file header, folding of node paths, the node-level rules of the visitor, counters and byte
// counts, files read back through the reader and through Debian's matdump, and failures that leave no file
// behind and no counter changed.

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "errors/exception.h"
#include "logging/log_capture.h"
#include "modules/common/mat_interface/mat_elements.h"
#include "modules/common/mat_interface/mat_output.h"
#include "modules/common/mat_interface/mat_reader.h"
#include "modules/common/mat_interface/mat_saver.h"
#include "modules/common/mat_interface/mat_test_nodes.h"
#include "nodes/common/core_node_tree.h"
#include "nodes/common/core_records.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/instances/core_sweeper_wave.h"
#include "nodes/common/instances/core_vector_data.h"
#include "nodes/common/vx_node_none.h"

// POSIX leaves the declaration of environ to the program. It has to stand outside the namespaces,
// or it would name a different variable that nothing defines.
extern char** environ;

namespace oxmira::mat {
namespace {

namespace fs = boost::filesystem;
using testing::as;
using testing::chunkOf;
using testing::dims;
using testing::field;
using testing::isEmptyArray;
using testing::nodeOf;
using testing::values;
using Dims = std::pair<uint64_t, uint64_t>;

// A fresh folder under the temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp replaces the six X in place, so it needs a writable buffer and not a string literal.
    // path_ copies the result before the buffer goes away.
    std::string pattern = (fs::temp_directory_path() / "mat_save_XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  // The overload with an error code does not throw, so a failing removal cannot end the program
  // from within a destructor.
  ~TempFolder() {
    boost::system::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string path() const { return path_.string(); }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// The stream buffer iterators copy every byte, white space included. A file that cannot be opened
// gives an empty string, so callers check the size or content.
std::string readFile(const fs::path& path) {
  std::ifstream in(path.string(), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<MATBase::Ptr_t> readFileElements(const fs::path& path) {
  std::ifstream in(path.string(), std::ios::binary);
  return readMatElements(in);
}

// Every file below `folder`, by name.
std::vector<std::string> filesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Only regular files count. A folder that bears the name of a save file is not listed, while a
    // temporary file left behind by a failed save is, and the failure test relies on both.
    if (fs::is_regular_file(entry.path())) {
      names.push_back(fs::relative(entry.path(), folder).string());
    }
  }
  // Directory iteration has no fixed order, so the names are sorted to compare with a literal
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

// Makes a node with one chunk whose timestamps count up from 1. With `chunked` set the save writes
// a cell per chunk, otherwise the structure of the last chunk.
std::shared_ptr<VxNode> doubles(std::vector<double> values, bool chunked = false) {
  std::vector<CoreDouble> samples;
  for (size_t i = 0; i < values.size(); ++i) {
    samples.emplace_back(static_cast<TickType>(i + 1), values[i]);
  }
  return nodeOf<CoreDouble>({chunkOf(samples)}, chunked);
}

// The elements of the file a single save of `tree` writes.
std::vector<MATBase::Ptr_t> saveAndRead(const CoreNodeTree& tree) {
  // The folder vanishes when the function returns. The elements are read into memory before that,
  // so the result does not depend on the file.
  TempFolder folder;
  MATInterfaceWrapper saver(folder.path(), "save", 0, 0);
  EXPECT_EQ(saver.save(tree), 1u);
  return readFileElements(folder / "save_000/save_00000.mat");
}

// Each element is dereferenced, so the list must hold no null entries, which the reader can
// produce for small data elements.
std::vector<std::string> namesOf(const std::vector<MATBase::Ptr_t>& elements) {
  std::vector<std::string> names;
  for (const auto& element : elements) {
    names.push_back(arrayName(*element)->name());
  }
  return names;
}

TEST(MatSaveTest, EmptyTreeIsHeaderAndOneEmptyArray) {
  TempFolder folder;
  MATInterfaceWrapper saver(folder.path(), "sweep", 7, 0);
  EXPECT_EQ(saver.save(CoreNodeTree{}), 1u);
  const std::string bytes = readFile(folder / "sweep_007/sweep_00000.mat");
  // The size is 128 bytes of header and 56 for the empty array: tag 8, flags 16, dimensions 16,
  // name 8 and the tag of the empty part 8. ASSERT stops here on a short file, before substr could
  // throw.
  ASSERT_EQ(bytes.size(), 184u);
  EXPECT_EQ(bytes.substr(0, 38), "MATLAB 5.0 MAT-file, Created by vxHTTP");
  // The text takes 38 bytes and the spaces fill it up to 124, where the version and the byte order
  // mark begin.
  EXPECT_EQ(bytes.substr(38, 86), std::string(86, ' '));
  // The explicit length is needed because the bytes start with a NUL, at which a plain literal
  // would end. The last two, "IM", mark little-endian data.
  EXPECT_EQ(bytes.substr(124, 4), std::string("\x00\x01\x49\x4D", 4));
  EXPECT_EQ(bytes.substr(128), testing::serialized(*std::make_shared<MATArray<uint8_t>>()));
  EXPECT_EQ(saver.getBytesSaved(), 184u);
  EXPECT_EQ(filesIn(folder.path()), std::vector<std::string>{"sweep_007/sweep_00000.mat"});
}

TEST(MatSaveTest, CountersFollowSavesAndDirectories) {
  TempFolder folder;
  MATInterfaceWrapper saver(folder.path(), "daq", 0, 0);
  CoreNodeTree tree;
  tree["/dev1/x"] = doubles({1.0, 2.0});
  saver.save(tree);
  saver.save(CoreNodeTree{});
  const uint64_t first = fs::file_size(folder / "daq_000/daq_00000.mat");
  EXPECT_EQ(saver.getBytesSaved(), first + 184u);
  // Setting the directory number that is already in use changes nothing: the file counter stays at
  // 2.
  saver.updateDirectoryCounter(0);
  EXPECT_EQ(saver.fileCounter(), 2u);
  // A new directory number sets the file counter back to 0 at once, but the byte count stays until
  // the next save starts a new sum, 184 for the empty tree.
  saver.updateDirectoryCounter(3);
  EXPECT_EQ(saver.fileCounter(), 0u);
  EXPECT_EQ(saver.getBytesSaved(), first + 184u);
  saver.save(CoreNodeTree{});
  EXPECT_EQ(saver.getBytesSaved(), 184u);
  const TempFolder other;
  // A new base directory leaves both counters alone, so the next file is number 1 in daq_003
  // there, not number 0.
  saver.updateBaseDirectory(other.path());
  saver.save(CoreNodeTree{});
  EXPECT_EQ(
      filesIn(folder.path()),
      (std::vector<std::string>{"daq_000/daq_00000.mat", "daq_000/daq_00001.mat", "daq_003/daq_00000.mat"}));
  EXPECT_EQ(filesIn(other.path()), std::vector<std::string>{"daq_003/daq_00001.mat"});
}

TEST(MatSaveTest, PathsFoldIntoNestedStructures) {
  CoreNodeTree tree;
  tree["/dev10/x"] = doubles({10});
  tree["/dev2/x"] = doubles({2});
  tree["/dev1/x.y"] = doubles({3});
  tree["/dev1/demods/0"] = doubles({4});
  tree["/dev1/a/1/2/b"] = doubles({5});
  const auto elements = saveAndRead(tree);
  // Digits compare as numbers: dev2 comes before dev10, although plain string order would put
  // dev10 first.
  EXPECT_EQ(namesOf(elements), (std::vector<std::string>{"dev1", "dev2", "dev10"}));
  const auto& dev1 = elements[0];
  // The point in "x.y" cannot stand in a field name and becomes an underscore.
  EXPECT_EQ(as<MATStruct>(dev1).fieldNames(), (std::vector<std::string>{"a", "demods", "x_y"}));
  // The path ends in an index, so the node has no field name of its own and goes into a field
  // "value" of entry 0 of demods. The second "value" is the one in the node's own structure.
  EXPECT_EQ(values<double>(field(field(field(dev1, "demods"), "value"), "value")), std::vector<double>{4});
  const auto& a = field(dev1, "a");
  // Of the indices 1 and 2 in a row, the last one shapes the array: index 2 needs entries 0 to 2,
  // hence 1 x 3, and the entries before it stay empty.
  EXPECT_EQ(dims(a), (Dims{1, 3}));
  EXPECT_TRUE(isEmptyArray(field(a, "b", 0)));
  EXPECT_EQ(values<double>(field(field(a, "b", 2), "value")), std::vector<double>{5});
  // Names below the top level are empty in the file.
  EXPECT_EQ(arrayName(*a)->name(), "");
}

TEST(MatSaveTest, RootStructureArrayIsOneUnnamedVariable) {
  CoreNodeTree tree;
  tree["/3/x"] = doubles({1});
  const auto elements = saveAndRead(tree);
  ASSERT_EQ(elements.size(), 1u);
  EXPECT_EQ(arrayName(*elements[0])->name(), "");
  // Index 3 at the root makes four entries. There is no path part before the index to take a name
  // from, so the variable's name is empty.
  EXPECT_EQ(dims(elements[0]), (Dims{1, 4}));
}

TEST(MatSaveTest, NodesThatCannotBePlacedAreNamed) {
  logging::testing::LogCapture capture({}, logging::Severity::warning);
  CoreNodeTree tree;
  tree["/a/b"] = doubles({1});
  tree["/a/b/c"] = doubles({2});
  // Index 0 of x is the same place as x itself, so this node and /x/y want the same field. The
  // check on the value 4 fixes that /x/y wins.
  tree["/x/0/y"] = doubles({3});
  tree["/x/y"] = doubles({4});
  // 4294967296 is 2^32, one more than 32 bits can hold. As z has no other node, the variable is
  // missing from the file altogether.
  tree["/z/4294967296/w"] = doubles({5});
  const auto elements = saveAndRead(tree);
  EXPECT_EQ(namesOf(elements), (std::vector<std::string>{"a", "x"}));
  EXPECT_EQ(as<MATStruct>(field(elements[0], "b")).fieldNames(), std::vector<std::string>{"c"});
  EXPECT_EQ(values<double>(field(field(elements[1], "y"), "value")), std::vector<double>{4});
  const std::string log = capture.text();
  EXPECT_NE(log.find("node /a/b is not written: its path is a prefix"), std::string::npos) << log;
  EXPECT_NE(log.find("node /x/0/y is not written: node /x/y folds to the same field"), std::string::npos)
      << log;
  EXPECT_NE(log.find("node /z/4294967296/w is not written"), std::string::npos) << log;
}

TEST(MatSaveTest, NodeLevelRules) {
  CoreNodeTree tree;
  std::vector<CoreDouble> two{CoreDouble(1, 1.0), CoreDouble(2, 2.0)};
  tree["/n/chunked"] = nodeOf<CoreDouble>({chunkOf(two), chunkOf(two)}, true);
  tree["/n/chunkedempty"] = nodeOf<CoreDouble>({chunkOf(std::vector<CoreDouble>{})}, true);
  // This node is not chunked, so only the last of its three chunks is written and the value 9.0
  // stands alone.
  tree["/n/last"] =
      nodeOf<CoreDouble>({chunkOf(two), chunkOf(two), chunkOf(std::vector<CoreDouble>{{3, 9.0}})});
  // The only chunk has no samples, so the save falls back on the node's last value, 7.5 at
  // timestamp 77, with a header whose creation time is 0.
  auto lastValue = nodeOf<CoreDouble>({chunkOf(std::vector<CoreDouble>{})});
  lastValue->setLastValue(CoreDouble(77, 7.5));
  tree["/n/lastvalue"] = lastValue;
  tree["/n/demod"] = nodeOf<CoreDemodSample>({chunkOf(std::vector<CoreDemodSample>{})});
  tree["/n/nochunks"] = std::make_shared<VxData<CoreDouble>>(true);
  tree["/n/none"] = std::make_shared<VxNodeNone>(false);
  tree["/n/unwritten"] = std::make_shared<VxData<CoreError>>(true, CoreError{});
  // The pointer is copied out of the temporary vector, which keeps the structure alive for the
  // references taken below.
  const auto n = saveAndRead(tree).front();
  EXPECT_EQ(dims(field(n, "chunked")), (Dims{1, 2}));
  // A chunk without samples gets no cell: the node is still a cell array, but of size 0 x 0.
  EXPECT_EQ(arrayFlags(*field(n, "chunkedempty"))->arrayClass(), mxCELL_CLASS);
  EXPECT_EQ(dims(field(n, "chunkedempty")), (Dims{0, 0}));
  EXPECT_EQ(values<double>(field(field(n, "last"), "value")), std::vector<double>{9.0});
  const auto& fallback = field(n, "lastvalue");
  EXPECT_EQ(values<double>(field(fallback, "value")), std::vector<double>{7.5});
  EXPECT_EQ(values<uint64_t>(field(fallback, "timestamp")), std::vector<uint64_t>{77});
  EXPECT_EQ(values<uint64_t>(field(field(fallback, "header"), "createdtimestamp")), std::vector<uint64_t>{0});
  // An empty demodulator chunk keeps its structure with all the field names; the arrays inside are
  // 0 x 0.
  EXPECT_EQ(dims(field(field(n, "demod"), "x")), (Dims{0, 0}));
  // These nodes have nothing to write, yet their fields stay in the parent and hold an empty
  // array, so a missing field would fail here.
  for (const char* name : {"nochunks", "none", "unwritten"}) {
    EXPECT_TRUE(isEmptyArray(field(n, name))) << name;
  }
}

// Large chunks are written in many blocks, their arrays drawn together after the rest of the file: every
// value must still land in its place.
TEST(MatSaveTest, LargeSavesReadBackValueForValue) {
  constexpr size_t kRows = 600;
  constexpr size_t kCols = 501;
  std::vector<CoreDemodSample> grid(kRows * kCols);
  // The values follow from the index and differ from sample to sample, so a block written at the
  // wrong place or twice shows up in the comparison.
  for (size_t i = 0; i < grid.size(); ++i) {
    grid[i].timestamp = i;
    grid[i].x = static_cast<double>(i) + 0.25;
    grid[i].dio = static_cast<uint32_t>(i * 3);
    grid[i].auxin1 = -static_cast<double>(i);
  }
  std::vector<CoreDouble> odd;
  for (size_t i = 0; i < 300001; ++i) {
    odd.emplace_back(i, static_cast<double>(i) * 2);
  }
  std::vector<CoreComplex> complex;
  for (size_t i = 0; i < 70001; ++i) {
    complex.emplace_back(i, std::complex<double>(static_cast<double>(i), -1.0 * static_cast<double>(i)));
  }
  CoreNodeTree tree;
  tree["/dev1/grid"] = nodeOf<CoreDemodSample>({chunkOf(grid, kRows, kCols)});
  tree["/dev1/odd"] = nodeOf<CoreDouble>({chunkOf(odd), chunkOf(odd)}, true);
  tree["/dev1/complex"] = nodeOf<CoreComplex>({chunkOf(complex)});
  const auto dev1 = saveAndRead(tree).front();

  const auto& gridElement = field(dev1, "grid");
  EXPECT_EQ(dims(field(gridElement, "x")), (Dims{kRows, kCols}));
  const auto x = values<double>(field(gridElement, "x"));
  const auto bits = values<uint32_t>(field(gridElement, "bits"));
  const auto auxin1 = values<double>(field(gridElement, "auxin1"));
  ASSERT_EQ(x.size(), grid.size());
  size_t mismatches = 0;
  for (size_t c = 0, k = 0; c < kCols; ++c) {
    for (size_t r = 0; r < kRows; ++r, ++k) {
      // The samples lie row by row in memory, the file stores column by column. The second value
      // in the file, k = 1, is row 1 of column 0, so grid[501] with x = 501.25.
      const CoreDemodSample& s = grid[r * kCols + c];
      // Mismatches are summed up instead of checked one by one, which would print up to 300600
      // failures for one shifted block.
      mismatches += x[k] != s.x || bits[k] != s.dio || auxin1[k] != s.auxin1;
    }
  }
  EXPECT_EQ(mismatches, 0u);

  const auto& cells = as<MATCell>(field(dev1, "odd"));
  ASSERT_EQ(cells.cellCount(), 2u);
  for (size_t cell = 0; cell < 2; ++cell) {
    const auto value = values<double>(field(cells.element(cell), "value"));
    const auto timestamp = values<uint64_t>(field(cells.element(cell), "timestamp"));
    ASSERT_EQ(value.size(), odd.size());
    // The last sample has index 300000 and twice that as its value. Checking the end proves that
    // the final, partly filled block was written too.
    EXPECT_EQ(value.back(), 600000.0);
    EXPECT_EQ(timestamp[12345], 12345u);
  }
  const auto& z = as<MATArray<double>>(field(field(dev1, "complex"), "value"));
  const auto imag = z.imagValues();
  ASSERT_EQ(imag.size(), complex.size());
  EXPECT_EQ(imag[70000], -70000.0);
  EXPECT_EQ(z.realValues()[69999], 69999.0);
}

// --- an independent reader ---

// Runs a program (no shell) and returns what it wrote to standard output; empty when it could not run.
std::string runProgram(const std::vector<std::string>& args) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) {
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
  std::vector<char*> argv;
  for (const auto& arg : args) {
    // The pointers refer to the strings in args, which outlive the call. The cast only satisfies
    // the signature; posix_spawn does not write to them.
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // This side's write end has to be closed before reading. As long as it is open the pipe has a
  // writer, and read would block for ever instead of reporting the end.
  close(pipeEnds[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t n; spawned == 0 && (n = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) {
    output.append(buffer, static_cast<size_t>(n));
  }
  close(pipeEnds[0]);
  int status = 0;
  if (spawned == 0) {
    // The wait comes after the reading. The other way round, a child with more output than the
    // pipe holds would block on its write while this side waits for its exit.
    waitpid(pid, &status, 0);
  }
  return output;
}

constexpr const char* kMatdump = "/usr/bin/matdump";

// Each needle of a list is found in the text, in the list's order.
void expectInOrder(const std::string& text, const std::vector<std::string>& needles) {
  size_t at = 0;
  for (const auto& needle : needles) {
    const size_t found = text.find(needle, at);
    ASSERT_NE(found, std::string::npos) << "'" << needle << "' after position " << at << " in\n" << text;
    // The search goes on behind the match, so a needle listed twice, such as "1x2", needs two
    // separate places in the text.
    at = found + needle.size();
  }
}

TEST(MatSaveTest, WholeSaveReadsInMatdump) {
  if (access(kMatdump, X_OK) != 0) {
    GTEST_SKIP() << "matdump (Debian package matio-tools) is not installed";
  }
  CoreNodeTree tree;
  std::vector<CoreDemodSample> demod(3);
  for (size_t i = 0; i < demod.size(); ++i) {
    demod[i].timestamp = 10 + i;
    demod[i].x = 0.5 * static_cast<double>(i);
    demod[i].y = -1.0;
    demod[i].dio = 6;
  }
  auto demodChunk = chunkOf(demod);
  demodChunk.header->name = "scan";
  // The name and flags are set before the chunk goes into the node, because they are looked for in
  // the file further down.
  demodChunk.header->moduleFlags = 5;
  tree["/dev1234/demods/0/sample"] = nodeOf<CoreDemodSample>({demodChunk});
  tree["/dev1234/name"] = nodeOf<CoreString>({chunkOf(std::vector<CoreString>{CoreString(5, "hi")})});
  tree["/dev1234/count"] = nodeOf<uint64_t>({chunkOf(std::vector<uint64_t>{7, 8})}, true);
  // Integer samples carry no timestamp, so the node becomes a plain 1 x 2 array and not a
  // structure. The strings below become a cell array in the same way, one cell per text.
  tree["/counts"] = nodeOf<uint64_t>({chunkOf(std::vector<uint64_t>{3, 4})});
  tree["/texts"] = nodeOf<std::string>({chunkOf(std::vector<std::string>{"a", "bc"})});
  TempFolder folder;
  MATInterfaceWrapper saver(folder.path(), "run", 0, 0);
  saver.save(tree);
  const std::string path = (folder / "run_000/run_00000.mat").string();

  // Top-level names, sizes and classes.
  const std::string whos = runProgram({kMatdump, "-f", "whos", path});
  ASSERT_FALSE(whos.empty()) << "matdump did not run";
  expectInOrder(whos, {"counts", "1x2", "mxUINT64_CLASS", "dev1234", "1x1", "mxSTRUCT_CLASS", "texts", "1x2",
                       "mxCELL_CLASS"});
  // The nesting, with the classes matio prints for containers and texts.
  expectInOrder(runProgram({kMatdump, path}), {"Name: dev1234",
                                               "Class Type: Structure",
                                               "Fields[3]",
                                               "Name: count",
                                               "Class Type: Cell Array",
                                               "Name: demods",
                                               "Fields[1]",
                                               "Name: sample",
                                               "Fields[10]",
                                               "Name: header",
                                               "Fields[25]",
                                               "Name: name",
                                               "Dimensions: 1 x 4",
                                               "Class Type: Character Array",
                                               "Name: time",
                                               "Fields[6]",
                                               "Name: name",
                                               "Fields[2]",
                                               "Name: timestamp",
                                               "Name: value",
                                               "Name: texts"});
  // Values, field by field.
  const std::pair<std::string, std::string> fields[] = {
      {"counts", "3 4"},
      {"dev1234.demods.sample.timestamp", "10 11 12"},
      {"dev1234.demods.sample.x", "0 0.5 1"},
      {"dev1234.demods.sample.y", "-1 -1 -1"},
      {"dev1234.demods.sample.bits", "6 6 6"},
      {"dev1234.demods.sample.header.moduleFlags", "5"},
      {"dev1234.demods.sample.header.name", "scan"},
      {"dev1234.demods.sample.time.dataloss", "0"},
      {"dev1234.count", "7 8"},
  };
  for (const auto& [variable, expected] : fields) {
    EXPECT_NE(runProgram({kMatdump, "-d", path, variable}).find(expected), std::string::npos) << variable;
  }
}

TEST(MatSaveTest, WholeSaveReadsBackCompressedToo) {
  CoreNodeTree tree;
  tree["/dev1/sweep"] = nodeOf<CoreSweeperWave>(
      {chunkOf(std::vector<CoreSweeperWave>{CoreSweeperWave(CoreSweeperWave::Demod, 4, 0, 0, 0)})});
  tree["/dev1/vector"] = nodeOf<CoreVectorData>(
      {chunkOf(std::vector<CoreVectorData>{CoreVectorData(std::vector<float>{1, 2})})});
  TempFolder folder;
  MATInterfaceWrapper saver(folder.path(), "s", 0, 0);
  saver.save(tree);
  const std::string bytes = readFile(folder / "s_000/s_00000.mat");
  // The same variables once more, each in a compressed element.
  std::string compressed = bytes.substr(0, 128);
  std::istringstream in(bytes);
  const auto plain = readMatElements(in);
  for (const auto& element : plain) {
    compressed += testing::compressedElement(testing::serialized(*element));
  }
  std::istringstream packed(compressed);
  const auto unpacked = readMatElements(packed);
  ASSERT_EQ(unpacked.size(), plain.size());
  for (size_t i = 0; i < plain.size(); ++i) {
    // Elements have no comparison of their own here, so their serialized bytes are compared, which
    // covers names, flags and values at every depth.
    EXPECT_EQ(testing::serialized(*unpacked[i]), testing::serialized(*plain[i]));
  }
  EXPECT_EQ(values<float>(field(field(plain[0], "vector"), "value")), (std::vector<float>{1, 2}));
  EXPECT_EQ(dims(field(field(plain[0], "sweep"), "x")), (Dims{1, 4}));
}

// Values drawn at the end land where they were deferred, for a group of a few arrays (drawn in stripes) and for
// a group too wide for one round of each array in a block (drawn round by round), across several blocks.
TEST(MatSaveTest, DeferredValuesLandInPlace) {
  TempFolder folder;
  for (const size_t arrays : {3u, 300u}) {
    // Both cases need several blocks: 3 * 600000 * 8 bytes are 14.4 MB and 300 * 5000 * 8 bytes
    // are 12 MB. They differ in the number of arrays that share a block.
    const uint64_t count = arrays == 3 ? 600'000 : 5'000;
    const fs::path path = folder / ("deferred" + std::to_string(arrays));
    std::ofstream file(path.string(), std::ios::binary);
    std::string expected;
    {
      MatBlockWriter blocks(file);
      std::ostream out(&blocks);
      // All arrays of one round pass the address of this variable, which makes them one group. Its
      // value is not used.
      const int group = 0;
      for (size_t a = 0; a < arrays; ++a) {
        const std::string head = "array" + std::to_string(a);
        out.write(head.data(), static_cast<std::streamsize>(head.size()));
        expected += head;
        // Pads the head to a multiple of 8: "array0" has 6 bytes and gets 2 zeros. This has to run
        // before `expected` is resized, since afterwards the length would already be a multiple of
        // 8 and no zeros would be written.
        out.write("\0\0\0\0\0\0\0\0", static_cast<std::streamsize>((8 - expected.size() % 8) % 8));
        expected.resize((expected.size() + 7) & ~size_t{7}, '\0');
        // The array number sits above bit 40 and the index below it, so no value occurs twice and
        // a misplaced one is noticed. The number is captured by copy because the function is
        // called after the loop has moved on.
        const auto value = [a](uint64_t i) { return static_cast<uint64_t>(a) << 40 | i; };
        // defer leaves room for count * 8 bytes at the current position and calls the function
        // later for a range of values. The range can start anywhere, so the value is computed from
        // first + k and not from k alone.
        blocks.defer({&group, count, sizeof(uint64_t), [value](uint64_t first, uint64_t n, char* place) {
                        for (uint64_t k = 0; k < n; ++k) {
                          const uint64_t v = value(first + k);
                          std::memcpy(place + 8 * k, &v, 8);
                        }
                      }});
        for (uint64_t i = 0; i < count; ++i) {
          const uint64_t v = value(i);
          expected.append(reinterpret_cast<const char*>(&v), 8);
        }
      }
      // The deferred values must be drawn before the sizes are compared and before the file is
      // closed. The inner scope also ends the writer while the file is still open.
      blocks.finish();
      EXPECT_EQ(blocks.size(), expected.size());
    }
    file.close();
    // EXPECT_TRUE with == keeps a failure short; EXPECT_EQ would print both strings of several
    // megabytes.
    EXPECT_TRUE(readFile(path) == expected) << arrays << " arrays";
  }
}

// --- failures ---

void expectFileError(const std::function<void()>& save, const std::string& path) {
  try {
    save();
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.code().value(), 0x8011);
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
}

TEST(MatSaveTest, FailuresLeaveNoFileAndNoCounterChange) {
  TempFolder folder;
  CoreNodeTree tree;
  tree["/dev1/x"] = doubles(std::vector<double>(1000, 1.0));

  // The base directory is a file.
  std::ofstream(folder / "file") << "x";
  MATInterfaceWrapper blocked((folder / "file").string(), "save", 0, 0);
  expectFileError([&] { blocked.save(tree); }, "file");
  EXPECT_EQ(blocked.fileCounter(), 0u);

  // A folder stands where the file would go: the rename fails.
  MATInterfaceWrapper saver(folder.path(), "save", 0, 0);
  fs::create_directories(folder / "save_000/save_00000.mat");
  expectFileError([&] { saver.save(tree); }, "save_00000.mat");
  EXPECT_EQ(saver.fileCounter(), 0u);
  EXPECT_EQ(saver.getBytesSaved(), 0u);
  // The folder in the way is not a regular file and so is not listed. "file" alone means that the
  // data written before the failed rename has been removed.
  EXPECT_EQ(filesIn(folder.path()), std::vector<std::string>{"file"});

  // Writes fail beyond 4 KiB.
  fs::remove_all(folder / "save_000");
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // fail with an error that the save can report.
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  // Starting from the old limits leaves the hard limit as it is, so the soft one can be raised
  // again later. 4096 bytes are too few for 1000 samples, whose values alone take 8000.
  rlimit small = old;
  small.rlim_cur = 4096;
  setrlimit(RLIMIT_FSIZE, &small);
  expectFileError([&] { saver.save(tree); }, "save_00000.mat");
  // The limit holds for the whole process, so it is lifted right after the save, before a later
  // check or test writes a file.
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(saver.fileCounter(), 0u);
  EXPECT_EQ(saver.getBytesSaved(), 0u);
  EXPECT_EQ(filesIn(folder.path()), std::vector<std::string>{"file"});

  // With the limit gone the same save succeeds.
  EXPECT_EQ(saver.save(tree), 1u);
  // The byte count equals this one file, so the failed attempts have added nothing to it. The file
  // also takes number 0, since the counter never moved.
  EXPECT_EQ(saver.getBytesSaved(), fs::file_size(folder / "save_000/save_00000.mat"));
}

}  // namespace
}  // namespace oxmira::mat
