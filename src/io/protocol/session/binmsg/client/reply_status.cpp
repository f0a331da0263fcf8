/*
 * Sorts replies into results and exceptions. A reply of the wrong type goes through
 * raiseErrorReply, which tells a server error from an unexpected reply and hands over to
 * raiseServerError when a path is known. The payload readers test the length ahead of each read
 * and call reportCorruptedData when it is too small. extractCode, in contrast, hands a server
 * error back as a number.
 */
#include "io/protocol/session/binmsg/client/reply_status.h"

#include "errors/client_exceptions.h"
#include "io/protocol/device/vxcom/byte_io.h"
#include "utils/path/node_path.h"

namespace oxmira {

using session_protocol::MessageType;

namespace {

uint32_t readStatus(const SessionRawSequence& reply) {
  if (reply.length < 4) {
    reportCorruptedData();
  }
  return vxcom::readLe<uint32_t>(reply.start);
}

// An error reply raises the server's error; naming `path` adds it to the message. Any other reply is
// unexpected.
[[noreturn]] void raiseErrorReply(const SessionRawSequence& reply, const NodePath* path) {
  if (reply.type != MessageType::errorReply) {
    reportUnexpectedReply();
  }
  const ErrorInformation error = getErrorInformation(reply);
  // raiseServerError does not return, so the lines below run only for a request without a path.
  if (path != nullptr) {
    raiseServerError(error.code, error.message, *path);
  }
  const auto code = static_cast<VXResult_enum>(error.code);
  if (error.message) {
    throwWithLocation(ApiServerException(code, *error.message));
  }
  throwWithLocation(ApiServerException(code));
}

}  // namespace

void raiseServerError(uint32_t code, const std::optional<std::string>& message, const NodePath& path) {
  const auto result = static_cast<VXResult_enum>(code);
  // The server's own text wins even for VX_WARNING_NOTFOUND, which then arrives as
  // ApiServerException and not as ApiNotFoundException.
  if (message) {
    throwWithLocation(ApiServerException(result, *message));
  }
  if (result == VX_WARNING_NOTFOUND) {
    // The words of every other not-found of both protocols.
    throwWithLocation(ApiNotFoundException::defaultMessage(path));
  }
  throwWithLocation(ApiServerException(result, make_error_code(result).message() + ": " + path.string()));
}

MessageType checkReplyType(const SessionRawSequence& reply, MessageType expected) {
  if (reply.type != expected) {
    raiseErrorReply(reply, nullptr);
  }
  return reply.type;
}

MessageType checkReplyType(const SessionRawSequence& reply, MessageType expected, const NodePath& path) {
  if (reply.type != expected) {
    raiseErrorReply(reply, &path);
  }
  return reply.type;
}

void reportCommandError(const SessionRawSequence& reply) {
  raiseErrorReply(reply, nullptr);
}

void reportUnexpectedReply() {
  throwWithLocation(ApiCommandException());
}

ErrorInformation getErrorInformation(const SessionRawSequence& reply) {
  ErrorInformation error;
  error.code = getErrorCode(reply);
  // Two bytes are a bare code. Lengths 3 to 5 cannot hold the byte count of the text and count as
  // corrupt.
  if (reply.length == 2) {
    return error;
  }
  if (reply.length < 6) {
    reportCorruptedData();
  }
  const uint32_t size = vxcom::readLe<uint32_t>(reply.start + 2);
  // The length test above keeps the subtraction from wrapping. A reply of 10 bytes admits a text
  // of up to 4; bytes behind the text are ignored, and a size of 0 leaves the message unset.
  if (size > reply.length - 6) {
    reportCorruptedData();
  }
  if (size > 0) {
    error.message.emplace(reinterpret_cast<const char*>(reply.start + 6), size);
  }
  return error;
}

uint16_t getErrorCode(const SessionRawSequence& reply) {
  if (reply.length < 2) {
    reportCorruptedData();
  }
  return vxcom::readLe<uint16_t>(reply.start);
}

uint32_t extractCode(const SessionRawSequence& reply) {
  switch (reply.type) {
    case MessageType::setVectorReply:
      return 0;
    case MessageType::errorReply:
      return getErrorCode(reply);
    default:
      return VX_ERROR_COMMAND;
  }
}

uint32_t handleCommandStatus(const SessionRawSequence& reply, const NodePath& path) {
  const uint32_t status = readStatus(reply);
  if (status == 0) {
    throwWithLocation(ApiNotFoundException::defaultMessage(path));
  }
  return status;
}

uint32_t handleCommandStatus(const SessionRawSequence& reply, const NodePath& path,
                             const std::vector<uint8_t>& value, bool plain) {
  // The plain form knows no special codes: a status of 3 is returned there, while below it raises
  // the keyword exception.
  if (plain) {
    return handleCommandStatus(reply, path);
  }
  const uint32_t status = readStatus(reply);
  switch (status) {
    case 1:
      return status;
    case 0:
      throwWithLocation(ApiNotFoundException::defaultMessage(path));
    case 3:
      throwWithLocation(ApiInvalidKeywordException::defaultMessage(std::string(value.begin(), value.end())));
    case 4:
      throwWithLocation(ApiTypeMismatchException::defaultMessage(path));
    default:
      throwWithLocation(ApiInternalException());
  }
}

std::string getStringFromMessage(const uint8_t* begin, const uint8_t* end) {
  if (end - begin < 2) {
    reportCorruptedData();
  }
  const uint16_t size = vxcom::readLe<uint16_t>(begin);
  // The difference is at least 0 here, so the cast keeps its value. With 5 bytes between the
  // pointers a size of 3 passes and 4 is corrupt; bytes behind the text are ignored.
  if (static_cast<size_t>(end - begin - 2) < size) {
    reportCorruptedData();
  }
  return std::string(reinterpret_cast<const char*>(begin + 2), size);
}

}  // namespace oxmira
