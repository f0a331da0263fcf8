/*
 * Gives nodes their common behaviour: plain appends that throw, NaN as the number value, name
 * checks and poll flags. Names are lowered when stored and compared without regard to case, both
 * through the global locale's facet. Setting the poll flags also drives three virtual switches, so
 * a derived class can react.
 */
#include "nodes/common/vx_node.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <locale>

#include "errors/exception.h"

namespace oxmira {

namespace {
// The facet belongs to the global locale, not to the temporary here, so use the reference at once
// and do not keep it.
const std::ctype<char>& ctypeFacet() {
  return std::use_facet<std::ctype<char>>(std::locale());
}

// The default argument is evaluated at the call, so the error names the append overload, not this
// helper.
[[noreturn]] void throwIllegalMixing(
    const detail::SourceLocation& location = detail::SourceLocation::current()) {
  throwWithLocation(Exception("Illegal mixing of types."), location);
}
}  // namespace

VxNode::VxNode(bool hasTimestamp) : hasTimestamp_(hasTimestamp) {}

VxNode::~VxNode() = default;

void VxNode::append(uint8_t) {
  throwIllegalMixing();
}
void VxNode::append(double) {
  throwIllegalMixing();
}
void VxNode::append(int64_t) {
  throwIllegalMixing();
}
void VxNode::append(uint64_t) {
  throwIllegalMixing();
}

void VxNode::appendData(const VXEvent&) {
  throwWithLocation(Exception("Cannot assign data to VxNode."));
}

double VxNode::toDouble() const {
  return std::numeric_limits<double>::quiet_NaN();
}

void VxNode::setName(std::string_view name) {
  std::string lower(name);
  ctypeFacet().tolower(lower.data(), lower.data() + lower.size());
  name_ = std::move(lower);
}

// The bytes must end in a zero, since the view takes its length from it.
void VxNode::setName(const unsigned char* name) {
  setName(std::string_view(reinterpret_cast<const char*>(name)));
}

void VxNode::checkPath(std::string_view path) const {
  if (name_.empty()) {
    return;
  }
  const auto& ctype = ctypeFacet();
  // Unequal lengths skip the loop, so name_[i] stays in range; `/dev1/a' and `/DEV1/A' match.
  bool match = name_.size() == path.size();
  for (size_t i = 0; match && i < path.size(); ++i) {
    match = ctype.toupper(name_[i]) == ctype.toupper(path[i]);
  }
  if (match) {
    return;
  }
  if (path.empty()) {
    throwWithLocation(
        Exception("Attempting to append data to node '" + name_ + "' from unspecified origin."));
  }
  throwWithLocation(
      Exception("Attempting to append data from node `" + std::string(path) + "' to node '" + name_ + "'."));
}

void VxNode::checkPath(const unsigned char* path) const {
  checkPath(std::string_view(reinterpret_cast<const char*>(path)));
}

void VxNode::setPollFlags(PollFlags flags) {
  pollFlags_ = flags;
  // Cleared bits are passed on as false: 0x9 turns filling and detection on and throwing off.
  fillHoles(hasFlag(flags, PollFlags::FILL));
  detectHoles(hasFlag(flags, PollFlags::DETECT));
  throwIfSampleLoss(hasFlag(flags, PollFlags::THROW));
}

void throwExceptionIllegalIndex(size_t index) {
  throwWithLocation(VXAPIException(fmt::format("Illegal signal index {}.", index)));
}

void throwLastDataChunkNotFound() {
  throwWithLocation(VXAPIException("Accessing last data chunk on empty data."));
}

}  // namespace oxmira
