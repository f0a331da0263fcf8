#pragma once
// Command records: one value per node-level or module-level call, as the command log filters, keeps and writes
// them.
//
// A client session builds one record per call just before it makes the call and hands it by reference to its
// `ApiCommandInfoSink` (api_command_info_sink.h); the sink copies what it keeps. A record carries the call's
// arguments as plain values (never the data of a vector) and never refers back to the session.
//
// `ApiCommandInfo` is a closed variant of 63 kinds. Each kind is a small value class with public fields, a
// constructor taking them in order, `flag()` (the bit that selects it in the command log) and `asString()` (a
// fixed lower-case name of the call); the six kinds of sets inside a transaction add `toStandardSet()`, the
// plain set they stand for outside a transaction. Dispatch on the kind with `std::visit` on `variant()`.
//
//   ApiCommandInfo record = SetDoubleInfo("/dev1234/oscs/0/freq", 1e6);
//   sink.push(record);

#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "api/common/vx_event.h"

namespace oxmira {

// The module kinds, numbered 0 to 15; the enumerators belong to the module map.
enum class CoreModuleType : uint32_t;

// The flag of a node-level record, and the word of the command log that selects node-level records.
enum LogFlags : uint32_t {
  LOG_NONE = 0x00000000,
  LOG_SET_DOUBLE = 0x00000001,
  LOG_SET_INT = 0x00000002,
  LOG_SET_BYTE = 0x00000004,
  LOG_SET_STRING = 0x00000008,
  LOG_SYNC_SET_DOUBLE = 0x00000010,
  LOG_SYNC_SET_INT = 0x00000020,
  LOG_SYNC_SET_BYTE = 0x00000040,
  LOG_SYNC_SET_STRING = 0x00000080,
  LOG_GET_DOUBLE = 0x00000100,
  LOG_GET_INT = 0x00000200,
  LOG_GET_BYTE = 0x00000400,
  LOG_GET_STRING = 0x00000800,
  LOG_GET_DEMOD = 0x00001000,
  LOG_GET_DIO = 0x00002000,
  LOG_GET_AUXIN = 0x00004000,
  LOG_GET_COMPLEX = 0x00008000,
  LOG_LISTNODES = 0x00010000,
  LOG_SUBSCRIBE = 0x00020000,
  LOG_UNSUBSCRIBE = 0x00040000,
  LOG_GET_AS_EVENT = 0x00080000,
  LOG_UPDATE = 0x00100000,
  LOG_POLL_EVENT = 0x00200000,
  LOG_POLL = 0x00400000,
  LOG_CONNECT_DEVICE = 0x00800000,
  LOG_DISCONNECT_DEVICE = 0x01000000,
  LOG_SYNC = 0x02000000,
  LOG_ECHO_DEVICE = 0x04000000,
  LOG_GET = 0x08000000,
  LOG_SET_COMPLEX = 0x10000000,
  LOG_SET_VECTOR = 0x20000000,
  // Begin transaction; the end is LOG_TRANSACTION + 1 and every transactional set LOG_TRANSACTION + 2, so the
  // one bit selects all three.
  LOG_TRANSACTION = 0x40000000,
  LOG_ALL = 0xFFFFFFFF,
};

// The flag of a module-level record, and the word that selects module-level records.
enum ModuleLogFlags : uint32_t {
  LOG_MODULE_NONE = 0x00000000,
  LOG_MODULE_SET_VECTOR = 0x00000001,
  LOG_MODULE_SET_DOUBLE = 0x00000002,
  LOG_MODULE_SET_INT = 0x00000004,
  LOG_MODULE_SET_STRING = 0x00000008,
  LOG_MODULE_GET = 0x00000010,
  LOG_MODULE_GET_DOUBLE = 0x00000020,
  LOG_MODULE_GET_INT = 0x00000040,
  LOG_MODULE_GET_STRING = 0x00000080,
  LOG_MODULE_SUBSCRIBE = 0x00000100,
  LOG_MODULE_UNSUBSCRIBE = 0x00000200,
  LOG_MODULE_EXECUTE = 0x00001000,
  LOG_MODULE_START = 0x00002000,
  LOG_MODULE_FINISH = 0x00004000,
  LOG_MODULE_STOP = 0x00008000,
  LOG_MODULE_TRIGGER = 0x00010000,
  LOG_MODULE_SAVE = 0x00020000,
  LOG_MODULE_READ = 0x00040000,
  LOG_MODULE_FINISHED = 0x00100000,
  LOG_MODULE_STOPPED = 0x00200000,
  LOG_MODULE_PROGRESS = 0x00400000,
  LOG_MODULE_SET_COMPLEX = 0x10000000,
};

// What a vector set carries into the log: the element type and count, never the data.
struct VectorParams {
  VectorParams(VXVectorElementType_enum elementType, unsigned long count)
      : elementType(elementType), count(count) {}
  VXVectorElementType_enum elementType;
  uint64_t count;
};

// The record layouts. Each macro declares one kind with its flag type, flag value and name.
#define OXMIRA_RECORD_HEAD(Name, FlagType, Flag, Text) \
  static constexpr FlagType kFlag = FlagType(Flag);   \
  FlagType flag() const { return kFlag; }             \
  std::string asString() const { return Text; }

#define OXMIRA_RECORD_P(Name, FlagType, Flag, Text)           \
  struct Name {                                               \
    explicit Name(std::string path) : path(std::move(path)) {} \
    OXMIRA_RECORD_HEAD(Name, FlagType, Flag, Text)            \
    std::string path;                                         \
  };

#define OXMIRA_RECORD_PV(Name, ValueType, FlagType, Flag, Text)                          \
  struct Name {                                                                          \
    Name(std::string path, ValueType value) : path(std::move(path)), value(std::move(value)) {} \
    OXMIRA_RECORD_HEAD(Name, FlagType, Flag, Text)                                       \
    std::string path;                                                                    \
    ValueType value;                                                                     \
  };

#define OXMIRA_RECORD_PB(Name, FlagType, Flag, Text)                                                  \
  struct Name {                                                                                       \
    Name(std::string path, std::vector<uint8_t> bytes) : path(std::move(path)), bytes(std::move(bytes)) {} \
    /* The bytes of the view, zero bytes included. */                                                 \
    Name(std::string path, std::string_view bytes)                                                    \
        : path(std::move(path)), bytes(bytes.begin(), bytes.end()) {}                                 \
    OXMIRA_RECORD_HEAD(Name, FlagType, Flag, Text)                                                    \
    std::string path;                                                                                 \
    std::vector<uint8_t> bytes;                                                                       \
  };

#define OXMIRA_RECORD_PVEC(Name, ParamsType, FlagType, Flag, Text)                                   \
  struct Name {                                                                                      \
    Name(std::string path, ParamsType params) : path(std::move(path)), params(std::move(params)) {} \
    OXMIRA_RECORD_HEAD(Name, FlagType, Flag, Text)                                                   \
    std::string path;                                                                                \
    ParamsType params;                                                                               \
  };

#define OXMIRA_RECORD_PF(Name, FlagType, Flag, Text)                                       \
  struct Name {                                                                            \
    /* `path` holds the paths joined with commas. */                                        \
    Name(std::string path, uint32_t flags) : path(std::move(path)), flags(flags) {}       \
    OXMIRA_RECORD_HEAD(Name, FlagType, Flag, Text)                                         \
    std::string path;                                                                      \
    uint32_t flags;                                                                        \
  };

#define OXMIRA_RECORD_VALUES(Name, ElementType, FlagType, Flag, Text)                                      \
  struct Name {                                                                                            \
    Name(std::string path, std::vector<ElementType> values) : path(std::move(path)), values(std::move(values)) {} \
    OXMIRA_RECORD_HEAD(Name, FlagType, Flag, Text)                                                         \
    std::string path;                                                                                      \
    std::vector<ElementType> values;                                                                       \
  };

#define OXMIRA_RECORD_E(Name, FlagType, Flag, Text) \
  struct Name {                                     \
    OXMIRA_RECORD_HEAD(Name, FlagType, Flag, Text)  \
  };

#define OXMIRA_RECORD_TEXT(Name, Field, FlagType, Flag, Text)          \
  struct Name {                                                        \
    explicit Name(std::string Field) : Field(std::move(Field)) {}     \
    OXMIRA_RECORD_HEAD(Name, FlagType, Flag, Text)                     \
    std::string Field;                                                 \
  };

// Node-level kinds (variant indices 0 to 38).
OXMIRA_RECORD_PV(SetDoubleInfo, double, LogFlags, LOG_SET_DOUBLE, "set double")
OXMIRA_RECORD_PV(SetIntInfo, int64_t, LogFlags, LOG_SET_INT, "set int")
OXMIRA_RECORD_PB(SetByteInfo, LogFlags, LOG_SET_BYTE, "set byte")
OXMIRA_RECORD_PV(SetStringInfo, std::string, LogFlags, LOG_SET_STRING, "set string")
OXMIRA_RECORD_PV(SyncSetDoubleInfo, double, LogFlags, LOG_SYNC_SET_DOUBLE, "sync set double")
OXMIRA_RECORD_PV(SyncSetIntInfo, int64_t, LogFlags, LOG_SYNC_SET_INT, "sync set int")
OXMIRA_RECORD_PB(SyncSetByteInfo, LogFlags, LOG_SYNC_SET_BYTE, "sync set byte")
OXMIRA_RECORD_PV(SyncSetStringInfo, std::string, LogFlags, LOG_SYNC_SET_STRING, "sync set string")
OXMIRA_RECORD_P(GetDoubleInfo, LogFlags, LOG_GET_DOUBLE, "get double")
OXMIRA_RECORD_P(GetIntInfo, LogFlags, LOG_GET_INT, "get int")
OXMIRA_RECORD_P(GetByteInfo, LogFlags, LOG_GET_BYTE, "get byte")
OXMIRA_RECORD_P(GetStringInfo, LogFlags, LOG_GET_STRING, "get string")
OXMIRA_RECORD_P(GetDemodInfo, LogFlags, LOG_GET_DEMOD, "get demod")
OXMIRA_RECORD_P(GetDioInfo, LogFlags, LOG_GET_DIO, "get dio")
OXMIRA_RECORD_P(GetAuxInInfo, LogFlags, LOG_GET_AUXIN, "get auxin")
OXMIRA_RECORD_P(GetComplexInfo, LogFlags, LOG_GET_COMPLEX, "get complex")
OXMIRA_RECORD_PF(ListNodesInfo, LogFlags, LOG_LISTNODES, "list nodes")
OXMIRA_RECORD_P(SubscribeInfo, LogFlags, LOG_SUBSCRIBE, "subscribe")
OXMIRA_RECORD_P(UnsubscribeInfo, LogFlags, LOG_UNSUBSCRIBE, "unsubscribe")
OXMIRA_RECORD_P(GetAsEventInfo, LogFlags, LOG_GET_AS_EVENT, "get as event")
OXMIRA_RECORD_E(UpdateInfo, LogFlags, LOG_UPDATE, "update")

struct PollEventInfo {
  explicit PollEventInfo(int64_t timeout) : timeout(timeout) {}
  OXMIRA_RECORD_HEAD(PollEventInfo, LogFlags, LOG_POLL_EVENT, "poll event")
  // milliseconds
  int64_t timeout;
};

struct PollInfo {
  PollInfo(double recordingTime, int64_t timeout) : recordingTime(recordingTime), timeout(timeout) {}
  OXMIRA_RECORD_HEAD(PollInfo, LogFlags, LOG_POLL, "poll")
  // seconds
  double recordingTime;
  // milliseconds
  int64_t timeout;
};

// The parameter text of the call is not recorded.
struct ConnectDeviceInfo {
  ConnectDeviceInfo(std::string serial, std::string deviceInterface)
      : serial(std::move(serial)), deviceInterface(std::move(deviceInterface)) {}
  OXMIRA_RECORD_HEAD(ConnectDeviceInfo, LogFlags, LOG_CONNECT_DEVICE, "connect device")
  std::string serial;
  std::string deviceInterface;
};

OXMIRA_RECORD_TEXT(DisconnectDeviceInfo, serial, LogFlags, LOG_DISCONNECT_DEVICE, "disconnect device")
OXMIRA_RECORD_E(SyncInfo, LogFlags, LOG_SYNC, "sync")
OXMIRA_RECORD_TEXT(EchoDeviceInfo, serial, LogFlags, LOG_ECHO_DEVICE, "echo device")
OXMIRA_RECORD_PF(GetInfo, LogFlags, LOG_GET, "get")
OXMIRA_RECORD_PV(SetComplexInfo, std::complex<double>, LogFlags, LOG_SET_COMPLEX, "set complex")
OXMIRA_RECORD_PVEC(SetVectorInfo, VectorParams, LogFlags, LOG_SET_VECTOR, "set vector")
OXMIRA_RECORD_E(TransactionBeginInfo, LogFlags, LOG_TRANSACTION, "begin transaction")

// The transactional sets: flag LOG_TRANSACTION + 2 and the plain set they stand for.
#define OXMIRA_RECORD_TRANSACTIONAL(Name, Base, Text) \
  struct Name : Base##Fields {                        \
    using Base##Fields::Base##Fields;                 \
    OXMIRA_RECORD_HEAD(Name, LogFlags, LOG_TRANSACTION + 2, Text) \
    Base toStandardSet() const;                       \
  };

