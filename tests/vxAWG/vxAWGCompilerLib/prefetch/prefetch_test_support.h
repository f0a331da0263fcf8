#pragma once
// Helpers of the cache planner's tests: Tarv text compiled for a device kind through the compiler, with what
// the planner made of it rendered as text: the filled instruction list (registers and labels renumbered in
// the order they first appear, so that rows do not depend on what the front end drew before), the graph
// listing after the loads were placed, the messages, and the planner's findings.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <sstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "errors/exception.h"
#include "vxAWG/cancel_test_support.h"
#include "vxAWG/vxAWGCompilerLib/prefetch/prefetch.h"
#include "vxAWG/vxAWGCompilerLib/tarv_eval_support.h"
#include "vxAWG/vxAWGUtils/wavetable_ir.h"

namespace oxmira::testing {

struct PlanOptions {
  AwgDeviceType kind = AwgDeviceType::kvtys;
  // As the stand-alone compile call sets them for the kind when not given.
  std::optional<bool> waveformCache{};
  std::optional<bool> fifoPlay{};
  uint32_t channelGrouping = 1;
  uint32_t deviceIndex = 0;
  std::shared_ptr<CancelCallback> cancel{};
};

inline bool managesItsCache(AwgDeviceType kind) {
  switch (kind) {
    case AwgDeviceType::wkfeb:
    case AwgDeviceType::kvtys:
    case AwgDeviceType::kvtuwSg:
    case AwgDeviceType::kvten:
    case AwgDeviceType::blqen:
    case AwgDeviceType::dxren:
      return true;
    default:
      return false;
  }
}

// Registers ("R<n>") and labels ("<prefix><n>") renumbered in the order they first appear; R0 stays.
class Renumbering {
 public:
  std::string operator()(const std::string& line) {
    std::string out;
    for (std::size_t i = 0; i < line.size();) {
      const char c = line[i];
      const bool wordStart = i == 0 || !(std::isalnum(static_cast<unsigned char>(line[i - 1])) || line[i - 1] == '_');
      if (wordStart && std::isalpha(static_cast<unsigned char>(c))) {
        std::size_t end = i;
        while (end < line.size() && std::isalpha(static_cast<unsigned char>(line[end]))) ++end;
        std::size_t digits = end;
        while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
        const std::string prefix = line.substr(i, end - i);
        const bool numbered = digits > end && (digits == line.size() || !std::isalnum(static_cast<unsigned char>(line[digits])));
        if (numbered && (prefix == "R" || kLabelPrefixes.count(prefix) != 0)) {
          const std::string name = line.substr(i, digits - i);
          if (name == "R0") {
            out += name;
          } else {
            auto& seen = prefix == "R" ? registers_ : labels_[prefix];
            const auto found = seen.try_emplace(name, prefix == "R" ? seen.size() + 1 : seen.size()).first;
            out += prefix + std::to_string(found->second);
          }
          i = digits;
          continue;
        }
        out += line.substr(i, end - i);
        i = end;
        continue;
      }
      out += c;
      ++i;
    }
    return out;
  }

