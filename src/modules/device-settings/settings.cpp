/*
 * Converts between device values, a property tree and settings files in XML or JSON. For a save,
 * `readDeviceSettings` collects the nodes, the append functions turn them into text entries of the
 * tree, and the finished text replaces the file in one step. For a load, the file is read up to a
 * size limit, checked for depth, parsed and searched for a device's entry. Both formats share one
 * tree: XML has attributes and repeated elements, JSON plain children and unnamed array items, and
 * the lookups accept either. The `loadXmlFile` and `loadJsonFile` readers log errors and return an
 * empty document; the `readSettings` ones throw.
 */
#include "modules/device-settings/settings.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>
#include <sstream>
#include <string_view>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/json/error.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/stream_parser.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <fmt/format.h>

#include "device/types/device_option.h"
#include "device/types/device_type.h"
#include "errors/exception.h"
#include "errors/exception_utils.h"
#include "logging/log_record.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_node_tree.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/instances/core_vector_data.h"
#include "session/client_session.h"
#include "utils/filesystem/files.h"
#include "utils/filesystem/regular_file.h"
#include "utils/path/node_path.h"
#include "utils/ptree_json.h"
#include "version/version.h"

namespace oxmira::device_settings {

namespace {

using logging::Severity;
using logging::detail::LogRecord;

// The child name under which Boost's XML reader and writer keep the attributes of an element.
constexpr const char* kAttributes = "<xmlattr>";
constexpr uint32_t kSettingsOnly = 8;

// "<xmlattr>.<name>" in XML, the plain child <name> in JSON.
std::string attributePath(const std::string& name, Format format) {
  return format == Format::Xml ? std::string(kAttributes) + "." + name : name;
}

// The element text of one vector element.
struct VectorTextDispatcher {
  // A reference, not a copy: the dispatcher is good only as long as the bytes it was built from.
  const CoreVectorData::Bytes& bytes;

  template <typename E>
  std::string apply(VectorTypeTag<E>) const {
    // Text ends at the first NUL or, without one, at the end of the bytes, so the terminator never
    // gets into the file. `memchr` is bounded by the size and needs no terminator.
    if constexpr (std::is_same_v<E, char>) {
      if (bytes.empty()) return {};
      const auto* first = reinterpret_cast<const char*>(bytes.data());
      const auto* nul = static_cast<const char*>(std::memchr(first, '\0', bytes.size()));
      return std::string(first, nul != nullptr ? nul : first + bytes.size());
    } else {
      std::string text;
      // Whole elements only: 10 bytes of a 4-byte type give 2 elements and the last 2 bytes are
      // ignored.
      const size_t count = bytes.size() / sizeof(E);
      for (size_t i = 0; i < count; ++i) {
        E element;
        // Copied out because the byte buffer need not be aligned for `E`.
        std::memcpy(&element, bytes.data() + i * sizeof(E), sizeof(E));
        if (i != 0) text.push_back(',');
        text += elementText(element);
      }
      return text;
    }
  }
  std::string error(VXVectorElementType_enum type) const { failWithException(type); }