#define OXMIRA_RECORD_FIELDS_PV(Base, ValueType)                                                    \
  struct Base##Fields {                                                                             \
    Base##Fields(std::string path, ValueType value) : path(std::move(path)), value(std::move(value)) {} \
    std::string path;                                                                               \
    ValueType value;                                                                                \
  };

OXMIRA_RECORD_FIELDS_PV(SetDoubleInfo, double)
OXMIRA_RECORD_FIELDS_PV(SetComplexInfo, std::complex<double>)
OXMIRA_RECORD_FIELDS_PV(SetIntInfo, int64_t)
OXMIRA_RECORD_FIELDS_PV(SetStringInfo, std::string)

struct SetByteInfoFields {
  SetByteInfoFields(std::string path, std::vector<uint8_t> bytes) : path(std::move(path)), bytes(std::move(bytes)) {}
  SetByteInfoFields(std::string path, std::string_view bytes) : path(std::move(path)), bytes(bytes.begin(), bytes.end()) {}
  std::string path;
  std::vector<uint8_t> bytes;
};

struct SetVectorInfoFields {
  SetVectorInfoFields(std::string path, VectorParams params) : path(std::move(path)), params(params) {}
  std::string path;
  VectorParams params;
};

OXMIRA_RECORD_TRANSACTIONAL(TransactionalSetDoubleInfo, SetDoubleInfo, "transactional set double")
OXMIRA_RECORD_TRANSACTIONAL(TransactionalSetComplexInfo, SetComplexInfo, "transactional set complex")
OXMIRA_RECORD_TRANSACTIONAL(TransactionalSetIntInfo, SetIntInfo, "transactional set int")
OXMIRA_RECORD_TRANSACTIONAL(TransactionalSetByteInfo, SetByteInfo, "transactional set byte")
OXMIRA_RECORD_TRANSACTIONAL(TransactionalSetStringInfo, SetStringInfo, "transactional set string")
OXMIRA_RECORD_TRANSACTIONAL(TransactionalSetVectorInfo, SetVectorInfo, "transactional set vector")
OXMIRA_RECORD_E(TransactionEndInfo, LogFlags, LOG_TRANSACTION + 1, "end transaction")