 private:
  inline static const std::map<std::string, int> kLabelPrefixes = {
      {"play", 0}, {"last", 0}, {"done", 0}, {"start", 0}, {"if", 0}, {"else", 0}, {"end", 0},
      {"while", 0}, {"body", 0}, {"for", 0}, {"repeat", 0}, {"label", 0}};
  std::map<std::string, std::size_t> registers_;
  std::map<std::string, std::map<std::string, std::size_t>> labels_;
};

// The entries of `list`: instructions as renderEntry writes them, renumbered; placeholders as "[<type>]";
// entries the optimizer removed left out.
inline std::vector<std::string> renderPlanned(const AsmList& list) {
  Renumbering renumber;
  std::vector<std::string> lines;
  for (const auto& entry : list.entries) {
    if (entry.instruction.command == Assembler::none) {
      if (entry.node) lines.push_back(renumber("[" + std::string(Node::type2str(entry.node->type)) + "]"));
      continue;
    }
    lines.push_back(renumber(renderEntry(entry)));
  }
  return lines;
}

struct Planned {
  std::vector<std::string> listing;
  // The planner's graph listing once the graph was prepared, and once the loads were placed.
  std::string prepared;
  std::string tree;
  std::vector<LineMessage> messages;
  // What the compilation threw; empty when it did not.
  std::string failure;
  bool interrupted = false;
  int32_t maxBranchLevel = 0;
  bool fits = false;
  bool singleGlobalConfig = false;
  std::vector<int32_t> channelInfo;
  std::shared_ptr<WavetableIR> wavetable;
  AsmList list;
  // The compiler: the wave table's records point at its device constants.
  std::shared_ptr<TestCompiler> compiler;
};

// Compiles `text` with a compiler of `options` through the planner; `setUp` may change the compiler first.
inline Planned planProgram(const std::string& text, const PlanOptions& options = {},
                           const std::function<void(TestCompiler&)>& setUp = {}) {
  auto owner = std::make_shared<TestCompiler>(options.kind);
  TestCompiler& compiler = *owner;
  AWGCompilerConfig& config = compiler.config();
  config.waveformCache = options.waveformCache.value_or(managesItsCache(options.kind));
  config.fifoPlay = options.fifoPlay.value_or(options.kind == AwgDeviceType::wkfeb);
  config.channelGrouping = options.channelGrouping;
  config.deviceIndex = options.deviceIndex;
  Planned planned;
  compiler->setCancelCallback(options.cancel);
  compiler->setPlannerObserver([&planned](const Prefetch& planner, Compiler::PlannerStage stage) {
    std::ostringstream tree;
    planner.print(tree, nullptr, 0);
    if (stage == Compiler::PlannerStage::prepared) planned.prepared = tree.str();
    if (stage != Compiler::PlannerStage::loadsPlaced) return;
    planned.tree = tree.str();
    planned.maxBranchLevel = planner.maxBranchLevel();
    planned.fits = planner.fits();
    planned.singleGlobalConfig = planner.singleGlobalConfig();
  });
  // Last, so that it may put an observer of its own in place of the one above.
  if (setUp) setUp(compiler);
  try {
    compiler->compile(text);
  } catch (const CompilerException& failure) {
    planned.failure = failure.what();
  } catch (const VXInterruptException& failure) {
    planned.interrupted = true;
    planned.failure = failure.what();
  }
  planned.messages = compiler.messages();
  planned.list = compiler->getPlannedAsmList();
  planned.listing = renderPlanned(planned.list);
  planned.channelInfo = compiler->getChannelInfo();
  planned.wavetable = compiler->getWavetableIR();
  planned.compiler = std::move(owner);
  return planned;
}

// The planner's graph listing with the hexadecimal asmIDs and registers renumbered in the order they first
// appear ("asmID #0", "R#1"; R0 stays), cut into lines.
inline std::vector<std::string> normalizeTree(const std::string& tree) {
  std::map<std::string, std::size_t> ids;
  std::map<std::string, std::size_t> registers;
  const auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < tree.size();) {
    const bool id = tree.compare(i, 6, "asmID ") == 0;
    const bool reg = !id && tree[i] == 'R' && i > 0 && tree[i - 1] == ' ' && i + 1 < tree.size() && isHex(tree[i + 1]);
    if (id || reg) {
      std::size_t start = i + (id ? 6 : 1);
      std::size_t end = start;
      while (end < tree.size() && isHex(tree[end])) ++end;
      const std::string value = tree.substr(start, end - start);
      if (reg && value == "0") {
        line += "R0";
      } else {
        auto& seen = id ? ids : registers;
        const std::size_t number = seen.try_emplace(value, seen.size()).first->second;
        line += (id ? "asmID #" : "R#") + std::to_string(number);
      }
      i = end;
      // The further ids of a "pointing to asmID" list.
      while (id && i + 1 < tree.size() && tree[i] == ' ' && isHex(tree[i + 1])) {
        std::size_t more = i + 1;
        while (more < tree.size() && isHex(tree[more])) ++more;
        const std::string next = tree.substr(i + 1, more - i - 1);
        line += " #" + std::to_string(ids.try_emplace(next, ids.size()).first->second);
        i = more;
      }
      continue;
    }
    if (tree[i] == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += tree[i];
    }
    ++i;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// The texts of `messages`, without their lines.
inline std::vector<std::string> messageTexts(const std::vector<LineMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& message : messages) out.push_back(message.second);
  return out;
}

// The lines of `listing` from the first one equal to `from` up to (without) the first one equal to `to`
// after it (to the end for an empty `to`).
inline std::vector<std::string> between(const std::vector<std::string>& listing, const std::string& from,
                                        const std::string& to = {}) {
  auto first = std::find(listing.begin(), listing.end(), from);
  auto last = to.empty() ? listing.end() : std::find(first, listing.end(), to);
  return {first, last};
}

}  // namespace oxmira::testing