  template <typename E>
  static std::string elementText(const E& element) {
    if constexpr (detail::kIsComplex<E>) {
      // The parts are joined by "|" because "," already separates elements: 1.5-2i becomes
      // "1.5|-2".
      return fmt::format("{:.6g}|{:.6g}", element.real(), element.imag());
    } else if constexpr (std::is_floating_point_v<E>) {
      return fmt::format("{:.6g}", element);
    } else {
      // `to_string` promotes small integers, so a `uint8_t` of 65 is written as "65" and not as
      // the letter A.
      return std::to_string(element);
    }
  }
};

// Writes `text` to a new file beside `path` and renames it over `path`: the old file stays whole until the
// new one is complete.
void replaceFile(const boost::filesystem::path& path, const std::string& text) {
  // The temporary file has to be in the target's folder, because a rename replaces a file in one
  // step only within one filesystem. A bare file name has no parent and uses the current folder.
  const auto folder = path.has_parent_path() ? path.parent_path() : boost::filesystem::path(".");
  std::random_device random;
  const auto temporary = folder / fmt::format(".{}.{}-{:08x}.tmp", path.filename().string(), ::getpid(), random());
  // Removes the temporary file, then throws with the target's path. The caller passes `errno` as
  // an argument, so the value is taken before the removal can change it.
  const auto fail = [&](int error) {
    boost::system::error_code ignored;
    boost::filesystem::remove(temporary, ignored);
    throwWithLocation(FilesystemException(boost::system::error_code(error, boost::system::system_category()),
                                          path.string(), "Unable to write to file {}"));
  };
  boost::system::error_code result;
  // `noreplace` refuses a name that already exists. In that case the code throws without `fail`,
  // as the file found there is not this call's to remove.
  auto fd = oxmira::open(temporary, openmode::out | openmode::noreplace | openmode::binary, result);
  if (result) {
    throwWithLocation(FilesystemException(result, path.string(), "Unable to write to file {}"));
  }
  size_t done = 0;
  // `write` may take only part of the text, so the loop goes on from `done`. A signal is retried,
  // and a result of 0 is treated as an I/O error so that the loop cannot spin.
  while (done < text.size()) {
    const auto n = ::write(fd.handle(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the new name
  // pointing at an incomplete file.
  if (::fsync(fd.handle()) != 0) fail(errno);
  fd.close();
  if (std::rename(temporary.c_str(), path.c_str()) != 0) fail(errno);
}

// Reads at most `kMaxSettingsFileBytes`; a larger file is refused unread.
std::string readBounded(const boost::filesystem::path& path) {
  // Only a regular file within the limit is read: a pipe or a device at the name is refused unopened.
  RegularFile file(path.string(), kMaxSettingsFileBytes);
  // Tested before the general failure so that an oversized file gets its own message.
  if (file.tooLarge()) throwWithLocation(Exception("Settings file " + path.string() + " is too large."));
  if (!file) {
    throwWithLocation(Exception("Failed to open file '" + path.string() + "' for reading: " + file.reason()));
  }
  std::string data;
  if (!file.readAll(data)) throwWithLocation(Exception("Failed to read file '" + path.string() + "'."));
  return data;
}

// Skips from `at` past the first `end`; false when it never comes.
bool skipPast(std::string_view text, size_t& at, std::string_view end) {
  // On failure `at` is left unchanged; callers stop scanning then.
  const auto found = text.find(end, at);
  if (found == std::string_view::npos) return false;
  at = found + end.size();
  return true;
}

// The deepest element nesting of an XML text, counted before the recursive parser sees it. Markup left open
// at the end ends the count; the parser reports it.
int xmlNestingDepth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  size_t at = 0;
  while ((at = text.find('<', at)) != std::string_view::npos) {
    const auto rest = text.substr(at);
    if (rest.starts_with("<!--")) {
      if (!skipPast(text, at, "-->")) break;
    } else if (rest.starts_with("<![CDATA[")) {
      if (!skipPast(text, at, "]]>")) break;
    } else if (rest.starts_with("<?")) {
      if (!skipPast(text, at, "?>")) break;
    } else if (rest.starts_with("<!")) {
      // A declaration such as DOCTYPE can hold a bracketed subset with its own ">" characters, so
      // only a ">" outside the brackets ends it.
      int brackets = 0;
      for (++at; at < text.size(); ++at) {
        if (text[at] == '[') ++brackets;
        if (text[at] == ']') --brackets;
        if (text[at] == '>' && brackets <= 0) break;
      }
      if (at >= text.size()) break;
      ++at;
    } else if (rest.starts_with("</")) {
      --depth;
      if (!skipPast(text, at, ">")) break;
    } else {
      // A ">" inside a quoted attribute value does not end the tag, so the scan remembers which
      // quote character opened the value.
      char quote = 0;
      for (++at; at < text.size(); ++at) {
        const char c = text[at];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      // An element counts as soon as it opens: a text cut inside a start tag still has its depth.
      if (at >= text.size() || text[at - 1] != '/') deepest = std::max(deepest, ++depth);
      if (at >= text.size()) break;
      ++at;
    }
  }
  return deepest;
}

void refuseDeepNesting(const std::string& what) {
  throwWithLocation(Exception("Settings " + what + " is nested too deeply."));
}

}  // namespace

// ---- writing ------------------------------------------------------------------------------------

Ptree& insertSettings(Ptree& tree, const CalVer& version, Format format) {
  // Reuses an existing `settings` node, which is how other content of the file survives a save,
  // and refreshes its format number and head.
  auto found = tree.find("settings");
  Ptree& settings = found != tree.not_found() ? found->second : tree.push_back({"settings", Ptree()})->second;
  settings.put(attributePath("format", format), std::to_string(kSettingsFormat));
  insertHead(settings, version);
  return settings;
}

void insertHead(Ptree& settings, const CalVer& version) {
  // `put` on an existing node replaces its text and keeps its children, so the values below
  // overwrite the old ones one by one.
  Ptree& head = settings.put("head", std::string());
  head.put("fullVersion",
           fmt::format("{}.{}.{}.{}", version.year(), version.month(), version.patch(), version.build()));
  head.put("version", fmt::format("{}.{}", version.year(), version.month()));
  head.put("revision", std::to_string(version.patch()));
  // The time of the save in seconds since the Unix epoch.
  head.put("modified", std::to_string(static_cast<int64_t>(std::time(nullptr))));
}

Ptree& makeDeviceSettingsPtree(Ptree& tree, Format format) {
  Ptree& settings = insertSettings(tree, getKestroVersion(), format);
  // `push_back` adds a new entry even if one of that name exists, which XML needs for several
  // devices. The reference stays valid while further entries are added.
  return settings.push_back({"deviceSettings", Ptree()})->second;
}

void appendDeviceOptions(Ptree& entry, const DeviceType& deviceType, const std::string& device, Format format) {
  entry.put(attributePath("deviceType", format), toString(deviceType));
  entry.put(attributePath("deviceSerial", format), device);
  Ptree& options = entry.put("options", std::string());
  // `put` keeps the children of an existing node; clearing them prevents a second call from
  // doubling the list.
  options.clear();
  for (const DeviceOption option : deviceType.options()) {
    const auto name = toString(option, deviceType.family());
    if (format == Format::Xml) {
      options.add("option", name);
    } else {
      // Children without a name are how a property tree represents a JSON array.
      options.push_back({"", Ptree(name)});
    }
  }
}

// Builds the tree key of a node for writing, or nothing for a path of another device. With device
// "dev1", "/dev1/sigouts/0/on" splits into "", "dev1", "sigouts", "0" and "on" and becomes
// "nodes.sigouts.ch0.on".
std::optional<std::string> nodeKeyOfPath(const std::string& path, const std::string& device) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    const auto end = slash == std::string::npos ? path.size() : slash;
    // Empty pieces are dropped except the first, so that for a path with a leading slash the
    // device is always `parts[1]`, even after a doubled slash.
    if (end > start || parts.empty()) parts.emplace_back(path.data() + start, end - start);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() >= 2 && parts[1] != device) return std::nullopt;
  std::string key = "nodes";
  size_t i = 0;
  while (i < parts.size() && (parts[i].empty() || parts[i] == device)) ++i;
  for (; i < parts.size(); ++i) {
    key.push_back('.');
    // An XML element name may not begin with a digit, hence the "ch" before channel numbers.
    // `front()` is valid because only the first part can be empty, and that one was passed over
    // above.
    if (std::isdigit(static_cast<unsigned char>(parts[i].front()))) key += "ch";
    key.append(parts[i]);
  }
  return key;
}

// The key for looking a path up, relative to the `nodes` element: "/DEV1/SIGOUTS/0/ON" with device
// "dev1" gives "sigouts.ch0.on". The path is lower-cased but `device` is not, so it must come in
// lower case.
std::string nodeKeyForReading(const std::string& path, const std::string& device) {
  std::string key = boost::algorithm::to_lower_copy(path);
  const std::string prefix = "/" + device + "/";
  if (const auto at = key.find(prefix); at != std::string::npos) key.erase(at, prefix.size());
  std::string out;
  out.reserve(key.size() + 8);
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i] == '/' ? '.' : key[i];
    out.push_back(c);
    if (c == '.' && i + 1 < key.size() && std::isdigit(static_cast<unsigned char>(key[i + 1]))) out += "ch";
  }
  return out;
}

