#pragma once
// The decoders shared by every operation of the binary-message connection to tell a success from an error:
// the check of a reply's type, error replies turned into the server's ApiServerException, the 32-bit status
// of command and set replies, the result code of a vector set and length-prefixed texts. Every reader calls
// reportCorruptedData() when a payload is shorter than the fields it must read.
//
// Error reply payload: u16 result code; when longer than 2 bytes, u32 message byte count M and M bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "io/protocol/session/binmsg/server/session_raw_sequence.h"

namespace oxmira {

class NodePath;

struct ErrorInformation {
  uint16_t code = 0;
  // Present when the reply carries a message of at least one byte.
  std::optional<std::string> message;
};

// The reply's type when it is `expected`; otherwise reportCommandError(reply).
session_protocol::MessageType checkReplyType(const SessionRawSequence& reply,
                                             session_protocol::MessageType expected);
// As above for a request about `path`: an error reply is raised by raiseServerError, so that a message the
// server sent without a text names the path, and a caller of several requests learns which one failed.
session_protocol::MessageType checkReplyType(const SessionRawSequence& reply, session_protocol::MessageType expected,
                                             const NodePath& path);
// The server's error `code` for a request about `path`: its own `message` as it is; without a text, the code's
// message and the path, or for a path that names no node the client's own not-found text ('Could not find any
// node that matches path "..."').
[[noreturn]] void raiseServerError(uint32_t code, const std::optional<std::string>& message, const NodePath& path);
// An error reply raises ApiServerException with the server's code (and message); any other reply
// reportUnexpectedReply().
[[noreturn]] void reportCommandError(const SessionRawSequence& reply);
// ApiCommandException (0x800E).
[[noreturn]] void reportUnexpectedReply();
ErrorInformation getErrorInformation(const SessionRawSequence& reply);
uint16_t getErrorCode(const SessionRawSequence& reply);
// The result of one vector chunk: 0 for setVectorReply, the error code for errorReply, 0x800E otherwise.
uint32_t extractCode(const SessionRawSequence& reply);
// The u32 status of a command reply: returned when not 0; 0 raises ApiNotFoundException for `path`.
uint32_t handleCommandStatus(const SessionRawSequence& reply, const NodePath& path);
// With `plain` set, the form above. Otherwise the status of a set of `value`: 1 is returned, 0 raises
// ApiNotFoundException, 3 ApiInvalidKeywordException naming `value` as text, 4 ApiTypeMismatchException,
// anything else ApiInternalException.
uint32_t handleCommandStatus(const SessionRawSequence& reply, const NodePath& path,
                             const std::vector<uint8_t>& value, bool plain);
// A u16 byte count L and L bytes between `begin` and `end`.
std::string getStringFromMessage(const uint8_t* begin, const uint8_t* end);

}  // namespace oxmira
