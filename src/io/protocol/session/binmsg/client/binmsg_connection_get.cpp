// Listing nodes and getting values over the binary-message connection.

#include <algorithm>
#include <cctype>
#include <cstring>
#include <locale>

#include "api/common/event_allocator.h"
#include "api/common/vx_event.h"
#include "errors/client_exceptions.h"
#include "io/protocol/device/vxcom/byte_io.h"
#include "io/protocol/session/binmsg/client/api_deserializer.h"
#include "io/protocol/session/binmsg/client/binmsg_connection.h"
#include "io/protocol/session/binmsg/client/binmsg_lazy_node_event.h"
#include "io/protocol/session/binmsg/client/reply_status.h"
#include "io/protocol/session/binmsg/client/unique_session_raw_sequence.h"
#include "io/protocol/session/binmsg/server/io_session_raw.h"
#include "io/protocol/session/client/json_string.h"
#include "io/protocol/session/client/wrong_getter.h"
#include "logging/log_record.h"
#include "utils/path/node_path.h"
#include "utils/path/path_expressions.h"

namespace oxmira {

using session_protocol::MessageReference;
using session_protocol::MessageType;

namespace {

// A reader over the data of one reply that reports corrupted data instead of reading past it.
class GetReplyReader {
 public:
  // The reader borrows the reply's bytes, so the reply must outlive the reader and every pointer
  // that bytes() hands out. The getters below therefore hold the reply in a local declared before
  // the reader.
  explicit GetReplyReader(const SessionRawSequence& reply) : cursor_(reply.start), end_(reply.end()) {}

  // The reads share one cursor and must follow the layout of a value message: value type, count,
  // path, timestamp if the type has one, then the value. Leaving out a step makes the next read
  // decode the wrong bytes.
  uint16_t valueType() { return getValueType(cursor_, end_); }
  uint32_t count() { return getCount(cursor_, end_); }
  // Steps over the path (u16 length, bytes) without copying it.
  void skipPath() { bytes(read<uint16_t>()); }
  const uint8_t* bytes(size_t size) {
    // Comparing the size with what is left, instead of advancing the cursor first, keeps a huge
    // size from forming a pointer past the end: with 10 bytes left, a size of 4,294,967,295 is
    // reported and the cursor stays put.
    if (static_cast<size_t>(end_ - cursor_) < size) {
      reportCorruptedData();
    }
    const uint8_t* at = cursor_;
    cursor_ += size;
    return at;
  }
  template <class T>
  T read() {
    return vxcom::readLe<T>(bytes(sizeof(T)));
  }

