#pragma once
// What the CSV, SXM and ZView writers share beyond the save-file base: filling ${name} placeholders of their
// text templates, printf-style formatting of the values, the local calendar time of header dates, one file
// name per node path within a saver, and the walk of a saver over a node tree.

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/exception_logging.h"
#include "modules/common/save_interface_commons.h"
#include "nodes/common/core_node_tree.h"
#include "nodes/common/vx_node.h"

namespace oxmira {

// Replaces every "${name}" of `text` whose name `valueOf` knows by the text `valueOf` returns for it, in one
// pass: replacement texts are never searched again, so a value such as a file path holding "${day}" is kept
// as it is. Placeholders that `valueOf` does not know (it returns nothing) stay unchanged.
template <typename ValueOf>
std::string fillPlaceholdersBy(std::string_view text, ValueOf&& valueOf) {
  std::string result;
  result.reserve(text.size());
  size_t from = 0;
  for (size_t open = text.find("${"); open != std::string_view::npos; open = text.find("${", from)) {
    const size_t close = text.find('}', open + 2);
    if (close == std::string_view::npos) {
      break;
    }
    result.append(text, from, open - from);
    const std::optional<std::string> value = valueOf(text.substr(open + 2, close - open - 2));
    if (value) {
      result += *value;
    } else {
      result.append(text, open, close + 1 - open);
    }
    from = close + 1;
  }
  result.append(text, from);
  return result;
}

// Placeholder names with their texts.
using PlaceholderValues = std::vector<std::pair<std::string_view, std::string>>;

// fillPlaceholdersBy with the texts of a table (the first entry of a name counts).
std::string fillPlaceholders(std::string_view text, const PlaceholderValues& values);

// `value` formatted printf-style by Boost.Format under the classic locale ("%E" gives 1.000000E+03, "%02d"
// 07, "%d" a decimal integer; NaN prints as nan or NAN as the format's case says).
std::string printfFormat(const char* format, double value);
std::string printfFormat(const char* format, uint64_t value);
std::string printfFormat(const char* format, int64_t value);
std::string printfFormat(const char* format, const std::string& value);

// Calendar fields of a time in the local time zone (TZ, through localtime_r).
struct LocalDateTime {
  int year = 0;
  // 1 to 12
  int month = 0;
  int day = 0;
  int hours = 0;
  int minutes = 0;
  int seconds = 0;
};
// Seconds since 1970-01-01 UTC in local time. A time without a local date in the years 1400 to 9999, or one
// the platform cannot convert, raises Exception (invalid argument).
LocalDateTime toLocalDateTime(int64_t unixSeconds);
// The placeholders of a date and time: "year" ("%d"), "month", "day", "hours", "minutes" and "seconds"
// (each "%02d").
PlaceholderValues dateTimePlaceholders(const LocalDateTime& time);
// English three-letter month name, "Jan" to "Dec" for 1 to 12; empty otherwise.
std::string_view monthAbbreviation(int month);

// The source of "now" for file headers, seconds since 1970-01-01 UTC; injectable so that tests can fix it.
using WallClock = std::function<int64_t()>;
WallClock systemWallClock();

// One file name per node path within a saver. Node paths fold into file names (outer slashes removed, "/"
// and "." replaced by "_", unsafe characters dropped), so /dev1/a.b, /dev1/a_b and /dev1/a/b all ask for
// dev1_a_b. The first path keeps its name; a later one gets "-2", "-3", ... appended, whichever first makes
// every one of its names free, and a warning says so.
class SaveFileNames {
 public:
  // The key to build the node's save file with (the base names its files after the key's file-system form):
  // `nodePath` itself when its names are free, otherwise its folded name with the suffix. `suffixes` are the
  // name endings the writer adds for its other files (the empty ending, the data file, is always included),
  // such as "_header" for the chunk-information file of CSV data. A path claimed before gets its key again.
  std::string claim(const std::string& nodePath, const std::vector<std::string>& suffixes = {});

 private:
  // The claimed names in their safe file-system form.
  std::set<std::string> claimed_;
  // The key of every path claimed.
  std::map<std::string, std::string> keys_;
};

// Walks a tree for a saver: for every node in path order, `write(file, node)` with the node's file, which
// `make(path)` makes the first time the saver meets the path (a failed make leaves no entry). Entries without
// node are passed over. Returns the largest chunk count of the tree's nodes, 0 for an empty tree.
template <typename Files, typename Make, typename Write>
uint64_t saveTreeNodes(const CoreNodeTree& tree, Files& files, Make&& make, Write&& write) {
  uint64_t largest = 0;
  for (const auto& [path, node] : tree) {
    if (!node) {
      continue;
    }
    auto found = files.find(path);
    if (found == files.end()) {
      found = files.emplace(path, make(path)).first;
    }
    write(found->second, *node);
    largest = std::max<uint64_t>(largest, node->size());
  }
  return largest;
}

// saveTreeNodes for a saver of several files whose files go into place together: every node's files join one
// set, committed when the last node is written. When any node fails, none of the save's files stays (new ones
// are removed, appended ones cut back) and every file met returns to its `savePoint()` from before the save.
template <typename Files, typename Make, typename Write>
uint64_t saveTreeNodesTogether(const CoreNodeTree& tree, Files& files, Make&& make, Write&& write) {
  SaveFileSet set;
  const uint64_t chunks = saveTreeNodes(tree, files, make, [&](const auto& file, const VxNode& node) {
    set.onDiscard([file, point = file->savePoint()] { file->returnTo(point); });
    const JoinedFileSet joined(*file, set);
    write(file, node);
  });
  set.commit();
  return chunks;
}

// Runs `work` (a node writer's writing and closing of its files); when it fails, `discard` drops the files
// being written (under a scope guard, which logs what `discard` might throw) before the error passes on.
template <typename Work, typename Discard>
void completeOrDiscard(Work&& work, Discard&& discard) {
  bool completed = false;
  const LoggedScopeExit discardUnlessCompleted([&] {
    if (!completed) {
      discard();
    }
  });
  work();
  completed = true;
}

// The bytes of all files of a saver (a map from node path to a shared file).
template <typename Files>
uint64_t bytesSavedOf(const Files& files) {
  uint64_t bytes = 0;
  for (const auto& entry : files) {
    bytes += entry.second->getBytesSaved();
  }
  return bytes;
}

}  // namespace oxmira