std::string scalarText(double value) {
  // 17 significant digits are enough to get the same double back when the text is parsed; 0.1 is
  // written as "0.10000000000000001".
  return fmt::format("{:.17g}", value);
}

std::string vectorText(const CoreVectorData& value) {
  return dispatchOnVectorType(value.elementType, VectorTextDispatcher{value.vectorData()});
}

namespace {

void appendVector(Ptree& entry, const std::string& key, const CoreVectorData& value, Format format) {
  const auto type = value.elementType;
  // The ASCIIZ type is written as its number, the others by name; `vectorTypeOf` accepts both
  // forms.
  const std::string typeText =
      type == VX_VECTOR_ELEMENT_TYPE_ASCIIZ ? std::to_string(static_cast<int>(type)) : elementTypeToString(type);
  if (format == Format::Xml) {
    Ptree& element = entry.put(key, vectorText(value));
    element.put(std::string(kAttributes) + ".vectortype", typeText);
  } else {
    // JSON has no attributes, so text and type become two members of an object; `vectorForm` reads
    // both layouts.
    Ptree element;
    element.put("value", vectorText(value));
    element.put("vectortype", typeText);
    entry.put_child(key, element);
  }
}

}  // namespace

void appendDeviceSettings(Ptree& entry, const CoreNodeTree& nodes, const std::string& device, Format format) {
  for (const auto& [path, node] : nodes) {
    const auto key = nodeKeyOfPath(path, device);
    // Skips nodes of other devices, which share the tree when several are saved, and entries
    // without a node.
    if (!key || !node) continue;
    if (const auto* vector = dynamic_cast<const VxData<CoreVectorData>*>(node.get())) {
      const CoreVectorData& value = vector->last();
      // A transfer error is logged only; the value received is still written.
      if (value.hasTransferError()) {
        LogRecord(Severity::error) << "Vector transfer error while saving settings. Path: " << *key;
      }
      // The unsigned cast also turns a negative type into a large number, so one comparison covers
      // both ends. The setting is left out and the rest of the device goes on.
      if (static_cast<uint32_t>(value.elementType) > VX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE) {
        LogRecord(Severity::error) << "Unsupported CoreVectorData type " << static_cast<uint32_t>(value.elementType)
                                   << " found while saving settings " << *key;
        continue;
      }
      appendVector(entry, *key, value, format);
    } else if (const auto* complex = dynamic_cast<const VxData<CoreComplex>*>(node.get())) {
      const auto value = complex->last().value;
      Ptree element;
      element.put("real", scalarText(value.real()));
      element.put("imag", scalarText(value.imag()));
      Ptree& placed = entry.put_child(*key, element);
      // Set after the insertion, on the node now in the tree. In XML it is an attribute, in JSON a
      // third member beside "real" and "imag".
      placed.put(attributePath("complextype", format), std::string("double"));
    } else {
      entry.put(*key, scalarText(node->toDouble()));
    }
  }
}