struct ConnectServerInfo {
  ConnectServerInfo(std::string host, uint16_t port, VXAPIVersion_enum apiLevel)
      : host(std::move(host)), port(port), apiLevel(apiLevel) {}
  OXMIRA_RECORD_HEAD(ConnectServerInfo, LogFlags, LOG_NONE, "connect server")
  std::string host;
  uint16_t port;
  VXAPIVersion_enum apiLevel;
};

// Module-level kinds (variant indices 39 to 62).
OXMIRA_RECORD_VALUES(ModuleSetDoubleVectorInfo, double, ModuleLogFlags, LOG_MODULE_SET_VECTOR,
                     "module set double vector")
OXMIRA_RECORD_VALUES(ModuleSetComplexVectorInfo, std::complex<double>, ModuleLogFlags, LOG_MODULE_SET_VECTOR,
                     "module set complex vector")
OXMIRA_RECORD_PV(ModuleSetDoubleInfo, double, ModuleLogFlags, LOG_MODULE_SET_DOUBLE, "module set double")
OXMIRA_RECORD_PV(ModuleSetIntInfo, int64_t, ModuleLogFlags, LOG_MODULE_SET_INT, "module set int")
OXMIRA_RECORD_PV(ModuleSetStringInfo, std::string, ModuleLogFlags, LOG_MODULE_SET_STRING, "module set string")
OXMIRA_RECORD_P(ModuleGetInfo, ModuleLogFlags, LOG_MODULE_GET, "module get")
OXMIRA_RECORD_P(ModuleGetDoubleInfo, ModuleLogFlags, LOG_MODULE_GET_DOUBLE, "module get double")
OXMIRA_RECORD_P(ModuleGetIntInfo, ModuleLogFlags, LOG_MODULE_GET_INT, "module get int")
OXMIRA_RECORD_P(ModuleGetStringInfo, ModuleLogFlags, LOG_MODULE_GET_STRING, "module get string")
OXMIRA_RECORD_P(ModuleSubscribeInfo, ModuleLogFlags, LOG_MODULE_SUBSCRIBE, "module subscribe")
OXMIRA_RECORD_P(ModuleUnsubscribeInfo, ModuleLogFlags, LOG_MODULE_UNSUBSCRIBE, "module unsubscribe")
OXMIRA_RECORD_E(ModuleExecuteInfo, ModuleLogFlags, LOG_MODULE_EXECUTE, "module execute")
OXMIRA_RECORD_E(ModuleStartInfo, ModuleLogFlags, LOG_MODULE_START, "module start")
OXMIRA_RECORD_E(ModuleFinishInfo, ModuleLogFlags, LOG_MODULE_FINISH, "module finish")
OXMIRA_RECORD_E(ModuleStopInfo, ModuleLogFlags, LOG_MODULE_STOP, "module stop")
OXMIRA_RECORD_E(ModuleTriggerInfo, ModuleLogFlags, LOG_MODULE_TRIGGER, "module trigger")
OXMIRA_RECORD_TEXT(ModuleSaveInfo, fileName, ModuleLogFlags, LOG_MODULE_SAVE, "module save")
OXMIRA_RECORD_E(ModuleReadInfo, ModuleLogFlags, LOG_MODULE_READ, "module read")
OXMIRA_RECORD_E(ModuleFinishedInfo, ModuleLogFlags, LOG_MODULE_FINISHED, "module finished")
OXMIRA_RECORD_E(ModuleStoppedInfo, ModuleLogFlags, LOG_MODULE_STOPPED, "module stopped")
OXMIRA_RECORD_E(ModuleProgressInfo, ModuleLogFlags, LOG_MODULE_PROGRESS, "module progress")
OXMIRA_RECORD_PV(ModuleSetComplexInfo, std::complex<double>, ModuleLogFlags, LOG_MODULE_SET_COMPLEX,
                 "module set complex")

