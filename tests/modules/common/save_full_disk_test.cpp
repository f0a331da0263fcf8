// Saves on a file system that fills while they write, in every format: the room the writers have is given by
// the savers' write budget (save_room.h), so the failure comes at the same points as on a full disk, without
// one. A failed save is told with the file and the system's reason, leaves nothing (no file, no folder, no
// object of the HDF5 library), and a save with room afterwards writes everything.

#include <gtest/gtest.h>
#include <hdf5.h>

#include <boost/filesystem/operations.hpp>
#include <set>
#include <string>
#include <vector>

#include "device/types/device_type.h"
#include "errors/exception.h"
#include "errors/exception_utils.h"
#include "modules/common/save_interface.h"
#include "modules/common/save_room.h"
#include "modules/common/text_save_support.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"

namespace oxmira {
namespace {

namespace fs = boost::filesystem;
using testing::SaveRoom;
using text_save_testing::chunkOf;
using text_save_testing::nodeOf;
using text_save_testing::ScopedVariables;
using text_save_testing::TempDir;

// `count` values on a grid of `columns` columns, as a grid acquisition hands them over.
std::shared_ptr<VxData<CoreDouble>> gridOfValues(uint32_t columns, uint32_t count) {
  ChunkHeader header;
  header.gridCols = columns;
  header.gridRows = count / columns;
  header.createdTimestamp = 100;
  std::vector<CoreDouble> values;
  for (uint32_t i = 0; i < count; ++i) {
    values.emplace_back(1000 + i, 0.5 * i);
  }
  return nodeOf<CoreDouble>({chunkOf(std::move(values), header)}, true, true);
}

std::shared_ptr<VxData<CoreImpedanceSample>> impedances(uint32_t count) {
  std::vector<CoreImpedanceSample> samples(count);
  for (uint32_t i = 0; i < count; ++i) {
    samples[i].timestamp = 1000 + i;
    samples[i].frequency = 1000.0 + i;
    samples[i].realz = 1.0;
  }
  auto node = nodeOf<CoreImpedanceSample>({chunkOf(std::move(samples))}, true, true);
  node->setTimeBase(1e-3);
  return node;
}

// A small node first, a large one after it, so that the first node's files fit into rooms the second's do
// not, and a node of two chunks.
CoreNodeTree smallThenLarge() {
  CoreNodeTree tree;
  tree.insert("/dev12/demods/0/sample.r",
              nodeOf<CoreDouble>({chunkOf<CoreDouble>({{1, 1.0}}), chunkOf<CoreDouble>({{2, 2.0}})}, true, false));
  tree.insert("/dev12/demods/0/sample.x", gridOfValues(10, 100));
  tree.insert("/dev12/demods/0/sample.y", gridOfValues(100, 20000));
  tree.insert("/dev12/imps/0/sample", impedances(20));
  tree.insert("/dev12/imps/1/sample", impedances(4000));
  return tree;
}

// Every file below `folder`, by its path relative to it.
std::set<std::string> filesBelow(const fs::path& folder) {
  std::set<std::string> files;
  if (fs::exists(folder)) {
    for (fs::recursive_directory_iterator entry(folder), end; entry != end; ++entry) {
      files.insert(fs::relative(entry->path(), folder).string());
    }
  }
  return files;
}

long openHdf5Objects() {
  return static_cast<long>(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_ALL));
}

class FullDiskSave : public ::testing::Test {
 protected:
  // Saves smallThenLarge() as `format` into a new numbered folder of "full" (a sequence takes the chunks out of
  // the tree it saves); the failures counted so far.
  uint64_t save(FileFormat format, SaveMode mode) {
    FileFormatProperties properties(format, ";", "C", base_.string(), false);
    properties.saveMode = mode;
    saver_.save(smallThenLarge(), base_.string(), "full", properties, "DAQ", DeviceType());
    return saver_.failures().total();
  }

