#pragma once
// The room the savers' writes have, for the tests of saves on a filling file system: while a `SaveRoom`
// lives, the writes of every saver take that many more bytes and then fail with ENOSPC, as on a disk that has
// just filled. Process-wide: a test that holds one writes nothing else meanwhile.

#include <cstdint>

#include "modules/common/save_interface_commons.h"

namespace oxmira::testing {

class SaveRoom {
 public:
  // Room that no test fills: the bytes a save writes are counted.
  static constexpr int64_t kPlenty = int64_t{1} << 50;

  explicit SaveRoom(int64_t bytes = kPlenty) : bytes_(bytes) { detail::setSaveWriteBudget(bytes); }
  ~SaveRoom() { detail::setSaveWriteBudget(-1); }
  SaveRoom(const SaveRoom&) = delete;
  SaveRoom& operator=(const SaveRoom&) = delete;

  // The bytes written since the room was given.
  int64_t used() const { return bytes_ - detail::saveWriteBudget(); }

 private:
  int64_t bytes_;
};

}  // namespace oxmira::testing
