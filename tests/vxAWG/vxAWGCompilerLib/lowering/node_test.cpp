// The play graph's nodes: their ids, their JSON form and links, and the graph edits the cache planner and
// the optimizer make (insert, swap, clone, remove, relink).

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "errors/exception.h"
#include "support/exception_message.h"
#include "vxAWG/vxAWGCompilerLib/lowering/node.h"

namespace oxmira::testing {
namespace {

// Small graphs are wired by hand, changed by one operation, and then checked from both ends of
// each link that matters. A node owns its successor, loop body and branch heads through shared
// pointers, while parent and plays are weak, so an edit has to keep the owning link and the way
// back in step. New nodes take their id from the static Node::idCounter_, which tests that compare
// ids set first. In JSON a link is the target's node id, or -1 for none; fromJson restores the
// plain fields, and installPointers turns ids into pointers once all nodes exist.
std::shared_ptr<Node> nodeOf(Node::NodeType type, int32_t asmId = 0, int32_t slots = 1) {
  return std::make_shared<Node>(type, asmId, slots);
}

// Links `chain` by `next` under `parent`, each child's parent set.
void chainUnder(const std::shared_ptr<Node>& parent, const std::vector<std::shared_ptr<Node>>& chain) {
  auto above = parent;
  for (const auto& node : chain) {
    above->next = node;
    // The way back is weak; an owning one would make parent and child keep each other alive.
    node->parent = above;
    above = node;
  }
}

TEST(Node, IdsTypesAndText) {
  Node::idCounter_ = 0;
  EXPECT_EQ(nodeOf(Node::play)->nodeId, 0);
  EXPECT_EQ(nodeOf(Node::play)->nodeId, 1);
  // The word "unknown" works in one direction only: a value without a name is printed so, but
  // reading the word back throws.
  EXPECT_STREQ(Node::type2str(static_cast<Node::NodeType>(1024)), "unknown");
  EXPECT_THROW(Node::str2type("unknown"), std::out_of_range);
  EXPECT_EQ(Node::str2type("sync_vantok"), Node::syncVantok);
  EXPECT_EQ(nodeOf(Node::play, 5)->toString(), "Node (asm id 5, type play)");
  const auto node = nodeOf(Node::lock, 1, 2);
  // Before a device index and a wave are set, the look-up gives no value instead of failing.
  EXPECT_EQ(node->waveAtCurrentDeviceIndex(), std::nullopt);
  node->deviceIndex = 1;
  node->wavesPerDev[1] = "w";
  EXPECT_EQ(node->waveAtCurrentDeviceIndex(), "w");
}

TEST(Node, JsonFormAndLinks) {
  // From 7 on, the loop becomes node 7 and the body node 8, which leaves the counter at 9.
  Node::idCounter_ = 7;
  const auto loop = nodeOf(Node::loopNode, 3);
  const auto body = nodeOf(Node::play, 4, 3);
  body->wavesPerDev[1] = "w";
  body->deviceIndex = 1;
  body->lengthReg = AsmRegister(2);
  body->length = 64;
  body->trig = -3;
  body->defaultPrecompFlags = 5;
  body->config.rate = 2;
  loop->loop = body;
  body->parent = loop;
  loop->plays.push_back(body);
  // Maps each node's own asmId to the number written in its place: the body's 4 appears as 40 in
  // the JSON, while its nodeId stays 8.
  const std::map<int32_t, int32_t> numbers{{3, 30}, {4, 40}};
  EXPECT_EQ(
      boost::json::serialize(body->toJson(numbers)),
      R"({"nodeId":8,"asmId":40,"wavesPerDev":["","w",""],"deviceIndex":1,"type":"play","length":64,)"
      R"("lengthReg":2,"indexOffsetReg":-1,"tableIndex":-1,"play":[],"next":-1,"branches":[],"loop":-1,)"
      R"("parent":7,"globalRate":-1,"defaultPrecompFlags":5,"loopBodyRunsAtLeastOnce":false,)"
      R"("branchMaySkipAllBodies":false,"trig":-3,)"
      R"("config":{"channelMask":4294967295,"rate":2,"suppress":0,"is4Channel":false,"markerBits":0,)"
      R"("trigger":0,"precompFlags":0,"now":false,"hold":false,"dummy":false},)"
      R"("currentCwvf":{"channelMask":4294967295,"rate":0,"suppress":0,"is4Channel":false,"markerBits":0,)"
      R"("trigger":0,"precompFlags":0,"now":false,"hold":false,"dummy":false},)"
      R"("incomingCwvf":{"channelMask":4294967295,"rate":0,"suppress":0,"is4Channel":false,"markerBits":0,)"
      R"("trigger":0,"precompFlags":0,"now":false,"hold":false,"dummy":false}})");
  // A node whose asmId is not in the map cannot be written; it throws instead of putting out a
  // number that leads to no entry.
  EXPECT_THROW(body->toJson({}), std::out_of_range);

  // Read back: same fields and id, the counter untouched, links installed afterwards.
  boost::json::value loopJson = loop->toJson(numbers);
  boost::json::value bodyJson = body->toJson(numbers);
  // This key may be missing, in which case the node gets a default PlayConfig; a missing asmId,
  // tried further down, is refused.
  bodyJson.as_object().erase("incomingCwvf");
  // An id the counter would not give next shows that the reader takes it from the JSON. The loop's
  // links are changed to 40 to match, and 99 belongs to no node.
  bodyJson.as_object()["nodeId"] = 40;
  loopJson.as_object()["loop"] = 40;
  loopJson.as_object()["play"] = boost::json::array{40, 99};
  const auto readLoop = Node::fromJson(loopJson);
  const auto readBody = Node::fromJson(bodyJson);
  // Still 9 after two nodes were read: restoring a node uses up no new id.
  EXPECT_EQ(Node::idCounter_, 9);
  EXPECT_EQ(readBody->nodeId, 40);
  EXPECT_EQ(readBody->asmId, 40);
  EXPECT_EQ(readBody->wavesPerDev, body->wavesPerDev);
  EXPECT_EQ(readBody->lengthReg, AsmRegister(2));
  EXPECT_FALSE(readBody->indexOffsetReg.isValid());
  EXPECT_EQ(readBody->config, body->config);
  EXPECT_EQ(readBody->incomingCwvf, PlayConfig{});
  EXPECT_EQ(readBody->trig, -3);
  // The body has a parent in its JSON too, but fromJson sets no links, because the node a link
  // names may not have been read yet.
  EXPECT_EQ(readBody->next, nullptr);
  // The keys are node ids, as the links in the JSON are, and not asm ids.
  const std::map<int32_t, std::shared_ptr<Node>> byId{{7, readLoop}, {40, readBody}};
  ::testing::internal::CaptureStdout();
  readLoop->installPointers(byId, loopJson);
  readBody->installPointers(byId, bodyJson);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "attempting to install ptr to  node 99 which is not present.\n");
  EXPECT_EQ(readLoop->loop, readBody);
  EXPECT_EQ(readBody->parent.lock(), readLoop);
  // The unresolved 99 is reported on stdout and keeps its place as an empty pointer, so the list
  // still has two elements.
  ASSERT_EQ(readLoop->plays.size(), 2u);
  EXPECT_EQ(readLoop->plays[0].lock(), readBody);
  EXPECT_EQ(readLoop->plays[1].lock(), nullptr);