 private:
  const uint8_t* cursor_;
  const uint8_t* end_;
};

// The refusal of a getter that cannot read the reply's value type.
[[noreturn]] void reportWrongGetter(GetterReads reads, const NodePath& path, uint16_t valueType) {
  // This call must not return, since the function is declared noreturn and running off its end
  // would be undefined behaviour.
  throwWrongGetter(path.string(), reads, nodeHoldsOfValueType(valueType));
}

// Tells the getters whether 8 bytes of timestamp stand between the path and the value. A
// timestamped type missing here would have its timestamp read as the value.
bool hasTimestamp(uint16_t valueType) {
  return valueType == VX_VALUE_TYPE_DOUBLE_DATA_TS || valueType == VX_VALUE_TYPE_INTEGER_DATA_TS ||
         valueType == VX_VALUE_TYPE_COMPLEX_DATA || valueType == VX_VALUE_TYPE_BYTE_ARRAY_TS;
}

// The first field of a cancel request; the reference of the request to be stopped follows it.
constexpr uint32_t cancelMarker = 1;
// The result vector of a bulk get reserves at most this many entries before the values arrive.
constexpr uint32_t maxReservedNodes = 4096;

}  // namespace

// Decoding is put off until this call: the event holds the raw reply it took over in
// receiveNodeData. The message stays in place, so calling again decodes the same bytes into
// another holder.
VxEventHolder BinmsgLazyNodeEvent::populate(VxEventAllocator& allocator) {
  const SessionRawSequence& message = message_.get();
  VxEventHolder holder = allocateNominalSizeEvent(allocator);
  ApiDeserializer::fillEvent(message, holder.mutableRawEvent());
  return holder;
}

// ---- listings ----

std::string BinmsgConnection::listNodesConcatenated(const NodePaths& paths, uint32_t flags, MessageType type,
                                                    MessageType replyType) {
  // Checked before the first append, so a call refused here adds nothing to the outgoing message.
  // The appends that follow fix the field order of the request: paths, then flags.
  checkConnected();
  appendStringToMessage(paths.string());
  appendToMessage(flags);
  const MessageReference reference = sendRequest(type);
  const UniqueSessionRawSequence reply = pollAndWaitForMsgRef(reference, timeouts_.reply);
  checkReplyType(*reply, replyType);
  // Handled apart because the length minus one below would wrap around for an empty payload.
  if (reply->length == 0) {
    return {};
  }
  // The last byte of the payload is a terminator and is left out: 12 bytes give a text of 11
  // characters.
  return std::string(reinterpret_cast<const char*>(reply->start), reply->length - 1);
}

std::vector<std::string> BinmsgConnection::listNodes(const NodePaths& paths, uint32_t flags) {
  const CurrentCall current = enterCall("listNodes", paths.string());
  if (isCommaSeparatedPathExpression(paths.string())) {
    throwWithLocation(VXAPIException("Multiple path expressions are not allowed in listNodes().",
                                     make_error_code(VX_ERROR_NOT_SUPPORTED)));
  }
  std::string text = listNodesConcatenated(paths, flags, MessageType::listNodesRequest, MessageType::listNodesReply);
  const std::locale locale;
  // Lowercasing the joined text once covers every path before it is split. The overload that takes
  // a locale accepts a plain char, whereas the one from cctype is undefined for negative values.
  for (char& c : text) {
    c = std::tolower(c, locale);
  }
  return splitPaths(text);
}

JsonString BinmsgConnection::listNodesJson(const NodePaths& paths, uint32_t flags) {
  const CurrentCall current = enterCall("listNodesJson", paths.string());
  appendStringToMessage(paths.string());
  appendToMessage(flags);
  const MessageReference reference = sendRequest(MessageType::listNodesJsonRequest);
  const UniqueSessionRawSequence reply = pollAndWaitForMsgRef(reference, timeouts_.reply);
  checkReplyType(*reply, MessageType::listNodesJsonReply);
  if (reply->length == 0) {
    return JsonString();
  }
  // The text ends at its first zero, or at the end of the payload when the server sent none.
  const auto* text = reinterpret_cast<const char*>(reply->start);
  // A payload of three bytes, two braces and a zero, gives a text of two characters. The temporary
  // string supplies the terminator that c_str() needs when the payload has none.
  return JsonString(std::string(text, strnlen(text, reply->length)).c_str());
}

// ---- single values ----

UniqueSessionRawSequence BinmsgConnection::requestValue(const NodePath& path) {
  // One request draws two messages under the same reference: first a command status, then the
  // value. Both have to be taken, in this order.
  checkConnected();
  appendStringToMessage(path.string());
  const MessageReference reference = sendRequest(MessageType::getValueRequest);
  {
    // The inner block ends the ownership of the status message before the wait for the value
    // begins.
    const UniqueSessionRawSequence status = pollAndWaitForMsgRef(reference, timeouts_.reply);
    checkReplyType(*status, MessageType::commandStatus);
    if (status->length < 4) {
      reportCorruptedData();
    }
    handleCommandStatus(*status, path);
  }
  UniqueSessionRawSequence value = pollAndWaitForMsgRef(reference, timeouts_.reply);
  checkReplyType(*value, MessageType::nodeValue);
  // Six bytes are the value type (u16) and the count (u32), which callers read first. What follows
  // them is checked by the reader as it goes.
  if (value->length < 6) {
    reportCorruptedData();
  }
  return value;
}

// Either output may be null, and a conversion is done only for the one asked for. The node may
// hold a double or an integer, whichever the caller wants.
void BinmsgConnection::getDoubleIntegerData(const NodePath& path, double* doubleValue, int64_t* integerValue) {
  const UniqueSessionRawSequence reply = requestValue(path);
  GetReplyReader reader(*reply);
  const uint16_t valueType = reader.valueType();
  const uint32_t count = reader.count();
  if (valueType != VX_VALUE_TYPE_DOUBLE_DATA && valueType != VX_VALUE_TYPE_INTEGER_DATA &&
      valueType != VX_VALUE_TYPE_DOUBLE_DATA_TS && valueType != VX_VALUE_TYPE_INTEGER_DATA_TS) {
    reportWrongGetter(GetterReads::number, path, valueType);
  }
  if (count != 1) {
    throwWithLocation(Exception("A get command should only return a single value."));
  }
  reader.skipPath();
  if (hasTimestamp(valueType)) {
    reader.bytes(8);
  }
  if (valueType == VX_VALUE_TYPE_DOUBLE_DATA || valueType == VX_VALUE_TYPE_DOUBLE_DATA_TS) {
    const auto value = reader.read<double>();
    if (doubleValue != nullptr) {
      *doubleValue = value;
    }
    if (integerValue != nullptr) {
      // Truncation toward zero is defined only inside the 64-bit range; NaN and values beyond it are refused.
      if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) {
        // NaN fails both comparisons, so the negated test catches it as well. The upper bound is
        // exclusive because 2^63 does not fit a signed 64-bit integer, while -2^63 does.
        throwWithLocation(ApiTypeMismatchException(
            fmt::format("The value {} of node {} cannot be read as a 64-bit integer.", value, path.string())));
      }
      *integerValue = static_cast<int64_t>(value);
    }
    return;
  }
  const auto value = reader.read<int64_t>();
  // Integers beyond 2^53 may be rounded here: 9007199254740993 becomes 9007199254740992.
  if (doubleValue != nullptr) {
    *doubleValue = static_cast<double>(value);
  }
  if (integerValue != nullptr) {
    *integerValue = value;
  }
}

