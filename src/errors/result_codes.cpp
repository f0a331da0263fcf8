/*
 * Result codes and error kinds are translated here into text, into each other and into
 * Boost.System codes and conditions. A "vx:api" code finds its text in a hash table filled from
 * one constant array, and its kind through a switch that becomes the code's default condition.
 * getKind reads the kind back from that condition, so it serves codes of other categories that map
 * to "vx:kind" as well. Lookups by number answer an unlisted value with a general or unknown
 * result. The message table and the fallback text are built inside functions on first call, which
 * makes them usable while other static objects are still being initialised.
 */
#include "errors/result_codes.h"

#include <fmt/format.h>

#include <unordered_map>

#include "errors/remote_error_code.h"

namespace oxmira {
namespace {

// Holding the message as a pointer to a literal lets the array be a compile-time constant; the
// strings are made when the table is filled.
struct ResultCodeEntry {
  VXResult_enum code;
  const char* message;
};

// The 66 result codes with a message, ordered by code.
constexpr ResultCodeEntry kResultCodes[] = {
    {VX_SUCCESS, "Success (no error)"},
    {VX_WARNING_GENERAL, "Warning (general)"},
    {VX_WARNING_UNDERRUN, "FIFO underrun"},
    {VX_WARNING_OVERFLOW, "FIFO overflow"},
    {VX_WARNING_NOTFOUND, "Value or node not found"},
    {VX_WARNING_INVALID_KEYWORD, "Keyword could not be resolved"},
    {VX_ERROR_GENERAL, "Error (general)"},
    {VX_ERROR_USB, "USB communication failed"},
    {VX_ERROR_MALLOC, "Memory allocation failed"},
    {VX_ERROR_MUTEX_INIT, "Unable to initialize mutex"},
    {VX_ERROR_MUTEX_DESTROY, "Unable to destroy mutex"},
    {VX_ERROR_MUTEX_LOCK, "Unable to lock mutex"},
    {VX_ERROR_MUTEX_UNLOCK, "Unable to unlock mutex"},
    {VX_ERROR_THREAD_START, "Unable to start thread"},
    {VX_ERROR_THREAD_JOIN, "Unable to join thread"},
    {VX_ERROR_SOCKET_INIT, "Unable to initialize socket"},
    {VX_ERROR_SOCKET_CONNECT, "Unable to connect to socket"},
    {VX_ERROR_HOSTNAME, "Hostname not found"},
    {VX_ERROR_CONNECTION, "Connection invalid"},
    {VX_ERROR_TIMEOUT, "Command timed out"},
    {VX_ERROR_COMMAND, "Command failed internally"},
    {VX_ERROR_SERVER_INTERNAL, "Command failed on the server"},
    {VX_ERROR_LENGTH, "Provided buffer is too small"},
    {VX_ERROR_FILE, "Unable to open file or read from it"},
    {VX_ERROR_DUPLICATE, "There is already a similar item"},
    {VX_ERROR_READONLY, "Attempt to set a read-only node"},
    {VX_ERROR_DEVICE_NOT_VISIBLE, "Device is not visible to the server"},
    {VX_ERROR_DEVICE_IN_USE, "Device is already connected to a different server"},
    {VX_ERROR_DEVICE_INTERFACE, "Device does not support the specified interface"},
    {VX_ERROR_DEVICE_CONNECTION_TIMEOUT, "Device connection attempt timed out"},
    {VX_ERROR_DEVICE_DIFFERENT_INTERFACE, "Device already connected over a different interface"},
    {VX_ERROR_DEVICE_NEEDS_FW_UPGRADE, "Device needs a firmware upgrade"},
    {VX_ERROR_POLL_TYPE_MISMATCH,
     "Data type mismatch. Trying to get data from a poll event with wrong target data type"},
    {VX_ERROR_DEVICE_NOT_FOUND, "Device not found"},
    {VX_ERROR_NOT_SUPPORTED,
     "Command or provided arguments combination is not supported within this context"},
    {VX_ERROR_TOO_MANY_SESSIONS,
     "The maximum number of allowed simultaneous sessions (32) exceeded. Ensure unused sessions are closed"},
    {VX_ERROR_NX4_UNSUPPORTED, "This functionality is not supported on NX4 devices"},
    {VX_ERROR_INVALID_ARGUMENT, "Invalid argument received"},
    {VX_ERROR_WRITEONLY, "Attempt to get a write-only node"},
    {VX_DEVICE_ERROR_UNSPECIFIED,
     "An error occurred on the device, but the error code was not provided. Please report"},
    {VX_DEVICE_ERROR_UNKNOWN_APERTURE, "Requested block address does not belong to any known aperture"},
    {VX_DEVICE_ERROR_OFFSET_ABOVE_RANGE,
     "Requested block address belongs to an aperture, but the offset is above the active range"},
    {VX_DEVICE_ERROR_LENGTH_ABOVE_RANGE,
     "Requested block address belongs to an aperture, but the offset+length is above the active range"},
    {VX_DEVICE_ERROR_WRITE_READ_ONLY, "Write access attempted to a read-only aperture or a read-only node"},
    {VX_DEVICE_ERROR_FIRMWARE_CONFIG,
     "Access to the requested register cannot be handled by the firmware (firmware configuration error)"},
    {VX_DEVICE_ERROR_NOT_INDEXED, "Number of indices requested on a non-indexed vector node"},
    {VX_DEVICE_ERROR_VECTOR_HEADER_SHORT,
     "Vector transfer header error: received less data than the header size"},
    {VX_DEVICE_ERROR_VECTOR_FRAME_INDEX,
     "Vector transfer header error: indicated frame index is greater than the indicated frame count"},
    {VX_DEVICE_ERROR_VECTOR_PAYLOAD_LENGTH,
     "Vector transfer header error: the indicated offset and payload length exceeds the indicated overall "
     "length"},
    {VX_DEVICE_ERROR_VECTOR_EXTRA_WORDS,
     "Vector transfer header error: the indicated number of extra words exceeds the indicated overall "
     "length"},
    {VX_DEVICE_ERROR_OUT_OF_SEQUENCE,
     "Received out-of-sequence frame (may never be reported if we keep the agreement, that the entire vector "
     "transfer has to be ACKed in case its first frame was ACKed)"},
    {VX_DEVICE_ERROR_VECTOR_INDEX_RANGE,
     "Vector transfer error: accessing indexed element outside the current active range"},
    {VX_DEVICE_ERROR_VECTOR_TYPE, "Vector transfer error: data have different type than expected"},
    {VX_DEVICE_ERROR_VECTOR_LENGTH, "Vector transfer error: data have different length than expected"},
    {VX_DEVICE_ERROR_VECTOR_EXTRA_LENGTH,
     "Vector transfer error: data have different extra length than expected"},
    {VX_DEVICE_ERROR_NACK_TIMEOUT, "Command timed out (nack)"},
    {VX_DEVICE_ERROR_NOT_ACTIVE, "The accessed resource is not active (should not be needed)"},
    {VX_DEVICE_ERROR_BUSY, "The accessed resource is busy"},
    {VX_DEVICE_ERROR_UNKNOWN_REASON, "The requested action could not be executed for an unknown reason"},
    {VX_DEVICE_ERROR_QUEUE_FULL,
     "The requested vector read could not be started as there was not enough space in the intermediate "
     "queue"},
    {VX_DEVICE_ERROR_PROCESSING, "The device is busy processing the current request"},
    {VX_DEVICE_ERROR_VALUE_ADJUSTED,
     "The value supplied was adjusted by the device to a closest supported one"},
    {VX_DEVICE_ERROR_UPLOAD_CANCELED, "Upload has been canceled"},
    {VX_DEVICE_ERROR_UNSPECIFIED_2,
     "An error occurred on the device, but the error code was not provided. Please report"},
    {VX_DEVICE_ERROR_TOO_MANY_PENDING,
     "Too many pending downstream blocks - should not result in error, please report"},
    {VX_DEVICE_ERROR_UNKNOWN, "An unknown error occurred on the device, please report"},
};
// One success code, 5 warnings, 33 errors from 0x8000 to 0x8020 and 27 device codes make 66.
// Adding or removing an entry stops the build until this number follows. VX_ERROR_SAMPLE_LOSS has
// no entry and is not counted.
static_assert(std::size(kResultCodes) == 66);

using MessageTable = std::unordered_map<VXResult_enum, std::string>;

// Built once on first use (thread-safe), so lookups from other static initialisers also work.
const MessageTable& apiErrorMessages() {
  // The table is const once built, so threads can search it without a lock and references to its
  // strings stay put.
  static const MessageTable table = [] {
    MessageTable t;
    t.max_load_factor(1.0f);
    for (const auto& entry : kResultCodes) t.emplace(entry.code, entry.message);
    return t;
  }();
  return table;
}

// Fill the table while the library loads rather than on the first error.
[[maybe_unused]] const bool kTableBuiltAtLoad = (apiErrorMessages(), true);

// Takes a plain number because values without an enumerator are legal. Whatever is not listed is
// `unknown`, which includes VX_ERROR_GENERAL, the FIFO warnings and the device codes from 0x9000
// up: 0x9012 (busy) gives `unknown`, not `unavailable`.
ErrorKind kindOfResultCode(uint32_t value) noexcept {
  switch (value) {
    case VX_SUCCESS:
      return ErrorKind::ok;
    case VX_WARNING_NOTFOUND:
      return ErrorKind::notFound;
    case VX_WARNING_INVALID_KEYWORD:
    case VX_ERROR_READONLY:
    case VX_ERROR_POLL_TYPE_MISMATCH:
    case VX_ERROR_NOT_SUPPORTED:
    case VX_ERROR_NX4_UNSUPPORTED:
    case VX_ERROR_INVALID_ARGUMENT:
    case VX_ERROR_WRITEONLY:
      return ErrorKind::badRequest;
    case VX_ERROR_MALLOC:
    case VX_ERROR_COMMAND:
    case VX_ERROR_SERVER_INTERNAL:
    case VX_ERROR_LENGTH:
    case VX_ERROR_DUPLICATE:
      return ErrorKind::internal;
    case VX_ERROR_TIMEOUT:
      return ErrorKind::timeout;
    case VX_ERROR_DEVICE_NOT_VISIBLE:
    case VX_ERROR_DEVICE_IN_USE:
    case VX_ERROR_DEVICE_DIFFERENT_INTERFACE:
    case VX_ERROR_DEVICE_NEEDS_FW_UPGRADE:
    case VX_ERROR_DEVICE_NOT_FOUND:
      return ErrorKind::unavailable;
    case VX_ERROR_TOO_MANY_SESSIONS:
      return ErrorKind::overwhelmed;
    default:
      return ErrorKind::unknown;
  }
}

// Indexed by the ErrorKind number, so the order must follow the enum: index 3 is "Not Found" for
// ErrorKind::notFound. A new kind needs its text at the matching position.
constexpr const char* kKindMessages[] = {"Ok",          "Cancelled",   "Unknown",       "Not Found",
                                         "Overwhelmed", "Bad Request", "Unimplemented", "Internal",
                                         "Unavailable", "Timeout"};

}  // namespace

// Both objects are constant-initialised, so error codes made by other static initialisers can
// already refer to them.
constinit const VxApiErrorCategory singleApiErrorCategory;
constinit const ErrorKindCategory singleErrorKindCategory;

namespace {
// A function-local constant, so that lookups from other static initialisers find it built.
const std::string& unknownErrorText() {
  static const std::string text = "Unknown error code";
  return text;
}
}  // namespace

// Bound to the same string that getApiErrorMessage returns for an unlisted code. Code in this
// namespace calls the function instead, because this reference may not be bound yet while other
// static objects are initialised.
const std::string& unknownError = unknownErrorText();

const char* VxApiErrorCategory::name() const noexcept {
  return "vx:api";
}

// Makes a result code comparable with a kind: a code of 0x800D equals ErrorKind::timeout, because
// its default condition is that kind.
boost::system::error_condition VxApiErrorCategory::default_error_condition(int value) const noexcept {
  return make_error_condition(kindOfResultCode(static_cast<uint32_t>(value)));
}

std::string VxApiErrorCategory::message(int value) const {
  return getApiErrorMessage(static_cast<VXResult_enum>(value));
}

// This category leaves default_error_condition to the base class, which keeps value and category,
// so a "vx:kind" code yields its own number as its kind.
const char* ErrorKindCategory::name() const noexcept {
  return "vx:kind";
}

std::string ErrorKindCategory::message(int value) const {
  return errorKindMessage(value);
}

// Only the low 16 bits count, the width of ErrorKind: 0x10003 is read as 3 and gives "Not Found",
// while -1 becomes 0xFFFF, lies beyond the ten texts and gives "Unknown".
const char* errorKindMessage(int value) noexcept {
  const auto low = static_cast<uint16_t>(static_cast<uint32_t>(value) & 0xFFFFu);
  return low < std::size(kKindMessages) ? kKindMessages[low] : "Unknown";
}

// Returns a reference into the table or to the shared fallback string, so a lookup copies no text.
// 0x8021, for instance, has no entry and gives "Unknown error code".
const std::string& getApiErrorMessage(VXResult_enum code) noexcept {
  const auto& table = apiErrorMessages();
  const auto it = table.find(code);
  return it == table.end() ? unknownErrorText() : it->second;
}

VXResult_enum getApiErrorBase(VXResult_enum code) noexcept {
  if (code == VX_SUCCESS) return VX_SUCCESS;
  // The range is tested, not the enumerators: 0x4004 has no name but still counts as a warning,
  // while 0x4006 already falls to VX_ERROR_GENERAL, as does a device code such as 0x9012.
  if (code >= 0x4000 && code <= 0x4005) return VX_WARNING_GENERAL;
  return VX_ERROR_GENERAL;
}

// Categories compare by id, so a code made in another module that has its own category object is
// recognised too.
bool isApiError(const boost::system::error_code& code) noexcept {
  return code.category() == singleApiErrorCategory;
}

// A remote code carries its category as text, so this literal must stay equal to what
// VxApiErrorCategory::name() returns.
bool isApiError(const RemoteErrorCode& code) noexcept {
  return code.category == "vx:api";
}

// The value is written in decimal, so a timeout (0x800D) becomes "vx:api:32781". The message is
// left out, so errors with the same code but different texts share one string.
std::string toUniqueString(const RemoteErrorCode& code) {
  return fmt::format("{}:{}", code.category, code.value);
}

boost::system::error_condition make_error_condition(ErrorKind kind) noexcept {
  return {static_cast<int>(kind), singleErrorKindCategory};
}

// For 0x801B in "vx:api" the default condition is 8 in "vx:kind", which is returned as
// `unavailable`. The category check must come before the cast, since a number from another
// category, such as an errno value, would otherwise be read as a kind.
ErrorKind getKind(const boost::system::error_code& code) noexcept {
  const auto condition = code.default_error_condition();
  if (condition.category() != singleErrorKindCategory) return ErrorKind::unknown;
  return static_cast<ErrorKind>(static_cast<uint16_t>(condition.value()));
}

// Both enums use the numbers 0 to 9, so these pass through unchanged; 10 and above become 2, the
// unknown kind.
VXErrorKind_enum toVxErrorKind(ErrorKind kind) noexcept {
  const auto value = static_cast<uint32_t>(kind);
  return static_cast<VXErrorKind_enum>(value < 10 ? value : VX_ERROR_KIND_UNKNOWN);
}

// The same limit in the other direction, so a number from outside the enum never becomes an
// ErrorKind without a name.
ErrorKind fromVxErrorKind(VXErrorKind_enum kind) noexcept {
  const auto value = static_cast<uint32_t>(kind);
  return static_cast<ErrorKind>(value < 10 ? value : static_cast<uint32_t>(ErrorKind::unknown));
}

// Detail is lost here: ok, badRequest, timeout and unknown come back unchanged through
// kindOfResultCode, whereas notFound becomes 0x8000 and returns as `unknown`.
VXResult_enum toApiCode(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::ok:
      return VX_SUCCESS;
    case ErrorKind::badRequest:
      return VX_ERROR_INVALID_ARGUMENT;
    case ErrorKind::timeout:
      return VX_ERROR_TIMEOUT;
    default:
      return VX_ERROR_GENERAL;
  }
}

}  // namespace oxmira

// Stands in the global namespace because VXResult_enum does, and Boost.System finds this function
// by argument-dependent lookup when it converts the enum. VX_SUCCESS gives a code that tests
// false; the warnings are nonzero, so 0x4001 tests true just as an error does.
boost::system::error_code make_error_code(VXResult_enum code) noexcept {
  return {static_cast<int>(code), oxmira::singleApiErrorCategory};
}