struct ModuleCreateInfo {
  // `name` is the script name of the new module object.
  ModuleCreateInfo(std::string name, CoreModuleType type) : name(std::move(name)), type(type) {}
  OXMIRA_RECORD_HEAD(ModuleCreateInfo, ModuleLogFlags, LOG_MODULE_NONE, "module create")
  std::string name;
  CoreModuleType type;
};

class ApiCommandInfo;

// A module-level record written under the name of the module object it acts on. Copies share the one inner
// record, which never changes.
struct DecoratedModuleCommandInfo {
  DecoratedModuleCommandInfo(std::string moduleName, const ApiCommandInfo& command);
  OXMIRA_RECORD_HEAD(DecoratedModuleCommandInfo, ModuleLogFlags, LOG_MODULE_NONE, "internal command")
  std::string moduleName;
  std::shared_ptr<const ApiCommandInfo> command;
};

#undef OXMIRA_RECORD_HEAD
#undef OXMIRA_RECORD_P
#undef OXMIRA_RECORD_PV
#undef OXMIRA_RECORD_PB
#undef OXMIRA_RECORD_PVEC
#undef OXMIRA_RECORD_PF
#undef OXMIRA_RECORD_VALUES
#undef OXMIRA_RECORD_E
#undef OXMIRA_RECORD_TEXT
#undef OXMIRA_RECORD_TRANSACTIONAL
#undef OXMIRA_RECORD_FIELDS_PV

