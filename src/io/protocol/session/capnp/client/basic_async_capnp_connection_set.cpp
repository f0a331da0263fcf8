// Sets, deprecated sets with client-side listing, and the outcome lists of sets and transactions.

#include <fmt/format.h>
#include <kj/one-of.h>

#include <tuple>
#include <variant>

#include "io/protocol/device/vxcom/vector_element_type.h"
#include "io/protocol/session/capnp/client/basic_async_capnp_connection.h"
#include "io/protocol/session/capnp/client/capnp_api_serializer.h"
#include "io/protocol/session/capnp/client/capnp_traits.h"
#include "io/protocol/session/capnp/client/server_error.h"
#include "io/protocol/session/capnp/client/session_continuations.h"
#include "io/protocol/session/capnp/client/uuid.h"
#include "io/protocol/session/client/client_connection.h"
#include "io/protocol/session/common/raw_vector_data_view.h"
#include "logging/log_record.h"
#include "utils/kj/collapse.h"

namespace oxmira {

using oxmira_capnp::Session;

namespace set_detail {

using logging::Severity;
using logging::detail::LogRecord;
using SetOutcome = CapnpApiDeserializer::SetOutcome;

// A vector copied from the caller while a deprecated set waits for its listing.
struct OwnedVector {
  std::vector<uint8_t> bytes;
  VXVectorElementType_enum type;
  std::size_t count;
};

template <class... Args>
void writeValue(oxmira_capnp::Value::Builder builder, const Args&... value) {
  CapnpApiSerializer::toCapnp(builder, value...);
}
void writeValue(oxmira_capnp::Value::Builder builder, const OwnedVector& vector) {
  CapnpApiSerializer::toCapnp(builder, vector.bytes.data(), vector.type, vector.count);
}

// Modes outside 0 to 3 are refused before anything is built, sent or recorded.
void checkMode(SetValueMode mode) {
  const auto code = static_cast<uint32_t>(mode);
  if (code > static_cast<uint32_t>(SetValueMode::transactional)) {
    throw Exception(fmt::format("Unknown SetValueMode with code {}.", static_cast<int32_t>(code)));
  }
}

oxmira_capnp::ReturnFromSetWhen completeWhen(SetValueMode mode) {
  oxmira_capnp::ReturnFromSetWhen when{};
  CapnpTrait<SetValueMode, oxmira_capnp::ReturnFromSetWhen>::toCapnp(mode, when);
  return when;
}

void logSetCommandErrors(const kj::Array<detail::MaybeSetOutcome>& outcomes) {
  for (const auto& outcome : outcomes) {
    if (outcome.outcome.hasException()) {
      LogRecord(Severity::error, "Setting of path '{}' failed", outcome.path);
    }
  }
}

// The not-found path of a transaction's verdict, with the kernel's own text of its failure when it has one (one
// that the client named itself, a kernel's error without a text, adds nothing).
std::string notFoundEntry(const std::string& path, const ApiNotFoundException& failure) {
  const std::string& told = failure.descriptionText();
  if (dynamic_cast<const UnnamedNotFoundException*>(&failure) != nullptr ||
      told == ApiNotFoundException::defaultMessage(TypedValue<std::string, PathTag>(path)).descriptionText()) {
    return path;
  }
  return fmt::format("{} ({})", path, told);
}

// The verdict on a transaction's outcomes: one failure unchanged; several as the not-found paths, or else one
// line per failed path; every kernel's text kept.
ExceptionOr<void> examineTransactionOutcome(const kj::Array<detail::MaybeSetOutcome>& outcomes) {
  std::vector<const detail::MaybeSetOutcome*> failed;
  for (const auto& outcome : outcomes) {
    if (outcome.outcome.hasException()) {
      failed.push_back(&outcome);
    }
  }
  if (failed.empty()) {
    return ok();
  }
  if (failed.size() == 1) {
    return failed.front()->outcome.ignoreResult();
  }
  std::vector<std::string> notFound;
  std::string text = "Transaction failed for several paths: ";
  for (const auto* outcome : failed) {
    try {
      std::rethrow_exception(outcome->outcome.exception());
    } catch (const ApiNotFoundException& failure) {
      notFound.push_back(notFoundEntry(outcome->path, failure));
    } catch (...) {
      text += fmt::format("\n  - {}: {}", outcome->path, toException(std::current_exception()).what());
    }
  }
  if (!notFound.empty()) {
    return wrapException(ApiNotFoundException(
        fmt::format("Could not find any node that matches paths {}", fmt::join(notFound, ", "))));
  }
  return wrapException(
      ApiServerException(VX_ERROR_GENERAL, text, ClientException::MessageFormat::messageOnly));
}

// The extra conversions of an operation, its own type as it is, and nothing for every other alternative.
template <class T, class... Extra>
struct SetOutcomeVisitor : Extra... {
  using Extra::operator()...;
  std::optional<T> operator()(const T& value) const { return value; }
  template <class Other>
  std::optional<T> operator()(const Other&) const {
    return std::nullopt;
  }
};

// The converted result of one set operation.
template <class T, class... Extra>
auto castSetOutcomeTo(Extra... extra) {
  return [extra...](SetOutcome&& outcome) -> std::optional<T> {
    if (!outcome) {
      return std::nullopt;
    }
    return std::visit(SetOutcomeVisitor<T, Extra...>{extra...}, *outcome);
  };
}

}  // namespace set_detail

using session_detail::returnError;
using session_detail::text;
using set_detail::SetOutcome;

// ---- The set core

template <class... Args>
kj_asio::Hopefully<SetOutcome> BasicAsyncCapnpConnection::set(const std::string& path, SetValueMode mode,
                                                              const Args&... value) {
  set_detail::checkMode(mode);
  if (isOlderThan(minVersionForServerSidePathResolving)) {
    return setWithClientSideListNodes(path, mode, value...);
  }
  return sendSetValue(
      path, mode, [&](oxmira_capnp::Value::Builder builder) { set_detail::writeValue(builder, value...); },
      VectorSetBuffers::Lease());
}

kj_asio::Hopefully<SetOutcome> BasicAsyncCapnpConnection::sendSetValue(
    const std::string& path, SetValueMode mode,
    kj::FunctionParam<void(oxmira_capnp::Value::Builder)> writeValue, VectorSetBuffers::Lease lease) {
  const auto effective = mode == SetValueMode::asap ? SetValueMode::synchronous : mode;
  auto request = session_->setValueRequest();
  request.setPathExpression(text(path));
  writeValue(request.initValue());
  request.setLookupMode(oxmira_capnp::LookupMode::WITH_EXPANSION);
  request.setCompleteWhen(set_detail::completeWhen(effective));
  writeClientId(request);
  // Every set is numbered in the order it is sent: its answer tells the buffers which messages have left.
  std::weak_ptr<VectorSetBuffers> buffers = vectorBuffers_;
  const std::uint64_t number = vectorBuffers_ ? vectorBuffers_->numberRequest() : 0;
  lease.numberRequest(number);
  const bool holdsBuffer = !lease.empty();
  // The answer, a result or a failure: both reach one continuation, which holds the lease.
  using Answer = kj::OneOf<capnp::Response<Session::SetValueResults>, kj::Exception>;
  auto parseResponseWithPath = [path, buffers, number,
                                lease = kj::mv(lease)](Answer&& answer) mutable -> ExceptionOr<SetOutcome> {
    if (answer.is<kj::Exception>()) {
      auto& failure = answer.get<kj::Exception>();
      // A failure that the kernel sent (refused, its session gone) is an answer as a result is: the message
      // was read. One that the RPC system met here (the connection lost) leaves the lease to retire its
      // buffer, which may still be written.
      if (session_detail::answeredByKernel(failure)) {
        lease.answered();
        if (auto store = buffers.lock()) {
          store->answered(number);
        }
      }
      return returnError<SetOutcome>()(kj::mv(failure));
    }
    lease.answered();
    if (auto store = buffers.lock()) {
      store->answered(number);
    }
    // The kernel's own text of a failed set reaches the caller, as a get's does.
    try {
      return ExceptionOr<SetOutcome>(namingTheNode(path, [&] {
        return CapnpApiDeserializer::parseResponse(
            kj::mv(answer.get<capnp::Response<Session::SetValueResults>>()));
      }));
    } catch (const Exception&) {
      return ExceptionOr<SetOutcome>(wrapCurrentException());
    }
  };
  auto answered =
      request.send()
          .then([](capnp::Response<Session::SetValueResults>&& response) { return Answer(kj::mv(response)); },
                [](kj::Exception&& failure) { return Answer(kj::mv(failure)); })
          .then(kj::mv(parseResponseWithPath));
  if (holdsBuffer) {
    // The buffer goes when the answer comes, not when the outcome is looked at (an asynchronous set's may
    // wait for the next synchronisation).
    answered = answered.eagerlyEvaluate(nullptr);
  }
  kj_asio::Hopefully<SetOutcome> outcome = kj::mv(answered).catch_(returnError<SetOutcome>());
  listFor(mode).add(imprintPath(std::move(outcome), path));
  return setResults(effective);
}

kj::Promise<detail::MaybeSetOutcome> BasicAsyncCapnpConnection::imprintPath(
    kj_asio::Hopefully<SetOutcome>&& outcome, const std::string& path) {
  return std::move(outcome).release().then([path](ExceptionOr<SetOutcome>&& result) {
    return detail::MaybeSetOutcome{path, std::move(result)};
  });
}

// ---- Deprecated sets, node by node

template <class... Args>
kj_asio::Hopefully<SetOutcome> BasicAsyncCapnpConnection::setWithClientSideListNodes(const std::string& path,
                                                                                     SetValueMode mode,
                                                                                     const Args&... value) {
  auto listing = sendListNodes(path, VX_LIST_NODES_SETTINGSONLY);
  auto sendAll = [this, alive = std::weak_ptr<const bool>(alive_), path, mode,
                  values = std::make_tuple(value...)](
                     capnp::Response<Session::ListNodesResults>&& answer) -> ExceptionOr<std::size_t> {
    if (alive.expired()) {
      return ExceptionOr<std::size_t>(session_detail::sessionClosed());
    }
    try {
      const auto paths = answer.getPaths();
      if (paths.size() == 0) {
        const auto missing = pathNotFound(path, mode);
        return missing.hasException() ? ExceptionOr<std::size_t>(missing) : ExceptionOr<std::size_t>(0);
      }
      for (const auto listed : paths) {
        std::apply(
            [&](const auto&... kept) {
              sendSetDeprecated(std::string(listed.cStr(), listed.size()), mode, kept...);
            },
            values);
      }
      return ExceptionOr<std::size_t>(std::size_t{paths.size()});
    } catch (...) {
      return ExceptionOr<std::size_t>(wrapCurrentException());
    }
  };
  kj_asio::Hopefully<std::size_t> sent = listing.then(kj::mv(sendAll), returnError<std::size_t>());
  return std::move(sent).then([this, alive = std::weak_ptr<const bool>(alive_), mode](std::size_t count) {
    if (alive.expired()) {
      return kj_asio::Hopefully<SetOutcome>(ExceptionOr<SetOutcome>(session_detail::sessionClosed()));
    }
    return setResults(mode, count == 0 ? 1 : count);
  });
}

template <class... Args>
void BasicAsyncCapnpConnection::sendSetDeprecated(const std::string& path, SetValueMode mode,
                                                  const Args&... value) {
  auto outcome = isOlderThan(minVersionForSetValueAck) ? doSendSetDeprecatedNoValue(path, mode, value...)
                                                       : doSendSetDeprecated(path, mode, value...);
  listFor(mode).add(kj::mv(outcome));
}

template <class... Args>
kj::Promise<detail::MaybeSetOutcome> BasicAsyncCapnpConnection::doSendSetDeprecated(const std::string& path,
                                                                                    SetValueMode mode,
                                                                                    const Args&... value) {
  auto request = session_->deprecatedSetValue2Request();
  request.setPath(text(path));
  set_detail::writeValue(request.initValue(), value...);
  request.setCompleteWhen(set_detail::completeWhen(mode));
  writeClientId(request);
  kj_asio::Hopefully<SetOutcome> outcome =
      request.send().then(session_detail::parseResponse<SetOutcome>()).catch_(returnError<SetOutcome>());
  return imprintPath(std::move(outcome), path);
}

template <class... Args>
kj::Promise<detail::MaybeSetOutcome> BasicAsyncCapnpConnection::doSendSetDeprecatedNoValue(
    const std::string& path, SetValueMode mode, const Args&... value) {
  auto request = session_->deprecatedSetValueRequest();
  request.setPath(text(path));
  set_detail::writeValue(request.initValue(), value...);
  request.setCompleteWhen(set_detail::completeWhen(mode));
  kj_asio::Hopefully<void> done =
      request.send().then(session_detail::parseResponse<void>()).catch_(returnError<void>());
  return imprintPath(std::move(done).then([]() { return SetOutcome(); }), path);
}

// ---- The six operations

kj_asio::Hopefully<void> BasicAsyncCapnpConnection::setStringData(const std::string& path,
                                                                  const std::string& value,
                                                                  SetValueMode mode) {
  return set(path, mode, value).ignoreResult();
}

kj_asio::Hopefully<std::optional<int64_t>> BasicAsyncCapnpConnection::setIntegerData(const std::string& path,
                                                                                     int64_t value,
                                                                                     SetValueMode mode) {
  auto truncate = [](double reported) -> std::optional<int64_t> {
    // NaN and doubles beyond the 64-bit range have no integer: nothing is reported then.
    if (!(reported >= -0x1p63 && reported < 0x1p63)) {
      return std::nullopt;
    }
    return static_cast<int64_t>(reported);
  };
  auto widen = [](long long reported) -> std::optional<int64_t> { return static_cast<int64_t>(reported); };
  return set(path, mode, static_cast<long long>(value))
      .then(set_detail::castSetOutcomeTo<int64_t>(truncate, widen));
}

kj_asio::Hopefully<std::optional<double>> BasicAsyncCapnpConnection::setDoubleData(const std::string& path,
                                                                                   double value,
                                                                                   SetValueMode mode) {
  auto convert = [](long long reported) -> std::optional<double> { return static_cast<double>(reported); };
  return set(path, mode, value).then(set_detail::castSetOutcomeTo<double>(convert));
}

kj_asio::Hopefully<std::optional<std::complex<double>>> BasicAsyncCapnpConnection::setComplexData(
    const std::string& path, const std::complex<double>& value, SetValueMode mode) {
  return set(path, mode, value).then(set_detail::castSetOutcomeTo<std::complex<double>>());
}

kj_asio::Hopefully<void> BasicAsyncCapnpConnection::setBinaryData(const std::string& path,
                                                                  const std::vector<uint8_t>& value,
                                                                  SetValueMode mode) {
  return set(path, mode, value).ignoreResult();
}

kj_asio::Hopefully<void> BasicAsyncCapnpConnection::setVector(const std::string& path, const void* data,
                                                              VXVectorElementType_enum type,
                                                              std::size_t count, SetValueMode mode) {
  set_detail::checkMode(mode);
  const RawVectorDataView view(data, type, count);
  const auto elementSize = getElementSize(type);
  const std::size_t elements = elementSize == 0 ? 0 : view.byteSize() / elementSize;
  if (!isOlderThan(minVersionForServerSidePathResolving)) {
    if (vectorBuffers_ && view.byteSize() >= VectorSetBuffers::kMinReferencedBytes &&
        view.byteSize() <= kMaxCapnpBlobSize) {
      // The elements are copied once, into a buffer the message references; the caller's memory is not
      // read after this call.
      auto lease = VectorSetBuffers::lease(vectorBuffers_, view);
      const RawVectorDataView copy(lease.data(), type, elements);
      return sendSetValue(
                 path, mode,
                 [&](oxmira_capnp::Value::Builder builder) {
                   CapnpTrait<RawVectorDataView, oxmira_capnp::Value>::reference(copy, builder);
                 },
                 kj::mv(lease))
          .ignoreResult();
    }
    return set(path, mode, data, type, static_cast<unsigned long>(count)).ignoreResult();
  }
  // The listing answers later than the call returns: the caller's elements are copied now.
  set_detail::OwnedVector owned{std::vector<uint8_t>(view.data(), view.data() + view.byteSize()), type,
                                elements};
  return set(path, mode, owned).ignoreResult();
}

// ---- Outcomes and transactions

kj_asio::Hopefully<SetOutcome> BasicAsyncCapnpConnection::setResults(SetValueMode mode, std::size_t own) {
  switch (mode) {
    case SetValueMode::asap:
    case SetValueMode::synchronous: {
      auto taken = kj::mv(*outstandingSets_);
      *outstandingSets_ = OutcomeList();
      return kj::joinPromises(taken.releaseAsArray())
          .then([own](kj::Array<detail::MaybeSetOutcome>&& outcomes) -> ExceptionOr<SetOutcome> {
            if (outcomes.size() == 0) {
              return ExceptionOr<SetOutcome>(SetOutcome());
            }
            if (outcomes.size() >= 2) {
              set_detail::logSetCommandErrors(outcomes);
            }
            const std::size_t first = outcomes.size() - std::min(own, outcomes.size());
            for (std::size_t i = outcomes.size(); i-- > first;) {
              if (outcomes[i].outcome.hasException()) {
                return outcomes[i].outcome;
              }
            }
            return kj::mv(outcomes.back().outcome);
          });
    }
    case SetValueMode::asynchronous:
    case SetValueMode::transactional:
      return ExceptionOr<SetOutcome>(SetOutcome());
  }
  set_detail::checkMode(mode);
  return ExceptionOr<SetOutcome>(SetOutcome());
}

kj_asio::Hopefully<void> BasicAsyncCapnpConnection::waitAsyncSets() {
  auto taken = kj::mv(*outstandingSets_);
  *outstandingSets_ = OutcomeList();
  return kj::joinPromises(taken.releaseAsArray())
      .then([](kj::Array<detail::MaybeSetOutcome>&& outcomes) -> ExceptionOr<void> {
        if (outcomes.size() == 0) {
          return ok();
        }
        set_detail::logSetCommandErrors(outcomes);
        return outcomes.back().outcome.ignoreResult();
      });
}

ExceptionOr<void> BasicAsyncCapnpConnection::pathNotFound(const std::string& path, SetValueMode mode) {
  set_detail::LogRecord(set_detail::Severity::error, "Path '{}' not found.", path);
  auto missing = wrapException(ApiNotFoundException::defaultMessage(TypedValue<std::string, PathTag>(path)));
  switch (mode) {
    case SetValueMode::asap:
    case SetValueMode::synchronous:
      return missing;
    case SetValueMode::asynchronous:
      return ok();
    case SetValueMode::transactional:
      transactionSets_->add(kj::Promise<detail::MaybeSetOutcome>(
          detail::MaybeSetOutcome{path, ExceptionOr<SetOutcome>(missing)}));
      return ok();
  }
  set_detail::checkMode(mode);
  return missing;
}

kj_asio::Hopefully<bool> BasicAsyncCapnpConnection::hasTransactionSupport() {
  return ExceptionOr<bool>(true);
}

kj_asio::Hopefully<void> BasicAsyncCapnpConnection::beginTransaction() {
  if (!transactionSets_->empty()) {
    set_detail::LogRecord(set_detail::Severity::error) << "Previous transaction wasn't finalized!";
  }
  return ok();
}

kj_asio::Hopefully<void> BasicAsyncCapnpConnection::endTransaction() {
  auto taken = kj::mv(*transactionSets_);
  *transactionSets_ = OutcomeList();
  return kj::joinPromises(taken.releaseAsArray()).then([](kj::Array<detail::MaybeSetOutcome>&& outcomes) {
    return set_detail::examineTransactionOutcome(outcomes);
  });
}

kj::Promise<void> BasicAsyncCapnpConnection::waitOutstandingSets() {
  // The open transaction's sets are awaited through a second branch of each: their outcomes stay in the list,
  // so a synchronisation in the middle of a transaction leaves its verdict to endTransaction.
  auto waits = kj::heapArrayBuilder<kj::Promise<void>>(transactionSets_->size() + 1);
  for (auto& pending : *transactionSets_) {
    auto forked = pending.fork();
    waits.add(forked.addBranch().ignoreResult());
    pending = forked.addBranch();
  }
  waits.add(waitAsyncSets().release().ignoreResult());
  return kj::joinPromises(waits.finish());
}

}  // namespace oxmira
