// Vector sets against an in-process kernel: what the kernel receives, and the buffers that large vectors are
// sent from when a set ends before its message has left (the kernel not reading, the call cancelled).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "errors/exception_utils.h"
#include "io/protocol/session/capnp/client/basic_async_capnp_connection.h"
#include "io/protocol/session/capnp/client/fake_session.h"
#include "io/protocol/session/capnp/client/vector_set_buffers.h"
#include "io/protocol/session/client/set_value_mode.h"

namespace oxmira {
namespace {

using testing::FakeSession;
using testing::FakeSessionHarness;
using S = oxmira_capnp::Session;

const SemVer kCurrent{1, 5, 0};

// `bytes` bytes that differ from one `seed` to the next in every word.
std::vector<uint8_t> pattern(std::size_t bytes, uint32_t seed) {
  std::vector<uint8_t> out(bytes);
  uint32_t state = seed * 2654435761u + 1;
  for (auto& byte : out) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<uint8_t>(state >> 24);
  }
  return out;
}

// The vectors the kernel received in its setValue calls: element type and bytes.
std::vector<std::pair<uint8_t, std::vector<uint8_t>>> received(const FakeSession& fake) {
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> vectors;
  for (const auto* call : fake.callsOf("setValue")) {
    const auto value = call->as<S::SetValueParams>().getValue();
    if (value.isVectorData()) {
      const auto data = value.getVectorData().getData();
      vectors.emplace_back(value.getVectorData().getVectorElementType(),
                           std::vector<uint8_t>(data.begin(), data.end()));
    }
  }
  return vectors;
}

class CapnpVectorSet : public ::testing::Test {
 protected:
  CapnpVectorSet() {
    fake.onSetValue.fallback = [](auto params, auto results) {
      auto annotated = results.initResult(1)[0].initOk();
      annotated.initMetadata().setPath(params.getPathExpression());
      annotated.initValue().setInt64(0);
      return kj::READY_NOW;
    };
  }