double BinmsgConnection::getDoubleData(const NodePath& path) {
  const CurrentCall current = enterCall("getDoubleData", path.string());
  double value = 0;
  // With no integer output the range check is skipped, so NaN or 1e300 comes back unchanged.
  getDoubleIntegerData(path, &value, nullptr);
  return value;
}

int64_t BinmsgConnection::getIntegerData(const NodePath& path) {
  const CurrentCall current = enterCall("getIntegerData", path.string());
  int64_t value = 0;
  // A node that holds a double is truncated: 2.9 gives 2 and -2.9 gives -2.
  getDoubleIntegerData(path, nullptr, &value);
  return value;
}

std::complex<double> BinmsgConnection::getComplexData(const NodePath& path) {
  const CurrentCall current = enterCall("getComplexData", path.string());
  const UniqueSessionRawSequence reply = requestValue(path);
  GetReplyReader reader(*reply);
  const uint16_t valueType = reader.valueType();
  const uint32_t count = reader.count();
  if (valueType != VX_VALUE_TYPE_COMPLEX_DATA) {
    reportWrongGetter(GetterReads::complexValue, path, valueType);
  }
  if (count != 1) {
    throwWithLocation(Exception("A get command should only return a single value."));
  }
  reader.skipPath();
  // Skipped without asking hasTimestamp(), which is true for the only type accepted above.
  reader.bytes(8);
  const auto real = reader.read<double>();
  const auto imag = reader.read<double>();
  return {real, imag};
}

std::vector<unsigned char> BinmsgConnection::getBinaryData(const NodePath& path) {
  const CurrentCall current = enterCall("getBinaryData", path.string());
  const UniqueSessionRawSequence reply = requestValue(path);
  GetReplyReader reader(*reply);
  const uint16_t valueType = reader.valueType();
  const uint32_t count = reader.count();
  if (valueType != VX_VALUE_TYPE_BYTE_ARRAY && valueType != VX_VALUE_TYPE_BYTE_ARRAY_TS) {
    reportWrongGetter(GetterReads::bytes, path, valueType);
  }
  if (count != 1) {
    throwWithLocation(Exception("The binary get command should only return a single value."));
  }
  reader.skipPath();
  if (hasTimestamp(valueType)) {
    reader.bytes(8);
  }
  const auto size = reader.read<uint32_t>();
  // The length is checked against the reply before the vector is built, so a false length is
  // reported instead of allocated. The bytes are then copied, because the reply is given up on
  // return.
  const uint8_t* bytes = reader.bytes(size);
  return std::vector<unsigned char>(bytes, bytes + size);
}

