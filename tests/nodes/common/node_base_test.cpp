// Node base attributes, the node without data, chunk headers, time records and streaming transitions.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/common/vx_event.h"
#include "errors/exception.h"
#include "logging/log_capture.h"
#include "nodes/common/chunk_header.h"
#include "nodes/common/container/grid.h"
#include "nodes/common/core_node_visitor.h"
#include "nodes/common/vx_node_none.h"
#include "support/exception_message.h"

namespace oxmira {
namespace {

using testing::messageOf;

// Records which of the three loss switches the node base turned on.
class SwitchRecorder : public VxNodeNone {
 public:
  SwitchRecorder() : VxNodeNone(true) {}
  // Stores the value without calling the base class, so a switch that the node base turns off
  // again shows as clearly as one it turns on.
  void fillHoles(bool on) override { fill = on; }
  void detectHoles(bool on) override { detect = on; }
  void throwIfSampleLoss(bool on) override { raise = on; }
  // All three start as false, so a true seen later proves that setPollFlags called the matching
  // override.
  bool fill = false, detect = false, raise = false;
};

TEST(VxNode, DefaultsAndName) {
  VxNodeNone node(true);
  EXPECT_DOUBLE_EQ(node.timeBase(), 1.0 / 210e6);
  EXPECT_TRUE(node.name().empty());
  EXPECT_EQ(node.pollFlags(), PollFlags::DEFAULT);
  EXPECT_FALSE(node.isChunked());
  EXPECT_FALSE(node.isEquiSampled());
  EXPECT_TRUE(node.hasTimestamp());

  node.checkPath("/anything");  // an unnamed node accepts every path
  // The empty path passes here because the node has no name yet; once a name is set, the same call
  // throws, as the next test shows.
  node.checkPath("");
  node.setName("/DEV1234/DEMODS/0/SAMPLE");
  EXPECT_EQ(node.name(), "/dev1234/demods/0/sample");
  // No expectation is needed: checkPath throws on a mismatch, and an escaping exception fails the
  // test. The mixed-case path passes because letter case does not count, although the name itself
  // is stored in lower case.
  node.checkPath("/Dev1234/Demods/0/Sample");
}

TEST(VxNode, CheckPathRefusesForeignPath) {
  VxNodeNone node(true);
  node.setName("/dev1234/demods/0/sample");
  struct Case {
    std::string path;
    std::string message;
  };
  // The whole path must match: one more segment after the node's own name is refused too. An empty
  // path gets its own wording. The texts are compared exactly, including the backtick that opens
  // the first quoted path.
  const Case cases[] = {
      {"/dev1234/demods/1/sample",
       "Attempting to append data from node `/dev1234/demods/1/sample' to node '/dev1234/demods/0/sample'."},
      {"/dev1234/demods/0/sample/x",
       "Attempting to append data from node `/dev1234/demods/0/sample/x' to node "
       "'/dev1234/demods/0/sample'."},
      {"", "Attempting to append data to node '/dev1234/demods/0/sample' from unspecified origin."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messageOf([&] { node.checkPath(c.path); }), c.message);
  }
}

TEST(VxNode, PollFlagsSwitchLossHandling) {
  SwitchRecorder node;
  // 0x000D is 1101 in binary, so bits 0, 2 and 3 are set and all three switches must be on. The
  // next value, 0x0002, sets just bit 1, which drives none of them, and also proves that each call
  // switches off what an earlier call had switched on.
  node.setPollFlags(toPollFlags(0x000D));
  EXPECT_TRUE(node.fill && node.detect && node.raise);
  node.setPollFlags(toPollFlags(0x0002));
  EXPECT_FALSE(node.fill || node.detect || node.raise);
  EXPECT_EQ(static_cast<uint32_t>(node.pollFlags()), 2u);
  // 0x12 is 10010 in binary; the conversion keeps bit 4 as well instead of masking it away.
  EXPECT_EQ(static_cast<uint32_t>(toPollFlags(0x12)), 0x12u);
}

TEST(VxNode, StructuralErrors) {
  EXPECT_EQ(messageOf<VXAPIException>([] { throwExceptionIllegalIndex(7); }), "Illegal signal index 7.");
  EXPECT_EQ(messageOf<VXAPIException>([] { throwLastDataChunkNotFound(); }),
            "Accessing last data chunk on empty data.");
  VxNodeNone node(false);
  EXPECT_EQ(messageOf([&] { node.append(1.0); }), "Illegal mixing of types.");
  // The braces fix the argument type at int64_t, so this reaches the integer append rather than
  // the double one above.
  EXPECT_EQ(messageOf([&] { node.append(int64_t{1}); }), "Illegal mixing of types.");
  const auto event = std::make_unique<VXEvent>();  // never read: the node refuses any event
  EXPECT_EQ(messageOf([&] { node.appendData(*event); }), "Cannot assign data to VxNode.");
  // NaN never compares equal, not even to itself, so std::isnan is the way to check it.
  EXPECT_TRUE(std::isnan(node.toDouble()));
}

TEST(VxNodeNone, CopiesKeepSettingsNotNameOrFlags) {
  VxNodeNone node(true);
  node.setTimeBase(1e-9);
  node.setChunked(true);
  node.setEquiSampled(true);
  node.setName("/dev1/x");
  node.setPollFlags(PollFlags::FILL);
  // The node holds no chunks, so a copy of its last chunk must look just like an empty copy, and
  // both go through the same checks.
  for (const auto& copy : {node.copyEmpty(), node.copyLastDataChunk()}) {
    // ASSERT rather than EXPECT, because the lines below dereference the pointer.
    ASSERT_NE(dynamic_cast<VxNodeNone*>(copy.get()), nullptr);
    EXPECT_TRUE(copy->hasTimestamp());
    EXPECT_DOUBLE_EQ(copy->timeBase(), 1e-9);
    EXPECT_TRUE(copy->isChunked());
    EXPECT_TRUE(copy->isEquiSampled());
    EXPECT_TRUE(copy->name().empty());
    EXPECT_EQ(copy->pollFlags(), PollFlags::DEFAULT);
  }
  // The result is a null pointer and not an empty node, so callers have to check it before use.
  EXPECT_EQ(node.copyDataChunksNewerThan(0), nullptr);
}

TEST(VxNodeNone, AnswersQueriesAndRefusesChunkOperations) {
  VxNodeNone node(false);
  // Accepted without an exception but without effect: latestTimestamp still answers 0 below.
  node.updateTimestamp(5);
  EXPECT_TRUE(node.empty());
  EXPECT_TRUE(node.emptyChunks());
  EXPECT_EQ(node.size(), 0u);
  EXPECT_EQ(node.latestTimestamp(), 0u);
  EXPECT_EQ(node.timestampDelta(), 0u);
  auto h1 = node.getChunkHeader(7);
  auto h2 = node.getChunkHeader(7);
  // Each call creates a fresh header, even for the same argument, so two callers do not share one
  // object.
  EXPECT_NE(h1, h2);
  EXPECT_EQ(h1->flags, 0u);
  EXPECT_EQ(h1->systemTime, 0u);

  const std::string noChunks = "vxNodeNone does not contain data chunks.";
  auto target = node.copyEmpty();
  std::vector<std::shared_ptr<VxNode>> parts;
  ChunkMetaData meta;
  // Pairs each refused call with its exact message. The lambdas capture by reference and run in
  // the loop below, so the header, target, parts and metadata must be declared before this table
  // and outlive it. Even growBy(0), which would change nothing, is refused.
  const std::vector<std::pair<std::function<void()>, std::string>> refusals = {
      {[&] { node.growBy(0); }, "vxNodeNone cannot grow."},
      {[&] { node.clearSampleLostDetector(); }, "vxNodeNone does not contain a SampleLossDetector."},
      {[&] { node.setLastChunkHeader(h1); }, noChunks},
      {[&] { node.setLastContinuousTime(ContinuousTime{}); }, noChunks},
      {[&] { node.shiftBuffer(); }, noChunks},
      {[&] { node.clearLastBuffer(); }, noChunks},
      {[&] { node.split(parts, {}, "dev1"); }, noChunks},
      {[&] { node.copyTo(target, 1); }, noChunks},
      {[&] { node.transfer(target, 1); }, noChunks},
      {[&] { node.moveFirstChunkData(target); }, noChunks},
      {[&] { node.removeChunk(1); }, noChunks},
      {[&] { node.makeDataChunk(&node, 0, 1, 0, false); }, noChunks},
      {[&] { node.makeDataChunkResampled(&node, meta, 0, 1, 1, 1, {}, {}, false, 0, 1, {}); }, noChunks},
  };
  for (const auto& [call, message] : refusals) {
    EXPECT_EQ(messageOf(call), message);
  }
}

TEST(CoreNodeVisitor, NodeNoneDispatchesToItsOverload) {
  struct Recorder : CoreNodeVisitor {
    void visit(const VxNodeNone& node) override { seen = &node; }
    // Stays null if accept dispatches to another overload, so the address comparison below catches
    // that as well as a visit with a copy.
    const VxNodeNone* seen = nullptr;
  } recorder;
  VxNodeNone node(true);
  node.accept(recorder);
  EXPECT_EQ(recorder.seen, &node);
}

TEST(ChunkHeader, NamedConstructorAndFlags) {
  // Taken before the header is built, so the header's time cannot be smaller unless the clock is
  // set back.
  const auto now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  ChunkHeader header(1000, "chunk");
  EXPECT_EQ(header.flags, 0x38u);
  EXPECT_EQ(header.createdTimestamp, 1000u);
  EXPECT_EQ(header.changedTimestamp, 1000u);
  // The subtraction is unsigned: a header time before now would wrap to a huge number and fail, so
  // this one check covers both directions and allows for one change of the second.
  EXPECT_LE(header.systemTime - now, 1u);
  EXPECT_EQ(header.moduleFlags, 0u);
  EXPECT_EQ(header.name, "chunk");

  setFlags(header, 0x1, true);
  EXPECT_TRUE(isFinished(header));
  // Clearing the bit must leave the others alone: flags return to 0x38, with which the three
  // predicates below hold.
  setFlags(header, 0x1, false);
  EXPECT_FALSE(isFinished(header));
  EXPECT_TRUE(isValid(header) && isData(header) && isDisplayed(header));
}

TEST(ChunkHeader, ModuleFlagsReplaceWholeWord) {
  struct Case {
    unsigned mask, value, before, after;
  };
  // The value is shifted up to the mask's lowest bit and cut to the mask: 1 under 0xC becomes 0x4,
  // and the old 0xFF is dropped entirely. With mask 0 nothing changes, so 0x7 stays. 5 under mask
  // 3 is 101 in binary cut to two bits, giving 1.
  for (const auto& c : {Case{0xC, 1, 0xFF, 0x4}, Case{0, 5, 0x7, 0x7}, Case{3, 5, 0, 1}}) {
    ChunkHeader header;
    header.moduleFlags = c.before;
    setModuleFlags(header, c.mask, c.value);
    EXPECT_EQ(header.moduleFlags, c.after) << c.mask << " " << c.value;
  }
}

TEST(ChunkHeader, ApiRecordLayout) {
  auto header = std::make_shared<ChunkHeader>(77, std::string(40, 'n'));
  header->gridColDelta = 2.5;
  header->nenbw = 1.5;
  header->triggerNumber = 9;
  VXChunkHeader record;
  // A pattern other than zero makes bytes that the conversion fails to write visible.
  std::memset(&record, 0xAB, sizeof(record));
  apiChunkHeader(record, header);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
  // The name starts at byte 56 and has room for 31 characters plus a terminator at byte 87, so the
  // 40 characters given are cut.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 56)), std::string(31, 'n'));
  EXPECT_EQ(bytes[87], 0);
  uint64_t created = 0;
  std::memcpy(&created, bytes + 8, 8);
  EXPECT_EQ(created, 77u);
  double delta = 0, nenbw = 0;
  std::memcpy(&delta, bytes + 128, 8);
  std::memcpy(&nenbw, bytes + 176, 8);
  EXPECT_EQ(delta, 2.5);
  EXPECT_EQ(nenbw, 1.5);

  // Without a header every byte is zero, the reserved ones too.
  std::memset(&record, 0xAB, sizeof(record));
  apiChunkHeader(record);
  // The last double checked above starts at 176 and takes 8 bytes, which gives 184. A byte left at
  // 0xAB lowers the count.
  EXPECT_EQ(std::count(bytes, bytes + sizeof(record), 0), 184);
}

TEST(ContinuousTime, UpdateLastTimestampWarnsWhenGoingBack) {
  logging::testing::LogCapture capture;
  ContinuousTime time;
  time.lastTimestamp = 9;
  updateLastTimestamp(time, 5);
  // The smaller timestamp is still stored; going back causes a warning, not a refusal.
  EXPECT_EQ(time.lastTimestamp, 5u);
  EXPECT_NE(capture.text().find("Illegal timestamp 0x0000000000000005 < 0x0000000000000009 (last) detected."),
            std::string::npos)
      << capture.text();
  // Compared with the new last value 5, 6 is progress and logs nothing. Had 9 been kept, a second
  // line would appear.
  updateLastTimestamp(time, 6);
  EXPECT_EQ(capture.lines().size(), 1u);
}

TEST(ContinuousTime, CloneSettingsCopiesOnlySettingsAndLastTimestamp) {
  ContinuousTime from;
  from.detectHoles = from.fillHoles = from.throwIfSampleLoss = true;
  from.lastTimestamp = 42;
  from.timestampDelta = 10;
  ContinuousTime to;
  // These values differ from those in the source or from the defaults, so an accidental copy of
  // the whole struct would show.
  to.timestampDelta = 3;
  to.dataLoss = true;
  to.trigger = 8;
  cloneSettings(from, to);
  EXPECT_TRUE(to.detectHoles && to.fillHoles && to.throwIfSampleLoss);
  EXPECT_EQ(to.lastTimestamp, 42u);
  EXPECT_EQ(to.timestampDelta, 3u);
  EXPECT_TRUE(to.dataLoss);
  EXPECT_EQ(to.trigger, 8u);
}

TEST(StreamingTransition, TimestampForDevice) {
  StreamingTransition transition({{"dev1", 100}, {"dev2", 200}}, true, false, FileFormat::CSV, ";", "C",
                                 "/tmp");
  EXPECT_EQ(transition.timestampForDevice("dev2"), 200u);
  // A device without an entry does not fail: it gets 100, the timestamp of dev1. With no entries
  // at all, the answer is 0.
  EXPECT_EQ(transition.timestampForDevice("dev3"), 100u);
  EXPECT_EQ(transition.fileFormat.csvSeparator, ";");
  EXPECT_EQ(transition.fileFormat.directory, "/tmp");
  StreamingTransition empty({}, false, true, FileFormat::HDF5, "", "", "");
  EXPECT_EQ(empty.timestampForDevice("dev1"), 0u);
}

TEST(FileFormatProperties, ConstructorLeavesModeAndStructureAtZero) {
  // Both enums must stay four bytes wide.
  static_assert(sizeof(SaveMode) == 4 && sizeof(FileFormatProperties::FileStructure) == 4);
  FileFormatProperties properties(FileFormat::HDF5, ";", "de_DE.UTF-8", "/tmp/save", true);
  EXPECT_EQ(properties.format, FileFormat::HDF5);
  EXPECT_EQ(properties.csvSeparator, ";");
  EXPECT_EQ(properties.csvLocale, "de_DE.UTF-8");
  EXPECT_EQ(properties.directory, "/tmp/save");
  EXPECT_EQ(properties.saveMode, SaveMode::Full);
  EXPECT_EQ(properties.fileStructure, FileFormatProperties::FileStructure::OneFile);
  EXPECT_TRUE(properties.simplifiedFileStructure);

  properties.saveMode = SaveMode::Start;
  properties.fileStructure = FileFormatProperties::FileStructure::FilePerChunk;
  // Assignment has to carry the mode and structure too, which the constructor does not take. The
  // numbers 3 and 1 are pinned, so reordering the enumerators breaks this test.
  FileFormatProperties copy;
  copy = properties;
  EXPECT_EQ(static_cast<uint32_t>(copy.saveMode), 3u);
  EXPECT_EQ(static_cast<uint32_t>(copy.fileStructure), 1u);
  EXPECT_FALSE(StreamingTransition({}, true, false, FileFormat::CSV, "", "", "").fileFormat.simplifiedFileStructure);
}

}  // namespace
}  // namespace oxmira