  // The buffers outlive the harness's RPC system, as the connection keeps them.
  std::shared_ptr<VectorSetBuffers> buffers = std::make_shared<VectorSetBuffers>();
  std::unique_ptr<FakeSessionHarness> ownedHarness = std::make_unique<FakeSessionHarness>();
  FakeSessionHarness& harness = *ownedHarness;
  FakeSession& fake = harness.fake();
  std::unique_ptr<BasicAsyncCapnpConnection> owned =
      std::make_unique<BasicAsyncCapnpConnection>(harness.session(), kCurrent, buffers);
  BasicAsyncCapnpConnection& session = *owned;
};

TEST_F(CapnpVectorSet, TheKernelReceivesTheElementsBitForBit) {
  struct Case {
    const char* name;
    VXVectorElementType_enum type;
    std::size_t count;
  };
  // Counts below and above the size from which the message references a buffer; odd byte lengths leave a
  // partial last word.
  const std::vector<Case> cases = {
      {"double", VX_VECTOR_ELEMENT_TYPE_DOUBLE, 100'003},
      {"float", VX_VECTOR_ELEMENT_TYPE_FLOAT, 50'001},
      {"int32", VX_VECTOR_ELEMENT_TYPE_UINT32, 16'385},
      {"uint8", VX_VECTOR_ELEMENT_TYPE_UINT8, 70'001},
      {"complex", VX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, 8'193},
      {"small uint8", VX_VECTOR_ELEMENT_TYPE_UINT8, 999},
      {"small double", VX_VECTOR_ELEMENT_TYPE_DOUBLE, 1'000},
  };
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> expected;
  uint32_t seed = 0;
  for (const auto& c : cases) {
    auto elements = pattern(c.count * getElementSize(c.type), ++seed);
    auto set = session.setVector("/dev1/wave", elements.data(), c.type, c.count, SetValueMode::synchronous);
    // The caller may change or free its elements once the call returned.
    expected.emplace_back(static_cast<uint8_t>(c.type), elements);
    std::memset(elements.data(), 0xee, elements.size());
    elements = {};
    EXPECT_TRUE(std::move(set).wait(harness.waitScope()).hasValue()) << c.name;
  }
  const auto vectors = received(fake);
  ASSERT_EQ(vectors.size(), expected.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(vectors[i].first, expected[i].first) << cases[i].name;
    EXPECT_TRUE(vectors[i].second == expected[i].second) << cases[i].name;
  }
  EXPECT_EQ(buffers->retiredBuffers(), 0u);
}

TEST_F(CapnpVectorSet, ASetCancelledMidWriteKeepsItsBufferUntilALaterSetIsAnswered) {
  constexpr std::size_t kBytes = 4 << 20;
  std::vector<std::vector<uint8_t>> expected;
  for (uint32_t round = 0; round < 4; ++round) {
    // The kernel stops reading: the first set's message cannot leave, the second one waits behind it.
    harness.gate().shut();
    auto first = pattern(kBytes, 2 * round + 1);
    auto second = pattern(kBytes, 2 * round + 2);
    std::optional<kj_asio::Hopefully<void>> cancelled = session.setVector(
        "/dev1/wave", first.data(), VX_VECTOR_ELEMENT_TYPE_DOUBLE, kBytes / 8, SetValueMode::synchronous);
    harness.settle();
    cancelled.reset();
    EXPECT_EQ(buffers->retiredBuffers(), 1u) << round;
    EXPECT_EQ(buffers->retiredBytes(), kBytes) << round;
    auto answered = session.setVector("/dev1/wave", second.data(), VX_VECTOR_ELEMENT_TYPE_DOUBLE, kBytes / 8,
                                      SetValueMode::synchronous);
    harness.settle();
    EXPECT_EQ(buffers->retiredBuffers(), 1u) << round;
    // The kernel reads again: both messages arrive as they were set, and the answer frees the retired buffer.
    harness.gate().open();
    EXPECT_TRUE(std::move(answered).wait(harness.waitScope()).hasValue()) << round;
    EXPECT_EQ(buffers->retiredBuffers(), 0u) << round;
    expected.push_back(std::move(first));
    expected.push_back(std::move(second));
  }
  const auto vectors = received(fake);
  ASSERT_EQ(vectors.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(vectors[i].second == expected[i]) << i;
  }

  // A set cancelled while nothing is read, an asynchronous one behind it, and then the connection ends as it
  // does: the session first (the asynchronous set ends unanswered), then the RPC system that could still
  // write from both buffers, then the buffers.
  harness.gate().shut();
  auto last = pattern(kBytes, 99);
  std::optional<kj_asio::Hopefully<void>> cancelled = session.setVector(
      "/dev1/wave", last.data(), VX_VECTOR_ELEMENT_TYPE_DOUBLE, kBytes / 8, SetValueMode::synchronous);
  harness.settle();
  cancelled.reset();
  EXPECT_TRUE(std::move(session.setVector("/dev1/wave", last.data(), VX_VECTOR_ELEMENT_TYPE_DOUBLE,
                                          kBytes / 8, SetValueMode::asynchronous))
                  .wait(harness.waitScope())
                  .hasValue());
  EXPECT_EQ(buffers->retiredBuffers(), 1u);
  owned.reset();
  EXPECT_EQ(buffers->retiredBuffers(), 2u);
  harness.dropClient();
  harness.settle();
}

TEST_F(CapnpVectorSet, AnAnswerToAnEarlierSetFreesNoBufferOfALaterOne) {
  // The kernel holds its answer to a first set until a vector set behind it was cancelled mid-write.
  auto hold = kj::newPromiseAndFulfiller<void>();
  fake.onSetValue.then([&](auto params, auto results) {
    return kj::mv(hold.promise).then([params, results]() mutable {
      auto annotated = results.initResult(1)[0].initOk();
      annotated.initMetadata().setPath(params.getPathExpression());
      annotated.initValue().setInt64(1);
    });
  });
  auto earlier = session.setIntegerData("/dev1/a", 1, SetValueMode::synchronous);
  harness.settle();
  ASSERT_EQ(fake.callsOf("setValue").size(), 1u);
  harness.gate().shut();
  const auto elements = pattern(1 << 20, 7);
  std::optional<kj_asio::Hopefully<void>> cancelled =
      session.setVector("/dev1/wave", elements.data(), VX_VECTOR_ELEMENT_TYPE_UINT8, elements.size(),
                        SetValueMode::synchronous);
  harness.settle();
  cancelled.reset();
  hold.fulfiller->fulfill();
  EXPECT_TRUE(std::move(earlier).wait(harness.waitScope()).hasValue());
  EXPECT_EQ(buffers->retiredBuffers(), 1u);
  harness.gate().open();
  EXPECT_TRUE(
      session.setIntegerData("/dev1/a", 2, SetValueMode::synchronous).wait(harness.waitScope()).hasValue());
  EXPECT_EQ(buffers->retiredBuffers(), 0u);
  const auto vectors = received(fake);
  ASSERT_EQ(vectors.size(), 1u);
  EXPECT_TRUE(vectors[0].second == elements);
}

TEST_F(CapnpVectorSet, AFailureTheKernelAnswersFreesTheBufferAsAResultDoes) {
  // A failed answer came for a message the kernel read whole: it frees the set's own buffer and those retired
  // before it, whatever its kind; the kernel's text reaches the caller.
  constexpr std::size_t kBytes = 1 << 20;
  struct Case {
    kj::Exception::Type type;
    const char* text;
  };
  const std::vector<Case> cases = {
      {kj::Exception::Type::FAILED, "refused by the kernel"},
      {kj::Exception::Type::DISCONNECTED, "session of the kernel gone"},
      {kj::Exception::Type::OVERLOADED, "kernel overloaded"},
      {kj::Exception::Type::UNIMPLEMENTED, "kernel without setValue"},
  };
  uint32_t seed = 0;
  for (const auto& c : cases) {
    // A set cancelled while the kernel does not read retires its buffer ...
    harness.gate().shut();
    const auto first = pattern(kBytes, ++seed);
    std::optional<kj_asio::Hopefully<void>> cancelled = session.setVector(
        "/dev1/wave", first.data(), VX_VECTOR_ELEMENT_TYPE_DOUBLE, kBytes / 8, SetValueMode::synchronous);
    harness.settle();
    cancelled.reset();
    ASSERT_EQ(buffers->retiredBuffers(), 1u) << c.text;
    harness.gate().open();
    // ... the kernel answers the cancelled set (which nobody awaits) and fails the next one.
    fake.onSetValue.then(fake.onSetValue.fallback);
    fake.onSetValue.fail(c.type, c.text);
    const auto second = pattern(kBytes, ++seed);
    auto failed = session.setVector("/dev1/wave", second.data(), VX_VECTOR_ELEMENT_TYPE_DOUBLE, kBytes / 8,
                                    SetValueMode::synchronous)
                      .wait(harness.waitScope());
    ASSERT_TRUE(failed.hasException()) << c.text;
    EXPECT_THAT(toException(failed.exception()).what(), ::testing::HasSubstr(c.text));
    EXPECT_EQ(buffers->retiredBuffers(), 0u) << c.text;
    EXPECT_EQ(buffers->retiredBytes(), 0u) << c.text;
  }
  // Many failed sets keep nothing.
  fake.onSetValue.fallback = [](auto, auto) -> kj::Promise<void> {
    return KJ_EXCEPTION(FAILED, "refused");
  };
  const auto elements = pattern(kBytes, 99);
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(session
                    .setVector("/dev1/wave", elements.data(), VX_VECTOR_ELEMENT_TYPE_DOUBLE, kBytes / 8,
                               SetValueMode::synchronous)
                    .wait(harness.waitScope())
                    .hasException());
  }
  EXPECT_EQ(buffers->retiredBuffers(), 0u);
}

TEST_F(CapnpVectorSet, ASetWhoseConnectionEndsBeforeItsAnswerRetiresItsBuffer) {
  // The kernel holds its answer and its side of the connection goes: the call fails here, not by an answer,
  // and the message may still be queued for writing.
  auto hold = kj::newPromiseAndFulfiller<void>();
  fake.onSetValue.then([&](auto, auto) { return kj::mv(hold.promise); });
  const auto elements = pattern(1 << 20, 5);
  auto pending = session.setVector("/dev1/wave", elements.data(), VX_VECTOR_ELEMENT_TYPE_DOUBLE,
                                   elements.size() / 8, SetValueMode::synchronous);
  harness.settle();
  ASSERT_EQ(fake.callsOf("setValue").size(), 1u);
  harness.dropServer();
  EXPECT_TRUE(std::move(pending).wait(harness.waitScope()).hasException());
  EXPECT_EQ(buffers->retiredBuffers(), 1u);
  owned.reset();
  harness.dropClient();
  harness.settle();
}

}  // namespace
}  // namespace oxmira
