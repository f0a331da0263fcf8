#pragma once
// Interpreters of the replies to sets.
//
// A scalar or byte-array set is answered by a `setStatus` reply whose status announces how many value
// replies follow (each a `nodeValue` echo of what the device took); a vector chunk by `setVectorReply`. The
// plain processors take the replies while a set waits for them. Inside a transaction the deferred processors
// are kept under the request's reference until the transaction ends; they collect the replies as waits of
// the connection meet them and judge them in `outcome`.

#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "io/protocol/session/binmsg/client/unique_session_raw_sequence.h"
#include "utils/path/node_path.h"

namespace oxmira {

// The value a set reply reports: double, integer, complex, or none.
using MaybeScalarValue = std::variant<double, int64_t, std::complex<double>, std::monostate>;

inline bool hasValue(const MaybeScalarValue& value) noexcept {
  return !std::holds_alternative<std::monostate>(value);
}

class ScalarSetReplyProcessor {
 public:
  explicit ScalarSetReplyProcessor(NodePath path) : path_(std::move(path)) {}

  // The first call takes the status reply (no value), later calls the value replies.
  MaybeScalarValue process(const SessionRawSequence& reply);
  // Value replies announced by the status reply.
  uint32_t followingReplies() const noexcept { return following_; }
  const NodePath& path() const noexcept { return path_; }

 private:
  NodePath path_;
  uint32_t processed_ = 0;
  uint32_t following_ = 0;
};

class BinarySetReplyProcessor {
 public:
  BinarySetReplyProcessor(NodePath path, std::vector<uint8_t> bytes, bool nx4Server)
      : path_(std::move(path)), bytes_(std::move(bytes)), nx4Server_(nx4Server) {}

  void process(const SessionRawSequence& reply);
  // The status of the status reply: the number of value replies that follow.
  uint32_t status() const noexcept { return status_; }
  const NodePath& path() const noexcept { return path_; }

 private:
  NodePath path_;
  std::vector<uint8_t> bytes_;
  bool nx4Server_;
  uint32_t processed_ = 0;
  uint32_t status_ = 0;
};

class SetReplyProcessor {
 public:
  virtual ~SetReplyProcessor() = default;
  // Takes one reply; a processor that does not keep it lets it go, which releases it.
  virtual void process(UniqueSessionRawSequence reply) = 0;
  // Judges the replies taken: the reported value, or the first error raised.
  virtual MaybeScalarValue outcome() = 0;
  // No reply taken yet.
  virtual bool empty() const = 0;
  virtual const NodePath& path() const = 0;
};

class DeferredScalarSetReplyProcessor final : public SetReplyProcessor {
 public:
  explicit DeferredScalarSetReplyProcessor(NodePath path) : processor_(std::move(path)) {}
  void process(UniqueSessionRawSequence reply) override { replies_.push_back(std::move(reply)); }
  // The last value of the kept replies in arrival order.
  MaybeScalarValue outcome() override;
  bool empty() const override { return replies_.empty(); }
  const NodePath& path() const override { return processor_.path(); }

 private:
  ScalarSetReplyProcessor processor_;
  std::vector<UniqueSessionRawSequence> replies_;
};

class DeferredBinarySetReplyProcessor final : public SetReplyProcessor {
 public:
  DeferredBinarySetReplyProcessor(NodePath path, std::vector<uint8_t> bytes)
      : processor_(std::move(path), std::move(bytes), false) {}
  void process(UniqueSessionRawSequence reply) override { replies_.push_back(std::move(reply)); }
  MaybeScalarValue outcome() override;
  bool empty() const override { return replies_.empty(); }
  const NodePath& path() const override { return processor_.path(); }

 private:
  BinarySetReplyProcessor processor_;
  std::vector<UniqueSessionRawSequence> replies_;
};

class DeferredVectorSetReplyProcessor final : public SetReplyProcessor {
 public:
  explicit DeferredVectorSetReplyProcessor(NodePath path) : path_(std::move(path)) {}
  // Counts the reply and records the first error: its code and the server's text.
  void process(UniqueSessionRawSequence reply) override;
  // ApiServerException with the recorded code and the server's text (the code's own where it sent none), else
  // no value.
  MaybeScalarValue outcome() override;
  bool empty() const override { return replies_ == 0; }
  const NodePath& path() const override { return path_; }
  uint32_t repliesTaken() const noexcept { return replies_; }

 private:
  NodePath path_;
  uint32_t errorCode_ = 0;
  std::optional<std::string> errorText_;
  uint32_t replies_ = 0;
};

}  // namespace oxmira
