// Vectors at the largest Data blob (536,870,911 bytes): one byte more is cut into segments, while byte arrays
// and strings, which always go whole, are refused. Needs about 1.5 GiB.

#include <capnp/message.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>
#include <vector>

#include "errors/client_exceptions.h"
#include "io/protocol/session/capnp/client/capnp_api_serializer.h"
#include "logging/log_capture.h"

namespace oxmira {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Probes both sides of the size limit of one Data blob, which is 2^29 - 1 bytes. The first test
// serializes the same zero-filled mapping at the limit and one byte beyond it, with marker bytes
// on either side of the cut. The second shows that the types that cannot be split throw and leave
// the target value as it was.
constexpr size_t kBlob = 536870911;

// Zero pages that cost no memory until written.
class ZeroPages {
 public:
  explicit ZeroPages(size_t size) : size_(size) {
    // A failed mmap yields MAP_FAILED, not null, and the constructor does not throw, so the user
    // has to compare data() with MAP_FAILED before writing.
    data_ = static_cast<uint8_t*>(
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  }
  ~ZeroPages() { munmap(data_, size_); }
  uint8_t* data() const { return data_; }

 private:
  size_t size_;
  uint8_t* data_;
};

TEST(CapnpBlobLimit, RawVectorsBeyondOneBlobAreSplitIntoSegments) {
  ZeroPages source(kBlob + 1);
  ASSERT_NE(source.data(), MAP_FAILED);
  // Index 536870910 is the last byte that fits into one blob and index 536870911 the first that
  // does not, so the two markers land in different segments.
  source.data()[kBlob - 1] = 0xA5;
  source.data()[kBlob] = 0x5A;
  {
    // The block ends the first log capture and frees the first message, about half a GiB, before
    // the larger one is built.
    logging::testing::LogCapture log;
    capnp::MallocMessageBuilder message;
    auto value = message.initRoot<oxmira_capnp::Value>();
    CapnpApiSerializer::toCapnp(value, source.data(), VX_VECTOR_ELEMENT_TYPE_UINT8, kBlob);
    ASSERT_TRUE(value.isVectorData());
    EXPECT_EQ(value.getVectorData().getData().size(), kBlob);
    EXPECT_THAT(log.text(), Not(HasSubstr("Large vector")));
  }
  logging::testing::LogCapture log;
  capnp::MallocMessageBuilder message;
  auto value = message.initRoot<oxmira_capnp::Value>();
  CapnpApiSerializer::toCapnp(value, source.data(), VX_VECTOR_ELEMENT_TYPE_UINT8, kBlob + 1);
  ASSERT_TRUE(value.isLargeVectorData());
  const auto segments = value.asReader().getLargeVectorData().getDataSegments();
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].size(), kBlob);
  EXPECT_EQ(segments[0][kBlob - 1], 0xA5);
  ASSERT_EQ(segments[1].size(), 1u);
  EXPECT_EQ(segments[1][0], 0x5A);
  EXPECT_THAT(log.text(),
              HasSubstr("[info] Large vector (536870912 B) upload requested. The vector data will be "
                        "split into 2 chunks."));
}

TEST(CapnpBlobLimit, ByteArraysAndStringsBeyondOneBlobAreRefused) {
  capnp::MallocMessageBuilder message;
  auto value = message.initRoot<oxmira_capnp::Value>();
  EXPECT_THROW(CapnpApiSerializer::toCapnp(value, std::vector<unsigned char>(kBlob + 1)), ApiLengthException);
  // One character fewer than the byte array above is already too long, because Cap'n Proto text
  // also stores a terminating NUL: 536870911 + 1 bytes.
  EXPECT_THROW(CapnpApiSerializer::toCapnp(value, std::string(kBlob, 'x')), ApiLengthException);
  // The length has to be checked before the union is touched, so the value still reads as it did
  // when freshly initialised.
  EXPECT_EQ(value.which(), oxmira_capnp::Value::INT64);
}

}  // namespace
}  // namespace oxmira
