#pragma once
// A small single-threaded push-based data-flow library for the lock-in sweeper's measurement chain.
//
// A producer pushes values of one type into a `SourceDefinition<T>`; the one consumer connected to it gets
// each value synchronously, before the push returns. A stage takes its input as a `Source<In>` and returns a
// `Source<Out>` taken from its own output definition:
//
//   data_stream::Source<int> doubled(data_stream::Source<int> input) {
//     auto stage = std::make_shared<Doubler>();                // owns a SourceDefinition<int> `output`
//     data_stream::Source<int> result = stage->output.source();
//     result.attach(stage);                                    // the stage lives as long as the result
//     result.attach(std::make_shared<data_stream::ScopedConnection>(input.connect(std::ref(*stage))));
//     return result;
//   }
//
// Connections are owned by the upstream state; a `ScopedConnection` refers to its connection weakly and owns
// the attachments: shared owners of whatever upstream pieces the holder needs alive, released in the reverse
// order of their adding. Whoever connects the last consumer holds, in that scoped connection, the whole
// chain. A source has at most one consumer: a second `connect` replaces the first. Values pushed where no
// consumer is connected are dropped. An exception thrown by a sink travels back to the first pusher; the
// stages stay connected.

#include <forward_list>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace oxmira {

// Shared owners, released in the reverse order of their adding.
class AttachmentsContainer {
 public:
  AttachmentsContainer() = default;
  AttachmentsContainer(AttachmentsContainer&& other) noexcept : owners_(std::move(other.owners_)) {
    other.owners_.clear();
  }
  AttachmentsContainer& operator=(AttachmentsContainer&& other) noexcept {
    if (this != &other) {
      release();
      owners_ = std::move(other.owners_);
      other.owners_.clear();
    }
    return *this;
  }
  ~AttachmentsContainer() { release(); }

  void add(std::shared_ptr<void> owner) { owners_.push_front(std::move(owner)); }
  bool empty() const { return owners_.empty(); }
  void release() {
    while (!owners_.empty()) {
      owners_.pop_front();
    }
  }

 private:
  std::forward_list<std::shared_ptr<void>> owners_;
};

namespace data_stream {

namespace detail {

class Connection {
 public:
  virtual ~Connection() = default;
  virtual void disconnect() = 0;
};

template <typename T>
class TypedConnection : public Connection {
 public:
  virtual void push(T value) = 0;
};

template <typename T, typename Sink>
class ConnectionImpl final : public TypedConnection<T> {
 public:
  explicit ConnectionImpl(Sink sink) : sink_(std::move(sink)) {}

  void disconnect() override { sink_.reset(); }
  void push(T value) override {
    if (sink_) {
      (*sink_)(std::move(value));
    }
  }

 private:
  std::optional<Sink> sink_;
};

}  // namespace detail

class ScopedConnection {
 public:
  ScopedConnection() = default;
  ScopedConnection(std::weak_ptr<detail::Connection> connection, AttachmentsContainer attachments)
      : connection_(std::move(connection)), attachments_(std::move(attachments)) {}
  ScopedConnection(ScopedConnection&&) noexcept = default;
  // Takes over the other's connection and attachments; the connection held before is not disconnected.
  ScopedConnection& operator=(ScopedConnection&&) noexcept = default;
  ~ScopedConnection() {
    if (const auto connection = connection_.lock()) {
      connection->disconnect();
    }
    attachments_.release();
  }

 private:
  std::weak_ptr<detail::Connection> connection_;
  AttachmentsContainer attachments_;
};

namespace detail {

template <typename T>
class SourceState {
 public:
  virtual ~SourceState() = default;
  virtual ScopedConnection connect(const std::shared_ptr<TypedConnection<T>>& connection,
                                   AttachmentsContainer&& attachments) = 0;
};

template <typename T>
class SourceDefinitionState final : public SourceState<T> {
 public:
  ScopedConnection connect(const std::shared_ptr<TypedConnection<T>>& connection,
                           AttachmentsContainer&& attachments) override {
    connection_ = connection;
    return ScopedConnection(connection_, std::move(attachments));
  }
  void push(T value) const {
    if (connection_) {
      connection_->push(std::move(value));
    }
  }

 private:
  std::shared_ptr<TypedConnection<T>> connection_;
};

}  // namespace detail

// The consuming end of a stream, with the attachments its consumer must keep.
template <typename T>
class Source {
 public:
  explicit Source(detail::SourceState<T>* state, AttachmentsContainer attachments = {})
      : state_(state), attachments_(std::move(attachments)) {}

  // The sink (any callable taking T by value) is moved into a connection that the upstream state owns; the
  // returned scoped connection carries this source's attachments.
  template <typename Sink>
  ScopedConnection connect(Sink sink) {
    auto connection = std::make_shared<detail::ConnectionImpl<T, Sink>>(std::move(sink));
    return state_->connect(connection, std::move(attachments_));
  }
  void attach(std::shared_ptr<void> owner) { attachments_.add(std::move(owner)); }

 private:
  detail::SourceState<T>* state_;
  AttachmentsContainer attachments_;
};

// The producing end of a stream. The state lives behind a pointer, so sources taken from a definition stay
// valid when the definition is moved.
template <typename T>
class SourceDefinition {
 public:
  SourceDefinition() : state_(std::make_unique<detail::SourceDefinitionState<T>>()) {}

  void push(T value) const { state_->push(std::move(value)); }
  Source<T> source() const { return Source<T>(state_.get()); }
  // Forwards everything `upstream` delivers into this definition (several upstreams may join one).
  ScopedConnection connectTo(Source<T> upstream) const {
    detail::SourceDefinitionState<T>* state = state_.get();
    return upstream.connect([state](T value) { state->push(std::move(value)); });
  }

 private:
  std::unique_ptr<detail::SourceDefinitionState<T>> state_;
};

}  // namespace data_stream
}  // namespace oxmira
