#include "io/protocol/session/binmsg/client/set_reply_processors.h"

#include "api/common/vx_event.h"
#include "errors/client_exceptions.h"
#include "io/protocol/device/vxcom/byte_io.h"
#include "io/protocol/session/binmsg/client/api_deserializer.h"
#include "io/protocol/session/binmsg/client/reply_status.h"

namespace oxmira {

using session_protocol::MessageType;

namespace {

uint32_t readSetStatus(const SessionRawSequence& reply) {
  if (reply.length < 4) {
    reportCorruptedData();
  }
  return vxcom::readLe<uint32_t>(reply.start);
}

// Reads `size` bytes at the cursor or reports corrupted data.
const uint8_t* take(const uint8_t*& cursor, const uint8_t* end, size_t size) {
  if (static_cast<size_t>(end - cursor) < size) {
    reportCorruptedData();
  }
  const uint8_t* at = cursor;
  cursor += size;
  return at;
}

}  // namespace

MaybeScalarValue ScalarSetReplyProcessor::process(const SessionRawSequence& reply) {
  if (processed_++ == 0) {
    switch (reply.type) {
      case MessageType::setStatus:
        readSetStatus(reply);
        following_ = handleCommandStatus(reply, path_);
        return std::monostate{};
      case MessageType::errorReply: {
        const ErrorInformation error = getErrorInformation(reply);
        raiseServerError(error.code, error.message, path_);
      }
      default:
        reportUnexpectedReply();
    }
  }
  checkReplyType(reply, MessageType::nodeValue, path_);
  const uint8_t* cursor = reply.start;
  const uint8_t* end = reply.end();
  const uint16_t valueType = getValueType(cursor, end);
  if (valueType != VX_VALUE_TYPE_DOUBLE_DATA && valueType != VX_VALUE_TYPE_INTEGER_DATA &&
      valueType != VX_VALUE_TYPE_COMPLEX_DATA) {
    throwWithLocation(Exception("Illegal data type in numeric reply during processing of set command."));
  }
  if (getCount(cursor, end) != 1) {
    throwWithLocation(Exception("A set command should only return a single value as reply."));
  }
  getPath(cursor, end);
  switch (valueType) {
    case VX_VALUE_TYPE_DOUBLE_DATA:
      return vxcom::readLe<double>(take(cursor, end, 8));
    case VX_VALUE_TYPE_INTEGER_DATA:
      return vxcom::readLe<int64_t>(take(cursor, end, 8));
    default: {
      take(cursor, end, 8);  // timestamp
      const double real = vxcom::readLe<double>(take(cursor, end, 8));
      const double imag = vxcom::readLe<double>(take(cursor, end, 8));
      return std::complex<double>(real, imag);
    }
  }
}

void BinarySetReplyProcessor::process(const SessionRawSequence& reply) {
  if (processed_++ == 0) {
    checkReplyType(reply, MessageType::setStatus, path_);
    readSetStatus(reply);
    status_ = handleCommandStatus(reply, path_, bytes_, nx4Server_);
    return;
  }
  checkReplyType(reply, MessageType::nodeValue, path_);
  if (reply.length < 6) {
    reportCorruptedData();
  }
  const uint8_t* cursor = reply.start;
  const uint8_t* end = reply.end();
  if (getValueType(cursor, end) != VX_VALUE_TYPE_INTEGER_DATA) {
    throwWithLocation(Exception("Illegal data type of reply of the binary set command."));
  }
  if (getCount(cursor, end) != 1) {
    throwWithLocation(Exception("The binary set command should only return a single value."));
  }
  getPath(cursor, end);
  const auto echoed = vxcom::readLe<int64_t>(take(cursor, end, 8));
  if (echoed < 0 || static_cast<uint64_t>(echoed) != bytes_.size()) {
    throwWithLocation(ApiInternalException());
  }
}

MaybeScalarValue DeferredScalarSetReplyProcessor::outcome() {
  MaybeScalarValue result = std::monostate{};
  for (const auto& reply : replies_) {
    const MaybeScalarValue value = processor_.process(*reply);
    if (hasValue(value)) {
      result = value;
    }
  }
  return result;
}

MaybeScalarValue DeferredBinarySetReplyProcessor::outcome() {
  for (const auto& reply : replies_) {
    processor_.process(*reply);
  }
  return std::monostate{};
}

void DeferredVectorSetReplyProcessor::process(UniqueSessionRawSequence reply) {
  ++replies_;
  if (errorCode_ == 0) {
    errorCode_ = extractCode(*reply);
    if (errorCode_ != 0 && reply->type == MessageType::errorReply) {
      errorText_ = getErrorInformation(*reply).message;
    }
  }
}

MaybeScalarValue DeferredVectorSetReplyProcessor::outcome() {
  if (errorCode_ != 0) {
    raiseServerError(errorCode_, errorText_, path_);
  }
  return std::monostate{};
}

}  // namespace oxmira