  // Strict reading: missing keys, numbers with fractions, unknown types.
  for (const auto& [key, value] : std::vector<std::pair<std::string, boost::json::value>>{
           {"length", 2.0}, {"type", "unknown"}, {"wavesPerDev", boost::json::array{1}}, {"trig", true}}) {
    // Each row spoils one key in a fresh copy, so a refusal can only come from that key. Even 2.0
    // is refused as a length, although it has no fraction.
    boost::json::value broken = bodyJson;
    broken.as_object()[key] = value;
    EXPECT_ANY_THROW(Node::fromJson(broken)) << key;
  }
  boost::json::value missing = bodyJson;
  missing.as_object().erase("asmId");
  EXPECT_THROW(Node::fromJson(missing), std::out_of_range);
  boost::json::value wide = bodyJson;
  // Unlike length, this field accepts a floating-point number and keeps its low 32 bits:
  // 4294967301 is 2^32 + 5, which reads as 5.
  wide.as_object()["defaultPrecompFlags"] = 4294967301.0;
  EXPECT_EQ(Node::fromJson(wide)->defaultPrecompFlags, 5u);
}

TEST(Node, InsertSwapAndRelink) {
  // Insert X before the loop body's head B of L.
  const auto loop = nodeOf(Node::loopNode);
  const auto head = nodeOf(Node::play);
  loop->loop = head;
  head->parent = loop;
  const auto inserted = nodeOf(Node::load);
  // The head hangs on the loop's body link and not on a next, so that is the link which has to
  // move to the new node.
  head->insertBefore(inserted);
  EXPECT_EQ(loop->loop, inserted);
  EXPECT_EQ(inserted->next, head);
  EXPECT_EQ(head->parent.lock(), inserted);
  EXPECT_EQ(inserted->parent.lock(), loop);
  // The node has to be owned by a shared_ptr, since its neighbours will share ownership of it; one
  // on the stack throws.
  Node unshared(Node::play, 0);
  EXPECT_THROW(unshared.insertBefore(nodeOf(Node::load)), std::bad_weak_ptr);

  // A branch drops its emptied second body.
  const auto branch = nodeOf(Node::branch);
  const std::vector<std::shared_ptr<Node>> bodies = {nodeOf(Node::play), nodeOf(Node::play),
                                                     nodeOf(Node::play)};
  branch->branches = bodies;
  // Without a replacement the entry is erased and the later bodies move up, so three become two
  // with no null between them. The branch is passed in, as the bodies have no parent set here.
  Node::updateParent(branch, bodies[1], nullptr);
  EXPECT_EQ(branch->branches, (std::vector<std::shared_ptr<Node>>{bodies[0], bodies[2]}));

  // P, A, B, N becomes P, B, A, N; B takes over A's entry when that is above 0.
  for (const int32_t firstAsmId : {0, 6}) {
    const auto p = nodeOf(Node::load, 1);
    auto a = nodeOf(Node::play, firstAsmId);
    auto b = nodeOf(Node::load, 9);
    const auto n = nodeOf(Node::play, 10);
    chainUnder(p, {a, b, n});
    // Six links change, three next and three parent, and all are checked below; a missed one would
    // make the graph read differently downwards and upwards.
    Node::swap(a, b);
    EXPECT_EQ(p->next, b);
    EXPECT_EQ(b->next, a);
    EXPECT_EQ(a->next, n);
    EXPECT_EQ(n->parent.lock(), a);
    EXPECT_EQ(a->parent.lock(), b);
    EXPECT_EQ(b->parent.lock(), p);
    EXPECT_EQ(b->asmId, firstAsmId > 0 ? firstAsmId : 9);
  }
  auto lone = nodeOf(Node::play);
  auto other = nodeOf(Node::play);
  // The parent is weak and this load is a temporary, so it is gone after this statement: neither
  // node has a live link to the other or to anything else.
  other->parent = nodeOf(Node::load);
  EXPECT_EQ(messageOf<VXAWGCompilerException>([&] { Node::swap(lone, other); }),
            "prefetch Error: tried to swap two not connected nodes");

  EXPECT_EQ(Node::last(lone), lone);
  lone->length = 100;
  lone->trig = 4;
  lone->indexOffsetReg = AsmRegister(3);
  // A clone is a new node with its own id. It takes over trig and the index register, but its
  // length starts again at 0 instead of 100.
  const auto copy = lone->clone();
  EXPECT_NE(copy->nodeId, lone->nodeId);
  EXPECT_EQ(copy->length, 0);
  EXPECT_EQ(copy->trig, 4);
  EXPECT_EQ(copy->indexOffsetReg, AsmRegister(3));
}

TEST(Node, RemoveUnlinks) {
  const auto p = nodeOf(Node::load);
  const auto a = nodeOf(Node::play);
  const auto b = nodeOf(Node::play);
  chainUnder(p, {a, b});
  Node::remove(a);
  EXPECT_EQ(p->next, b);
  EXPECT_EQ(b->parent.lock(), p);
  // The removed node must let go of its successor, or it would go on owning a part of the graph it
  // no longer belongs to.
  EXPECT_EQ(a->next, nullptr);
  Node::remove(b);
  EXPECT_EQ(p->next, nullptr);

  // The head of a loop body with a successor: the successor becomes the head, never the loop's next too.
  const auto loop = nodeOf(Node::loopNode);
  const auto head = nodeOf(Node::play);
  const auto second = nodeOf(Node::play);
  loop->loop = head;
  head->parent = loop;
  head->next = second;
  second->parent = head;
  // Were the successor hung on the loop's next as well, it would be reached twice, once inside the
  // loop and once after it.
  Node::remove(head);
  EXPECT_EQ(loop->loop, second);
  EXPECT_EQ(loop->next, nullptr);
  EXPECT_EQ(second->parent.lock(), loop);

  // A node taken out of the graph takes its loop body's head and its branch heads with it.
  const auto branch = nodeOf(Node::branch);
  const auto inner = nodeOf(Node::loopNode);
  const auto innerHead = nodeOf(Node::play);
  inner->loop = innerHead;
  innerHead->parent = inner;
  // A branch may have a body without nodes, held as null, and removal has to get past it.
  branch->branches = {inner, nullptr};
  inner->parent = branch;
  chainUnder(p, {branch});
  Node::remove(branch);
  EXPECT_EQ(p->next, nullptr);
  // The heads are set to null but the vector keeps its two places, unlike updateParent, which
  // erases the entry.
  EXPECT_EQ(branch->branches, (std::vector<std::shared_ptr<Node>>{nullptr, nullptr}));
  // Only the branch was removed, yet the loop inside it has lost its body too: the unlinking goes
  // down through nested nodes.
  EXPECT_EQ(inner->loop, nullptr);
  // Removing nothing is allowed and does nothing, so callers need no check of their own.
  Node::remove(nullptr);
}

}  // namespace
}  // namespace oxmira::testing
