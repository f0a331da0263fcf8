#pragma once
// Forward declarations of the client connection interface and the small types around it. Headers that only
// pass these types around include this file instead of the definitions.

#include <cstdint>
#include <string>

#include "utils/fwd.h"

namespace oxmira {

class ClientConnection;
class SessionConfig;
class CancelCallback;
class ProgressCallback;
class ExecutionFlow;
class BlockingExecutionFlow;
class JsonString;

enum class SetValueMode : uint32_t;
enum class OnKestroVersionMismatch : uint8_t;
enum class ReportStreamingError : uint8_t;
enum class KvtVectorParsing : uint8_t;

struct SubscriptionIdGroupTag {};
struct UnparsedDeviceInterfaceTag {};

// A subscription group of a connection; group 1 is the default group every connection has.
using SubscriptionGroupId = TypedValue<uint64_t, SubscriptionIdGroupTag>;
// The interface text given when a device is connected ("1GbE", "USB", ...), passed on unparsed.
using UnparsedDeviceInterface = TypedValue<std::string, UnparsedDeviceInterfaceTag>;

}  // namespace oxmira