using ApiCommandInfoVariant = std::variant<
    SetDoubleInfo, SetIntInfo, SetByteInfo, SetStringInfo, SyncSetDoubleInfo, SyncSetIntInfo, SyncSetByteInfo,
    SyncSetStringInfo, GetDoubleInfo, GetIntInfo, GetByteInfo, GetStringInfo, GetDemodInfo, GetDioInfo,
    GetAuxInInfo, GetComplexInfo, ListNodesInfo, SubscribeInfo, UnsubscribeInfo, GetAsEventInfo, UpdateInfo,
    PollEventInfo, PollInfo, ConnectDeviceInfo, DisconnectDeviceInfo, SyncInfo, EchoDeviceInfo, GetInfo,
    SetComplexInfo, SetVectorInfo, TransactionBeginInfo, TransactionalSetDoubleInfo, TransactionalSetComplexInfo,
    TransactionalSetIntInfo, TransactionalSetByteInfo, TransactionalSetStringInfo, TransactionalSetVectorInfo,
    TransactionEndInfo, ConnectServerInfo, ModuleSetDoubleVectorInfo, ModuleSetComplexVectorInfo,
    ModuleSetDoubleInfo, ModuleSetIntInfo, ModuleSetStringInfo, ModuleGetInfo, ModuleGetDoubleInfo,
    ModuleGetIntInfo, ModuleGetStringInfo, ModuleSubscribeInfo, ModuleUnsubscribeInfo, ModuleExecuteInfo,
    ModuleStartInfo, ModuleFinishInfo, ModuleStopInfo, ModuleTriggerInfo, ModuleSaveInfo, ModuleReadInfo,
    ModuleFinishedInfo, ModuleStoppedInfo, ModuleProgressInfo, ModuleSetComplexInfo, ModuleCreateInfo,
    DecoratedModuleCommandInfo>;

class ApiCommandInfo {
 public:
  // Any kind converts implicitly.
  template <typename Kind>
    requires std::is_constructible_v<ApiCommandInfoVariant, Kind&&>
  ApiCommandInfo(Kind&& kind) : variant_(std::forward<Kind>(kind)) {}  // NOLINT(google-explicit-constructor)

  // The first alternative for node-level kinds, the second for module-level kinds.
  std::variant<LogFlags, ModuleLogFlags> flag() const;
  std::string asString() const;
  // The plain set of a transactional set kind; empty for every other kind.
  std::optional<ApiCommandInfo> toStandardSet() const;

  const ApiCommandInfoVariant& variant() const noexcept { return variant_; }
  size_t index() const noexcept { return variant_.index(); }
  template <typename Kind>
  const Kind* get() const noexcept {
    return std::get_if<Kind>(&variant_);
  }

 private:
  ApiCommandInfoVariant variant_;
};

}  // namespace oxmira
