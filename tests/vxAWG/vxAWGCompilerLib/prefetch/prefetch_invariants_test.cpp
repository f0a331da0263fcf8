// Properties of every plan: random play programs (fixed seed) of nested branches and loops compiled for
// kinds with a compiler-managed and a device-managed cache, each checked for a load of its waveform ahead of
// every play, cache entries inside the cache and a placeholder for every node; deep programs; two
// compilations at once; and a cancellation at every stage.

#include <random>
#include <thread>
#include <unordered_set>

#include "prefetch_test_support.h"

namespace oxmira::testing {
namespace {

struct RandomProgram {
  std::string text;
  int plays = 0;
};

// Waveforms of chosen lengths, then statements nested up to three deep: plays, if/else on a var, repeat
// and while loops.
RandomProgram randomProgram(std::mt19937& random, const std::vector<int>& lengths) {
  RandomProgram program;
  program.text = "var x = getUserReg(0);\n";
  const int waves = 1 + static_cast<int>(random() % 5);
  for (int w = 0; w < waves; ++w) {
    program.text += "wave w" + std::to_string(w) + " = rect(" +
                    std::to_string(lengths[random() % lengths.size()]) + ", 0.5);\n";
  }
  std::function<void(int, int)> statements = [&](int depth, int count) {
    for (int i = 0; i < count; ++i) {
      const unsigned kind = depth >= 3 ? 0 : random() % 5;
      const std::string pad(static_cast<std::size_t>(depth) * 2, ' ');
      if (kind <= 1) {
        program.text += pad + "playWave(w" + std::to_string(random() % waves) + ");\n";
        ++program.plays;
      } else if (kind == 2) {
        program.text += pad + "if (x > " + std::to_string(random() % 4) + ") {\n";
        statements(depth + 1, 1 + static_cast<int>(random() % 3));
        program.text += pad + "} else {\n";
        statements(depth + 1, static_cast<int>(random() % 3));
        program.text += pad + "}\n";
      } else if (kind == 3) {
        program.text += pad + "repeat (" + std::to_string(2 + random() % 3) + ") {\n";
        statements(depth + 1, 1 + static_cast<int>(random() % 3));
        program.text += pad + "}\n";
      } else {
        program.text += pad + "while (x > " + std::to_string(random() % 3) + ") {\n";
        statements(depth + 1, 1 + static_cast<int>(random() % 3));
        program.text += pad + "  x = x - 1;\n" + pad + "}\n";
      }
    }
  };
  statements(0, 2 + static_cast<int>(random() % 6));
  return program;
}

// The nodes from `root` in program order: a node, then its bodies, then what follows it.
std::vector<std::shared_ptr<Node>> programOrder(const std::shared_ptr<Node>& root) {
  std::vector<std::shared_ptr<Node>> order;
  std::vector<std::shared_ptr<Node>> stack{root};
  while (!stack.empty()) {
    const std::shared_ptr<Node> node = std::move(stack.back());
    stack.pop_back();
    if (!node) continue;
    order.push_back(node);
    stack.push_back(node->next);
    stack.push_back(node->loop);
    stack.insert(stack.end(), node->branches.rbegin(), node->branches.rend());
  }
  return order;
}

// The violations of the plan's properties, as texts; the placeholder every node needs in the list, by node
// type and entry id, into `placeholders`.
std::vector<std::string> checkPlan(const Prefetch& planner, std::vector<std::pair<std::string, int32_t>>& placeholders) {
  std::vector<std::string> faults;
  std::unordered_set<const Node*> loadsSeen;
  const uint32_t cacheSize = planner.cache()->memorySize();
  for (const auto& node : programOrder(planner.root())) {
    placeholders.emplace_back(Node::type2str(node->type), node->asmId);
    const auto name = node->waveAtCurrentDeviceIndex();
    if (node->type == Node::load && name) {
      loadsSeen.insert(node.get());
      if (const auto& entry = planner.stateOf(node).cachePointer) {
        if (uint64_t{entry->address} + entry->size > cacheSize) faults.push_back("entry of " + *name + " outside the cache");
      }
    }
    if (node->type != Node::play || node->config.dummy || !name) continue;
    const std::shared_ptr<Node> load = node->loadNode.lock();
    if (!load) {
      faults.push_back("play of " + *name + " without load");
    } else if (load->waveAtCurrentDeviceIndex() != name) {
      faults.push_back("play of " + *name + " served by another waveform's load");
    } else if (loadsSeen.count(load.get()) == 0) {
      faults.push_back("play of " + *name + " before its load");
    } else if (!planner.stateOf(load).cachePointer) {
      faults.push_back("load of " + *name + " without cache entry");
    }
  }
  return faults;
}

TEST(PlanInvariants, RandomPlayPrograms) {
  struct Kind {
    PlanOptions options;
    std::vector<int> lengths;
  };
  // Lengths around the cache sizes: 128 KiB on kind 1, 1 MiB on kind 2 (its cache managed by the compiler
  // here), 384 KiB on kind 16.
  const std::vector<Kind> kinds = {{{.kind = AwgDeviceType::rmden}, {32, 100, 1000, 9000, 30000, 70000}},
                                   {{.kind = AwgDeviceType::wkfeb, .waveformCache = false, .fifoPlay = false},
                                    {32, 1000, 40000, 200000, 400000}},
                                   {{.kind = AwgDeviceType::kvtys}, {32, 1000, 50000, 90000}}};
  std::mt19937 random(62);
  int planned = 0;
  for (int round = 0; round < 300; ++round) {
    const Kind& kind = kinds[static_cast<std::size_t>(round) % kinds.size()];
    const RandomProgram program = randomProgram(random, kind.lengths);
    std::vector<std::string> faults;
    std::vector<std::pair<std::string, int32_t>> placeholders;
    bool reached = false;
    const Planned result = planProgram(program.text, kind.options, [&](TestCompiler& compiler) {
      compiler->setPlannerObserver([&](const Prefetch& planner, Compiler::PlannerStage stage) {
        if (stage != Compiler::PlannerStage::placeholdersFilled) return;
        reached = true;
        faults = checkPlan(planner, placeholders);
      });
    });
    std::unordered_set<int32_t> ids;
    for (const auto& entry : result.list.entries) ids.insert(entry.id);
    for (const auto& [type, id] : placeholders) {
      if (ids.count(id) == 0) faults.push_back("no placeholder for " + type);
    }
    SCOPED_TRACE(program.text);
    if (!result.failure.empty()) {
      // Only a cache too small for what one stretch of the program plays may refuse the plan.
      const std::vector<std::string> texts = messageTexts(result.messages);
      EXPECT_NE(std::find(texts.begin(), texts.end(), "prefetch Error: cache memory full"), texts.end())
          << result.failure;
      continue;
    }
    ++planned;
    EXPECT_TRUE(reached);
    EXPECT_EQ(faults, std::vector<std::string>{});
  }
  EXPECT_GT(planned, 250);
}

// Deep nesting and long chains are walked with the planner's own stacks.
TEST(PlanInvariants, DeepAndLongPrograms) {
  std::string nested = "var x = getUserReg(0);\nwave a = rect(64, 0.5);\nwave b = rect(2000, 0.5);\n";
  for (int depth = 0; depth < 300; ++depth) nested += "if (x > " + std::to_string(depth) + ") {\nplayWave(a);\n";
  for (int depth = 0; depth < 300; ++depth) nested += "} else { playWave(b); }\n";
  std::string chain = "wave a = rect(64, 0.5);\nwave b = rect(2000, 0.5);\n";
  for (int play = 0; play < 4000; ++play) chain += play % 2 ? "playWave(a);\n" : "playWave(b);\n";
  for (const AwgDeviceType kind : {AwgDeviceType::rmden, AwgDeviceType::wkfeb, AwgDeviceType::kvtys}) {
    for (const std::string* text : {&nested, &chain}) {
      const Planned planned = planProgram(*text, {.kind = kind});
      EXPECT_EQ(planned.failure, "");
      EXPECT_EQ(planned.messages, std::vector<LineMessage>{});
      EXPECT_FALSE(planned.listing.empty());
    }
  }
}

TEST(PlanInvariants, TwoCompilationsAtOnceGiveTheirOwnListings) {
  const std::string first =
      "var x = getUserReg(0);\nwave a = rect(70000, 0.5);\nwave b = rect(100, 0.5);\n"
      "repeat (3) {\n  if (x) { playWave(a); } else { playWave(b); }\n}\nplayWave(a);\n";
  const std::string second = "wave c = rect(3000, 0.5);\nwave d = rect(64, 0.5);\nplayWave(c);\nplayWave(d);\nplayWave(c);\n";
  const std::vector<std::string> firstAlone = planProgram(first, {.kind = AwgDeviceType::rmden}).listing;
  const std::vector<std::string> secondAlone = planProgram(second, {.kind = AwgDeviceType::wkfeb}).listing;
  ASSERT_FALSE(firstAlone.empty());
  ASSERT_FALSE(secondAlone.empty());
  for (int round = 0; round < 4; ++round) {
    std::vector<std::string> firstTogether;
    std::vector<std::string> secondTogether;
    std::thread one([&] { firstTogether = planProgram(first, {.kind = AwgDeviceType::rmden}).listing; });
    std::thread two([&] { secondTogether = planProgram(second, {.kind = AwgDeviceType::wkfeb}).listing; });
    one.join();
    two.join();
    EXPECT_EQ(firstTogether, firstAlone);
    EXPECT_EQ(secondTogether, secondAlone);
  }
}

// A cancellation seen by any stage ends the compilation as cancelled, and no half-filled list is kept.
TEST(PlanInvariants, CancellationIsReportedNotHidden) {
  std::string program = "var x = getUserReg(0);\nwave a = rect(70000, 0.5);\nwave b = rect(100, 0.5);\n";
  for (int block = 0; block < 3000; ++block) program += "if (x) { playWave(a); } else { playWave(b); }\n";
  const Planned whole = planProgram(program, {.kind = AwgDeviceType::rmden});
  ASSERT_EQ(whole.failure, "");
  for (const int after : {0, 1, 50, 2000}) {
    SCOPED_TRACE(after);
    auto cancel = std::make_shared<CountingCancel>(after);
    const Planned planned = planProgram(program, {.kind = AwgDeviceType::rmden, .cancel = cancel});
    EXPECT_TRUE(planned.interrupted) << planned.failure;
    EXPECT_TRUE(planned.list.entries.empty());
  }
}

}  // namespace
}  // namespace oxmira::testing