  TempDir home_;
  // The ZView writer's template lies in the settings folder below the home folder.
  ScopedVariables environment_{{"HOME", home_.string()}, {"TZ", "UTC0"}};
  TempDir folder_;
  fs::path base_ = fs::path(folder_.string()) / "base";
  detail::SaveInterface saver_{""};
};

// Every format, for a room of nothing (the disk full before the save), of a few bytes, of part of the first
// node and of the first node but not the second: each failed save is told once with a file of its folder and
// the system's reason, and leaves nothing at all; the save with room that follows writes the files a save
// with room always writes.
TEST_F(FullDiskSave, EveryFormatLeavesNothingOfASaveThatRunsOutOfRoom) {
  const struct {
    const char* name;
    FileFormat format;
    SaveMode mode;
    const char* extension;
  } formats[] = {
      {"hdf5", FileFormat::HDF5, SaveMode::Full, ".h5"},
      {"mat", FileFormat::MATLAB, SaveMode::Full, ".mat"},
      // A sequence writes one MAT file per chunk.
      {"mat sequence", FileFormat::MATLAB, SaveMode::Start, ".mat"},
      {"csv", FileFormat::CSV, SaveMode::Full, ".csv"},
      {"zview", FileFormat::ZView, SaveMode::Full, ".txt"},
      {"sxm", FileFormat::SXM, SaveMode::Full, ".sxm"},
  };
  for (const auto& format : formats) {
    SCOPED_TRACE(format.name);
    uint64_t failures = saver_.failures().total();
    // A first save makes what lasts beyond a save (the ZView writer's template); the second counts its bytes.
    ASSERT_EQ(save(format.format, format.mode), failures);
    fs::remove_all(base_);
    int64_t needed = 0;
    {
      const SaveRoom counting;
      ASSERT_EQ(save(format.format, format.mode), failures);
      needed = counting.used();
    }
    const std::set<std::string> written = filesBelow(base_);
    ASSERT_FALSE(written.empty());
    // The save's own folder, which every save of this test takes anew.
    const std::string folder = (base_ / written.begin()->substr(0, written.begin()->find('/'))).string();
    fs::remove_all(folder);
    for (const int64_t room : {int64_t{0}, int64_t{1}, needed / 100, needed / 4, needed / 2, needed - 1}) {
      SCOPED_TRACE(std::to_string(room) + " of " + std::to_string(needed) + " bytes");
      {
        const SaveRoom limited(room);
        ASSERT_EQ(save(format.format, format.mode), ++failures);
      }
      const std::string told = extractMessage(saver_.failures().newest());
      EXPECT_EQ(told.rfind("The saving module could not save '" + folder + "': ", 0), 0u) << told;
      EXPECT_NE(told.find(folder + "/"), std::string::npos) << told;
      EXPECT_NE(told.find(format.extension), std::string::npos) << told;
      EXPECT_NE(told.find("No space left on device"), std::string::npos) << told;
      EXPECT_EQ(filesBelow(base_), std::set<std::string>{});
      EXPECT_EQ(openHdf5Objects(), 0);
    }
    EXPECT_EQ(save(format.format, format.mode), failures);
    EXPECT_EQ(filesBelow(base_), written);
  }
}

// A sequence's save that runs out of room takes back only its own lines and files: the folder and what the saves
// before it wrote stay, and the sequence goes on into them.
TEST_F(FullDiskSave, AFailedSaveOfASequenceLeavesTheSequencesFilesBeforeIt) {
  for (const FileFormat format : {FileFormat::CSV, FileFormat::MATLAB}) {
    SCOPED_TRACE(static_cast<int>(format));
    fs::remove_all(base_);
    const uint64_t failures = saver_.failures().total();
    save(format, SaveMode::Start);
    const auto before = text_save_testing::folderContents(base_);
    ASSERT_FALSE(before.empty());
    {
      const SaveRoom limited(1000);
      EXPECT_EQ(save(format, SaveMode::Continue), failures + 1);
    }
    EXPECT_EQ(text_save_testing::folderContents(base_), before);
    EXPECT_EQ(save(format, SaveMode::Continue), failures + 1);
    const auto after = text_save_testing::folderContents(base_);
    EXPECT_EQ(after.size(), format == FileFormat::MATLAB ? before.size() + 2 : before.size());
    EXPECT_NE(after, before);
  }
}

}  // namespace
}  // namespace oxmira
