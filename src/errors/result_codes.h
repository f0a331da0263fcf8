#pragma once
// Result codes of the programming interface, their messages and error kinds, and the two
// Boost.System categories through which they travel: "vx:api" for result codes and "vx:kind"
// for the coarse error kinds shared with the wire protocol.

#include <boost/system/error_category.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/error_condition.hpp>
#include <boost/system/is_error_code_enum.hpp>
#include <boost/system/is_error_condition_enum.hpp>
#include <cstdint>
#include <string>

// Result code of the low-level API. 0 is success, 0x4000-0x4005 are warnings,
// 0x8000-0x8021 errors of the API, the connection and the server, 0x9000 and up errors
// reported by a device. Values without an enumerator are legal and get the fallback message.
enum VXResult_enum : uint32_t {
  VX_SUCCESS = 0x0000,
  VX_WARNING_GENERAL = 0x4000,
  VX_WARNING_UNDERRUN = 0x4001,
  VX_WARNING_OVERFLOW = 0x4002,
  VX_WARNING_NOTFOUND = 0x4003,
  VX_WARNING_INVALID_KEYWORD = 0x4005,
  VX_ERROR_GENERAL = 0x8000,
  VX_ERROR_USB = 0x8001,
  VX_ERROR_MALLOC = 0x8002,
  VX_ERROR_MUTEX_INIT = 0x8003,
  VX_ERROR_MUTEX_DESTROY = 0x8004,
  VX_ERROR_MUTEX_LOCK = 0x8005,
  VX_ERROR_MUTEX_UNLOCK = 0x8006,
  VX_ERROR_THREAD_START = 0x8007,
  VX_ERROR_THREAD_JOIN = 0x8008,
  VX_ERROR_SOCKET_INIT = 0x8009,
  VX_ERROR_SOCKET_CONNECT = 0x800A,
  VX_ERROR_HOSTNAME = 0x800B,
  VX_ERROR_CONNECTION = 0x800C,
  VX_ERROR_TIMEOUT = 0x800D,
  VX_ERROR_COMMAND = 0x800E,
  VX_ERROR_SERVER_INTERNAL = 0x800F,
  VX_ERROR_LENGTH = 0x8010,
  VX_ERROR_FILE = 0x8011,
  VX_ERROR_DUPLICATE = 0x8012,
  VX_ERROR_READONLY = 0x8013,
  VX_ERROR_DEVICE_NOT_VISIBLE = 0x8014,
  VX_ERROR_DEVICE_IN_USE = 0x8015,
  VX_ERROR_DEVICE_INTERFACE = 0x8016,
  VX_ERROR_DEVICE_CONNECTION_TIMEOUT = 0x8017,
  VX_ERROR_DEVICE_DIFFERENT_INTERFACE = 0x8018,
  VX_ERROR_DEVICE_NEEDS_FW_UPGRADE = 0x8019,
  VX_ERROR_POLL_TYPE_MISMATCH = 0x801A,
  VX_ERROR_DEVICE_NOT_FOUND = 0x801B,
  VX_ERROR_NOT_SUPPORTED = 0x801C,
  VX_ERROR_TOO_MANY_SESSIONS = 0x801D,
  VX_ERROR_NX4_UNSUPPORTED = 0x801E,
  VX_ERROR_INVALID_ARGUMENT = 0x801F,
  VX_ERROR_WRITEONLY = 0x8020,
  // Samples missing in streamed data; deliberately without a message ("Unknown error code").
  VX_ERROR_SAMPLE_LOSS = 0x8021,
  VX_DEVICE_ERROR_UNSPECIFIED = 0x9000,
  VX_DEVICE_ERROR_UNKNOWN_APERTURE = 0x9001,
  VX_DEVICE_ERROR_OFFSET_ABOVE_RANGE = 0x9002,
  VX_DEVICE_ERROR_LENGTH_ABOVE_RANGE = 0x9003,
  VX_DEVICE_ERROR_WRITE_READ_ONLY = 0x9004,
  VX_DEVICE_ERROR_FIRMWARE_CONFIG = 0x9005,
  VX_DEVICE_ERROR_NOT_INDEXED = 0x9006,
  VX_DEVICE_ERROR_VECTOR_HEADER_SHORT = 0x9007,
  VX_DEVICE_ERROR_VECTOR_FRAME_INDEX = 0x9008,
  VX_DEVICE_ERROR_VECTOR_PAYLOAD_LENGTH = 0x9009,
  VX_DEVICE_ERROR_VECTOR_EXTRA_WORDS = 0x900A,
  VX_DEVICE_ERROR_OUT_OF_SEQUENCE = 0x900B,
  VX_DEVICE_ERROR_VECTOR_INDEX_RANGE = 0x900C,
  VX_DEVICE_ERROR_VECTOR_TYPE = 0x900D,
  VX_DEVICE_ERROR_VECTOR_LENGTH = 0x900E,
  VX_DEVICE_ERROR_VECTOR_EXTRA_LENGTH = 0x900F,
  VX_DEVICE_ERROR_NACK_TIMEOUT = 0x9010,
  VX_DEVICE_ERROR_NOT_ACTIVE = 0x9011,
  VX_DEVICE_ERROR_BUSY = 0x9012,
  VX_DEVICE_ERROR_UNKNOWN_REASON = 0x9013,
  VX_DEVICE_ERROR_QUEUE_FULL = 0x9014,
  VX_DEVICE_ERROR_PROCESSING = 0x9015,
  VX_DEVICE_ERROR_VALUE_ADJUSTED = 0x9016,
  VX_DEVICE_ERROR_UPLOAD_CANCELED = 0x9017,
  VX_DEVICE_ERROR_UNSPECIFIED_2 = 0x9101,
  VX_DEVICE_ERROR_TOO_MANY_PENDING = 0x9102,
  VX_DEVICE_ERROR_UNKNOWN = 0x9103,
};