void ptreeToFile(const Ptree& tree, const boost::filesystem::path& path) {
  // The whole document is built in memory first, so an error in the XML writer leaves the existing
  // file untouched.
  std::ostringstream out;
  boost::property_tree::write_xml(out, tree,
                                  boost::property_tree::xml_writer_make_settings<std::string>(' ', 2, "utf-8"));
  replaceFile(path, out.str());
}

void jsonToFile(const boost::json::value& value, const boost::filesystem::path& path) {
  replaceFile(path, boost::json::serialize(value));
}

boost::json::value settingsToJson(const Ptree& tree) {
  return toJson(tree);
}

// Walks the "/"-separated names and creates missing objects: "/settings/uiSettings" on an empty
// object first adds `settings`, then sets `uiSettings` in it. A pointer without a leading slash,
// or a step into a value that is no object, ends the call without setting anything.
void setAtPointer(boost::json::value& document, const std::string& pointer, const boost::json::value& value) {
  if (!pointer.starts_with("/")) return;
  boost::json::value* at = &document;
  size_t start = 1;
  while (true) {
    const auto slash = pointer.find('/', start);
    const std::string name = pointer.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!at->is_object()) return;
    auto& object = at->get_object();
    if (slash == std::string::npos) {
      object[name] = value;
      return;
    }
    auto found = object.find(name);
    at = found != object.end() ? &found->value() : &(object[name] = boost::json::object());
    start = slash + 1;
  }
}

// ---- reading ------------------------------------------------------------------------------------

Ptree parseSettingsXml(const std::string& text) {
  // Counted before `read_xml` runs, since that parser recurses once per element level.
  if (xmlNestingDepth(text) > kMaxSettingsDepth) refuseDeepNesting("XML");
  std::istringstream in(text);
  Ptree tree;
  // Trimming keeps the line breaks and indentation that `ptreeToFile` writes from turning into
  // element text.
  boost::property_tree::read_xml(in, tree, boost::property_tree::xml_parser::trim_whitespace);
  return tree;
}

boost::json::value parseSettingsJson(const std::string& text) {
  boost::json::parse_options options;
  options.max_depth = kMaxSettingsDepth;
  boost::json::stream_parser parser({}, options);
  boost::system::error_code ec;
  parser.write(text.data(), text.size(), ec);
  // `finish` is what reports a text that stops in the middle of a value; `write` alone accepts it
  // as a beginning.
  if (!ec) parser.finish(ec);
  if (ec == boost::json::error::too_deep) refuseDeepNesting("JSON");
  if (ec) throw boost::system::system_error(ec);
  return parser.release();
}

