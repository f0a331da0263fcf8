#include "faults.h"

#include <limits>
#include <stdexcept>

#include "binmsg_frames.h"
#include "text_util.h"

namespace oxmira::testpeer {

namespace {

[[noreturn]] void badFault(const std::string& why) {
  throw std::invalid_argument(why);
}

template <typename T>
T numberOf(std::string_view key, std::string_view value) {
  const auto n = parseUnsigned(value);
  if (!n || *n > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
    badFault("bad number for " + std::string(key) + ": " + std::string(value));
  }
  return static_cast<T>(*n);
}

Bytes hexOf(std::string_view key, std::string_view value) {
  auto bytes = fromHex(value);
  if (!bytes) badFault("bad hex for " + std::string(key) + ": " + std::string(value));
  return *bytes;
}

FrameSpec parseFrameSpec(std::string_view text) {
  const auto parts = split(text, ':');
  if (parts.size() < 2 || parts.size() > 3)
    badFault("replacement frame is TYPE[:REF]:HEX, got " + std::string(text));
  FrameSpec frame;
  const auto type = binmsg::parseMessageType(parts[0]);
  if (!type) badFault("unknown message type " + parts[0]);
  frame.type = *type;
  if (parts.size() == 3 && parts[1] != "*") frame.reference = numberOf<uint16_t>("reference", parts[1]);
  frame.payload = hexOf("replace", parts.back());
  return frame;
}

// Reads one `key[=value]` action word into `actions`; false when the word is no action.
bool parseAction(std::string_view key, std::string_view value, FaultActions& actions) {
  if (key == "close") {
    actions.close = true;
  } else if (key == "close-kernels") {
    actions.close = true;
    actions.closeKernels = true;
  } else if (key == "rst") {
    actions.rst = true;
  } else if (key == "stall") {
    actions.stall = true;
  } else if (key == "blackhole") {
    actions.blackhole = true;
  } else if (key == "truncate") {
    actions.truncate = numberOf<size_t>(key, value);
  } else if (key == "delay") {
    actions.delayMs = numberOf<uint32_t>(key, value);
  } else if (key == "garbage") {
    actions.garbage = hexOf(key, value);
  } else if (key == "raw") {
    actions.raw = hexOf(key, value);
  } else if (key == "replace") {
    // Frames for binary messages; anything else is a Cap'n Proto answer.
    if (value.find(':') == std::string_view::npos) {
      actions.answer = std::string(value);
      return true;
    }
    std::vector<FrameSpec> frames;
    for (const auto& part : split(value, '+')) frames.push_back(parseFrameSpec(part));
    actions.replace = std::move(frames);
  } else if (key == "dribble") {
    actions.dribble = numberOf<size_t>(key, value);
    if (*actions.dribble == 0) badFault("dribble needs a piece size above 0");
  } else if (key == "error") {
    const auto comma = value.find(',');
    const auto code = numberOf<uint16_t>(key, value.substr(0, comma));
    actions.error = {code, comma == std::string_view::npos ? "" : percentDecode(value.substr(comma + 1))};
  } else if (key == "nodeerror") {
    actions.nodeError = numberOf<uint16_t>(key, value);
  } else if (key == "vtype") {
    actions.valueType = numberOf<uint16_t>(key, value);
  } else if (key == "vcount") {
    actions.valueCount = numberOf<uint32_t>(key, value);
  } else if (key == "vpathlen") {
    actions.valuePathLength = numberOf<uint16_t>(key, value);
  } else {
    return false;
  }
  return true;
}

bool hasAction(const FaultActions& a) {
  return a.close || a.rst || a.stall || a.blackhole || a.closeAfter || a.truncate || a.delayMs || !a.garbage.empty() ||
         a.raw || a.replace || a.answer || a.dribble || a.error || a.nodeError || a.valueType ||
         a.valueCount || a.valuePathLength;
}

bool portMatches(const Fault& f, std::string_view port) {
  return f.where == "any" || f.where == port;
}

bool requestMatches(const Fault& f, const RequestInfo& r) {
  if (f.requestType && f.requestType != r.type) return false;
  if (f.requestMethod && *f.requestMethod != toLower(r.method)) return false;
  if (f.pathGlob && !globMatch(*f.pathGlob, r.path)) return false;
  if (f.nth && *f.nth != r.index) return false;
  if (f.from && r.index < *f.from) return false;
  return true;
}

}  // namespace

uint64_t FaultPlan::arm(std::string_view spec) {
  const auto words = split(trim(spec), ' ', true);
  // `close-after=N` is trigger and action in one word.
  if (words.size() < 2) badFault("a fault is <where> <trigger> <action> [count=N]");
  Fault fault;
  fault.spec = std::string(trim(spec));
  fault.where = toLower(words[0]);
  fault.remaining = 1;
  std::optional<FaultStage> stage;
  const auto setStage = [&stage](FaultStage s) {
    if (stage && *stage != s) badFault("a fault has triggers of one kind only");
    stage = s;
  };
  for (size_t i = 1; i < words.size(); ++i) {
    const auto& word = words[i];
    const auto eq = word.find('=');
    const std::string key = toLower(word.substr(0, eq));
    const std::string_view value =
        eq == std::string::npos ? std::string_view() : std::string_view(word).substr(eq + 1);
    if (key == "accept") {
      setStage(FaultStage::Accept);
    } else if (key == "after-hello") {
      setStage(FaultStage::AfterHello);
    } else if (key == "request") {
      setStage(FaultStage::Request);
      fault.requestType = binmsg::parseMessageType(value);
      // Not a binary-message type: a Cap'n Proto method name (checked when a call comes).
      if (!fault.requestType) fault.requestMethod = toLower(value);
      if (value.empty()) badFault("request= needs a type or a method");
    } else if (key == "path") {
      setStage(FaultStage::Request);
      fault.pathGlob = std::string(value);
    } else if (key == "nth") {
      setStage(FaultStage::Request);
      fault.nth = numberOf<uint64_t>(key, value);
    } else if (key == "from") {
      setStage(FaultStage::Request);
      fault.from = numberOf<uint64_t>(key, value);
    } else if (key == "close-after") {
      setStage(FaultStage::Request);
      fault.nth = numberOf<uint64_t>(key, value);
      fault.actions.closeAfter = true;
    } else if (key == "count") {
      fault.remaining =
          value == "always" ? std::nullopt : std::optional<uint64_t>(numberOf<uint64_t>(key, value));
    } else if (!parseAction(key, value, fault.actions)) {
      badFault("unknown fault word " + word);
    }
  }
  if (!stage) badFault("a fault needs a trigger");
  if (!hasAction(fault.actions)) badFault("a fault needs an action");
  if (fault.actions.nodeError && !fault.pathGlob) badFault("nodeerror needs path=<glob>");
  if (fault.actions.closeAfter &&
      (fault.actions.close || fault.actions.rst || fault.actions.stall || fault.actions.blackhole)) {
    badFault("close-after answers the request: it takes no close, rst, stall or blackhole");
  }
  fault.stage = *stage;
  fault.id = nextId_++;
  faults_.push_back(std::move(fault));
  return faults_.back().id;
}

bool FaultPlan::disarm(uint64_t id) {
  return std::erase_if(faults_, [id](const Fault& f) { return f.id == id; }) > 0;
}

std::optional<Fault> FaultPlan::consume(size_t index) {
  Fault copy = faults_[index];
  if (faults_[index].remaining && --*faults_[index].remaining == 0) {
    faults_.erase(faults_.begin() + static_cast<std::ptrdiff_t>(index));
  }
  return copy;
}

std::optional<Fault> FaultPlan::take(FaultStage stage, std::string_view port, const RequestInfo* request) {
  for (size_t i = 0; i < faults_.size(); ++i) {
    const auto& f = faults_[i];
    if (f.stage != stage || f.actions.nodeError || !portMatches(f, port)) continue;
    if (stage == FaultStage::Request && (!request || !requestMatches(f, *request))) continue;
    return consume(i);
  }
  return std::nullopt;
}

std::optional<Fault> FaultPlan::takeNodeError(std::string_view port, std::string_view nodePath) {
  for (size_t i = 0; i < faults_.size(); ++i) {
    const auto& f = faults_[i];
    if (f.actions.nodeError && portMatches(f, port) && globMatch(*f.pathGlob, nodePath)) return consume(i);
  }
  return std::nullopt;
}

}  // namespace oxmira::testpeer