// Copies the record as it stands after the path, without converting it or skipping a timestamp;
// the caller's buffer must have that layout and hold at least `size` bytes. A shorter record is
// reported as corrupted, and extra bytes are ignored.
void BinmsgConnection::getSample(const NodePath& path, void* buffer, size_t size, uint16_t valueType) {
  const CurrentCall current = enterCall("getSample", path.string());
  const UniqueSessionRawSequence reply = requestValue(path);
  GetReplyReader reader(*reply);
  const uint16_t held = reader.valueType();
  // The count is tested before the type, so a reply without a value is reported as a node not
  // found, not as a wrong getter.
  if (reader.count() != 1) {
    throwWithLocation(ApiNotFoundException::defaultMessage(path));
  }
  if (held != valueType) {
    reportWrongGetter(sampleGetterOf(valueType).reads, path, held);
  }
  reader.skipPath();
  const uint8_t* bytes = reader.bytes(size);
  // memcpy must not be given a null pointer even for zero bytes, so an empty sample may come with
  // a null buffer.
  if (size > 0) {
    std::memcpy(buffer, bytes, size);
  }
}

// ---- bulk gets ----

MessageReference BinmsgConnection::requestNodes(const NodePaths& paths, uint32_t flags) {
  // Only sends. The returned reference must go to receiveNumNodes and then to receiveNodeData,
  // since the count message comes ahead of the values.
  checkConnected();
  appendStringToMessage(paths.string());
  appendToMessage(flags);
  return sendRequest(MessageType::getNodesRequest);
}

uint32_t BinmsgConnection::receiveNumNodes(MessageReference reference) {
  UniqueSessionRawSequence reply;
  try {
    reply = pollAndWaitForMsgRef(reference, timeouts_.reply);
  } catch (const ApiTimeoutException&) {
    // Tell the server to stop: whatever it still sends for the request is discarded anyway.
    appendToMessage(cancelMarker);
    appendToMessage(reference);
    // No reply to the cancel is awaited, and the caller still gets the original time-out.
    sendRequest(MessageType::cancelRequest);
    throw;
  }
  checkReplyType(*reply, MessageType::getNodesCount);
  const uint8_t* cursor = reply->start;
  return getCount(cursor, reply->end());
}

// The count only sizes the reservation; the loop runs until the end message. A count of 3 followed
// by 5 values returns 5 events, and a count of 1,000,000 reserves 4,096 entries.
std::vector<std::unique_ptr<LazyNodeEvent>> BinmsgConnection::receiveNodeData(MessageReference reference,
                                                                              uint32_t count) {
  std::vector<std::unique_ptr<LazyNodeEvent>> events;
  events.reserve(std::min(count, maxReservedNodes));
  bool failed = false;
  while (true) {
    // The reply time-out applies to each message separately, so a long listing may take longer in
    // total.
    UniqueSessionRawSequence reply = pollAndWaitForMsgRef(reference, timeouts_.reply);
    switch (reply->type) {
      case MessageType::nodeValue:
        // The event takes over the reply undecoded, so the message's buffer stays in use as long
        // as the event keeps it.
        events.push_back(std::make_unique<BinmsgLazyNodeEvent>(std::move(reply)));
        break;
      case MessageType::errorReply: {
        // An error reply holds a two-byte code followed by the text. The loop goes on after it, so
        // each failed node is logged and the messages up to the end marker are consumed.
        const uint16_t code = getErrorCode(*reply);
        const std::string text = getStringFromMessage(reply->start + 2, reply->end());
        std::string shown = text;
        try {
          shown = NodePath(text).string();
        } catch (const Exception&) {
          // A path the node-path rules refuse is shown as the server sent it.
        }
        logging::detail::LogRecord(logging::Severity::error)
            << "Getting node '" << shown << "' failed with error " << code << ".";
        failed = true;
        break;
      }
      case MessageType::getNodesEnd:
        // One failed node fails the whole get: the values already collected are dropped with the
        // exception.
        if (failed) {
          throwWithLocation(Exception(
              "Getting one or more nodes from the data server failed. Refer to the log file for details."));
        }
        return events;
      default:
        throwWithLocation(Exception("Unexpected message from the data server while getting node data."));
    }
  }
}

std::vector<std::unique_ptr<LazyNodeEvent>> BinmsgConnection::getNodes(const NodePaths& paths, uint32_t flags) {
  const CurrentCall current = enterCall("getNodes", paths.string());
  const MessageReference reference = requestNodes(paths, flags);
  const uint32_t count = receiveNumNodes(reference);
  return receiveNodeData(reference, count);
}

}  // namespace oxmira