// Error kinds of the C-level API; same numbering as oxmira::ErrorKind.
enum VXErrorKind_enum : uint32_t {
  VX_ERROR_KIND_OK = 0,
  VX_ERROR_KIND_CANCELLED = 1,
  VX_ERROR_KIND_UNKNOWN = 2,
  VX_ERROR_KIND_NOT_FOUND = 3,
  VX_ERROR_KIND_OVERWHELMED = 4,
  VX_ERROR_KIND_BAD_REQUEST = 5,
  VX_ERROR_KIND_UNIMPLEMENTED = 6,
  VX_ERROR_KIND_INTERNAL = 7,
  VX_ERROR_KIND_UNAVAILABLE = 8,
  VX_ERROR_KIND_TIMEOUT = 9,
};

// A result code converts implicitly into an error_code of the "vx:api" category.
boost::system::error_code make_error_code(VXResult_enum code) noexcept;

namespace boost::system {
template <>
struct is_error_code_enum<VXResult_enum> : std::true_type {};
}  // namespace boost::system

namespace oxmira {

// Coarse kind of an error; the names and numbers are those of the wire schema.
enum class ErrorKind : uint16_t {
  ok = 0,
  cancelled = 1,
  unknown = 2,
  notFound = 3,
  overwhelmed = 4,
  badRequest = 5,
  unimplemented = 6,
  internal = 7,
  unavailable = 8,
  timeout = 9,
};

struct RemoteErrorCode;

// Every extension module that links this library has its own copy of each category object, so the
// categories compare by a fixed id rather than by address: a code made in one module keeps its category
// in another.
inline constexpr unsigned long long kVxApiCategoryId = 0x6f786d6972610001ULL;
inline constexpr unsigned long long kErrorKindCategoryId = 0x6f786d6972610002ULL;
inline constexpr unsigned long long kKjCategoryId = 0x6f786d6972610003ULL;

// Category "vx:api": values are result codes, messages come from the result-code table and
// the default condition is the code's error kind.
class VxApiErrorCategory : public boost::system::error_category {
 public:
  constexpr VxApiErrorCategory() noexcept : boost::system::error_category(kVxApiCategoryId) {}
  const char* name() const noexcept override;
  boost::system::error_condition default_error_condition(int value) const noexcept override;
  std::string message(int value) const override;
  using boost::system::error_category::message;
};

// Category "vx:kind": values are ErrorKind numbers.
class ErrorKindCategory : public boost::system::error_category {
 public:
  constexpr ErrorKindCategory() noexcept : boost::system::error_category(kErrorKindCategoryId) {}
  const char* name() const noexcept override;
  std::string message(int value) const override;
  using boost::system::error_category::message;
};

extern const VxApiErrorCategory singleApiErrorCategory;
extern const ErrorKindCategory singleErrorKindCategory;

// Text that stands for every result code without a message.
extern const std::string& unknownError;

// The message of a result code; the reference stays valid for the life of the process.
const std::string& getApiErrorMessage(VXResult_enum code) noexcept;
// 0 for success, 0x4000 for warnings (0x4000-0x4005), 0x8000 for everything else.
VXResult_enum getApiErrorBase(VXResult_enum code) noexcept;

bool isApiError(const boost::system::error_code& code) noexcept;
bool isApiError(const RemoteErrorCode& code) noexcept;
// "<category>:<value>".
std::string toUniqueString(const RemoteErrorCode& code);

boost::system::error_condition make_error_condition(ErrorKind kind) noexcept;

// The error kind of any error code; codes of categories that know no kind are `unknown`.
ErrorKind getKind(const boost::system::error_code& code) noexcept;

VXErrorKind_enum toVxErrorKind(ErrorKind kind) noexcept;
ErrorKind fromVxErrorKind(VXErrorKind_enum kind) noexcept;

// The result code that stands for a kind: ok 0, badRequest 0x801F, timeout 0x800D, else 0x8000.
VXResult_enum toApiCode(ErrorKind kind) noexcept;

// Short text of a kind ("Not Found", ...), "Unknown" for values outside the table.
const char* errorKindMessage(int value) noexcept;

}  // namespace oxmira

namespace boost::system {
template <>
struct is_error_condition_enum<oxmira::ErrorKind> : std::true_type {};
}  // namespace boost::system
