#pragma once
// The entry points of the block-tree format: a document in, the intermediate sequence out (read, fold,
// check, lower), and a block tree written back as a document.

#include <boost/json/fwd.hpp>
#include <string>
#include <vector>

#include "timeline/timeline/timeline2/core/document.h"
#include "timeline/timeline/timeline2/core/issues.h"
#include "timeline/timeline/timeline2/json/params.h"
#include "version/version.h"

namespace oxmira::timelinelib::block_tree {

// The document's "meta" member.
struct Meta {
  SemVer schemaVersion;
};

template <>
struct TimlineJsonTrait<Meta> {
  static Meta fromJson(const boost::json::value& json);
  static boost::json::value toJson(const Meta& meta);
};

// Reads a parsed and validated document for the device timing. VXIOException with the JSON Pointer of
// the failing value for what cannot be read ("Unsupported timeline-json schema version ({}), consider
// upgrading Kestro." for a version above the one supported), and one listing every error issue of the
// folded tree; warning issues are logged.
// The warnings (a sweep that keeps fewer points than it asked for, because its stop is not above its start or
// the instrument's steps or alignment are longer; a data volume beyond the transfer bandwidth) are appended to
// `warnings` when it is given, one text each, for the caller to tell; otherwise they are logged.
ir::Sequence transformToIr(const boost::json::value& json, const TimingInterface& timing,
                           std::vector<std::string>* warnings = nullptr);

// The document of a block tree, "meta" (always the supported version) before "block".
boost::json::object getTimelineJson(const Block& block, const TimingInterface& timing);

// The text of an issue in the failure message of `transformToIr`.
std::string toString(const Issue& issue);

}  // namespace oxmira::timelinelib::block_tree