Ptree readSettingsXml(const boost::filesystem::path& path) {
  return parseSettingsXml(readBounded(path));
}

boost::json::value readSettingsJson(const boost::filesystem::path& path) {
  return parseSettingsJson(readBounded(path));
}

Ptree settingsFromJson(const boost::json::value& document) {
  return toPtree(document);
}

namespace {

template <typename Result, typename Read>
Result readTolerantly(const boost::filesystem::path& path, Result empty, Read read) {
  boost::system::error_code ec;
  // A missing file is normal for a first save and is not logged. A failing existence check counts
  // as missing too.
  if (!boost::filesystem::exists(path, ec)) return empty;
  try {
    return read(path);
  } catch (const Exception& e) {
    LogRecord(Severity::error) << "Error during settings read-out (ignored): " << diagnosticInfo(e);
  } catch (const std::exception& e) {
    LogRecord(Severity::error) << "Error reading settings: " << e.what();
  }
  return empty;
}

}  // namespace

Ptree loadXmlFile(const boost::filesystem::path& path) {
  return readTolerantly(path, Ptree(), &readSettingsXml);
}

boost::json::value loadJsonFile(const boost::filesystem::path& path) {
  // The fallback is an empty object instead of null, so callers get a document of the usual kind.
  return readTolerantly(path, boost::json::value(boost::json::object()), &readSettingsJson);
}

bool isOldFormat(const Ptree& tree) {
  // An empty tree is not old, so a save to a new file passes this test.
  return !tree.empty() && tree.find("settings") == tree.not_found() &&
         tree.find("deviceSettings") == tree.not_found();
}

void removeDeviceSettings(Ptree& tree) {
  auto found = tree.find("settings");
  Ptree& holder = found != tree.not_found() ? found->second : tree;
  // Erases every child of that name, so all repeated XML entries go at once.
  holder.erase("deviceSettings");
}

// Tries the XML attribute, then a plain child as in JSON. If neither exists, the value counts as
// "unknown".
bool hasAttributeWithValue(const Ptree& element, const std::string& attribute, const std::string& value) {
  if (const auto found = element.get_optional<std::string>(std::string(kAttributes) + "." + attribute);
      found && *found == value) {
    return true;
  }
  return element.get<std::string>(attribute, "unknown") == value;
}

std::optional<std::reference_wrapper<const Ptree>> getSettingsNodeWithAttribute(const Ptree& tree,
                                                                                const std::string& name,
                                                                                const std::string& attribute,
                                                                                const std::string& value) {
  const auto settings = tree.find("settings");
  if (settings == tree.not_found()) {
    // Without a `settings` node the first entry called `name` is returned whatever its attribute
    // says.
    const auto direct = tree.find(name);
    if (direct == tree.not_found()) return std::nullopt;
    return std::cref(direct->second);
  }
  const Ptree& holder = settings->second;
  if (const auto list = holder.find(name); list != holder.not_found()) {
    // The JSON layout: one list node with unnamed items. XML entries have named children only, so
    // they pass through here and are found by the loop below. The result refers into `tree`, which
    // must outlive it.
    for (const auto& [key, child] : list->second) {
      if (key.empty() && hasAttributeWithValue(child, attribute, value)) return std::cref(child);
    }
  }
  for (const auto& [key, child] : holder) {
    if (key == name && hasAttributeWithValue(child, attribute, value)) return std::cref(child);
  }
  return std::nullopt;
}

// Appends to `values` without clearing it. "1,,2.5" adds 1 and 2.5; a piece that does not start
// with a number makes `stod` throw, with the earlier ones already added.
void csvToVector(const std::string& text, std::vector<double>& values) {
  size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const auto piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!piece.empty()) values.push_back(std::stod(piece));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

void readDeviceSettings(ClientSession& session, CoreNodeTree& tree, const std::string& device) {
  session.sync();
  auto nodes = session.getNodes(NodePaths("/" + device), kSettingsOnly);
  for (auto& node : nodes) {
    // Ownership moves from the list to a shared pointer, and the name is taken from the node
    // afterwards. Entries of other devices already in `tree` are not cleared here, which lets
    // callers gather several devices.
    std::shared_ptr<VxNode> shared(std::move(node));
    const std::string path = shared->name();
    tree.insert(path, shared);
  }
}

}  // namespace oxmira::device_settings
