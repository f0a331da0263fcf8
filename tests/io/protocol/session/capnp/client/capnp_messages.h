#pragma once
// Messages for conversion tests: annotated values built in place, and RPC responses that own their message as
// a kernel's answer would.

#include <capnp/capability.h>
#include <capnp/message.h>
#include <gtest/gtest.h>

#include <boost/uuid/uuid.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "errors/exception.h"
#include "errors/exception_or.h"
#include "io/protocol/capnp/common/value.capnp.h"
#include "io/protocol/session/client-async/sink.h"

namespace oxmira::testing {

// The bytes of a Data field, for comparisons.
inline std::vector<uint8_t> bytesOf(capnp::Data::Reader data) {
  return {data.begin(), data.end()};
}

// A uid field as a uuid; a field of another length fails the test and gives what fits.
inline boost::uuids::uuid uuidOf(capnp::Data::Reader data) {
  boost::uuids::uuid id{};
  EXPECT_EQ(data.size(), 16u);
  std::copy_n(data.begin(), std::min<std::size_t>(data.size(), 16), id.data);
  return id;
}

// An annotated value with metadata in a message of its own; `value()` is the union to fill.
class AnnotatedMessage {
 public:
  AnnotatedMessage(const std::string& path, uint64_t timestamp) {
    auto metadata = root().initMetadata();
    metadata.setPath(path);
    metadata.setTimestamp(timestamp);
  }
  AnnotatedMessage() = default;

  oxmira_capnp::AnnotatedValue::Builder root() { return message_.getRoot<oxmira_capnp::AnnotatedValue>(); }
  oxmira_capnp::Value::Builder value() { return root().initValue(); }
  oxmira_capnp::AnnotatedValue::Reader reader() { return root().asReader(); }

 private:
  capnp::MallocMessageBuilder message_;
};

class HeldMessage final : public capnp::ResponseHook {
 public:
  capnp::MallocMessageBuilder message;
};

// A response whose root `fill` writes.
template <class Results, class Fill>
capnp::Response<Results> makeResponse(Fill&& fill) {
  auto hook = kj::heap<HeldMessage>();
  auto root = hook->message.template initRoot<Results>();
  std::forward<Fill>(fill)(root);
  const auto reader = root.asReader();
  return capnp::Response<Results>(reader, kj::mv(hook));
}

// A sink that keeps the metadata path of every value pushed into it.
struct RecordingSink final : Sink<oxmira_capnp::AnnotatedValue::Reader> {
  void push(oxmira_capnp::AnnotatedValue::Reader value) override {
    paths.emplace_back(value.getMetadata().getPath());
  }
  std::vector<std::string> paths;
};

// The exception of type E that a failed result holds; a test failure when it holds none or another type.
template <class E = Exception, class T>
E failureOf(const ExceptionOr<T>& result) {
  EXPECT_TRUE(result.hasException());
  try {
    std::rethrow_exception(result.exception());
  } catch (const E& e) {
    return e;
  }
  throw std::logic_error("not of the expected type");
}

}  // namespace oxmira::testing
