#pragma once
// Forward declarations of the error types, for headers that only name them.

#include <cstdint>

enum VXResult_enum : uint32_t;
enum VXErrorKind_enum : uint32_t;

namespace oxmira {
enum class ErrorKind : uint16_t;
struct RemoteErrorCode;
class Exception;
class VXAPIException;
class VXIOException;
class VXDeviceException;
class VXIllegalPathException;
class ClientException;
class FilesystemException;
template <class T>
class ExceptionOr;
}  // namespace oxmira
