// The node-value operations of the client session: gets, sets of every mode, transactions, vectors with
// their preprocessor and the program memory load.

#include <cstring>

#include "api/common/api_command_info.h"
#include "api/common/api_command_info_sink.h"
#include "errors/client_exceptions.h"
#include "io/protocol/session/client/client_connection.h"
#include "io/protocol/session/client/set_value_mode.h"
#include "io/protocol/session/client/user_call.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/node_props.h"
#include "nodes/common/value_preprocessor.h"
#include "session/client_session.h"
#include "session/client_session_record.h"
#include "utils/filesystem/files.h"
#include "utils/path/node_path.h"
#include "utils/path/path_expressions.h"

namespace oxmira {

namespace detail {

void checkSetSize(uint64_t size) {
  if (size >= (uint64_t{1} << 32)) {
    throwWithLocation(ApiLengthException());
  }
}

}  // namespace detail

namespace {

std::string bytesAsText(const std::vector<unsigned char>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// ---- gets ----

double ClientSession::getDouble(const NodePath& path) {
  record<GetDoubleInfo>(path.string());
  return conn().getDoubleData(path);
}

std::complex<double> ClientSession::getComplex(const NodePath& path) {
  record<GetComplexInfo>(path.string());
  return conn().getComplexData(path);
}

int64_t ClientSession::getInt(const NodePath& path) {
  record<GetIntInfo>(path.string());
  return conn().getIntegerData(path);
}

// Both read the bytes of a node: the connection's words about the read name the call the user made.
std::vector<unsigned char> ClientSession::getByte(const NodePath& path) {
  record<GetByteInfo>(path.string());
  const UserCall named("getByte", "getBinaryData");
  return conn().getBinaryData(path);
}

std::string ClientSession::getString(const NodePath& path) {
  record<GetStringInfo>(path.string());
  const UserCall named("getString", "getBinaryData");
  return bytesAsText(conn().getBinaryData(path));
}

template <typename Element, typename Record>
Element ClientSession::readSample(const NodePath& path, uint16_t valueType) {
  Record sample;
  std::memset(&sample, 0, sizeof(sample));
  conn().getSample(path, &sample, sizeof(sample), valueType);
  return Element(sample);
}

CoreDemodSample ClientSession::getSample(const NodePath& path) {
  record<GetDemodInfo>(path.string());
  if (!containsDemodsString(path.string())) {
    throwWithLocation(VXAPIException("getSample is only supported for demod samples."));
  }
  return readSample<CoreDemodSample, VXDemodSample>(path, VX_VALUE_TYPE_DEMOD_SAMPLE);
}

CoreDioSample ClientSession::getDioSample(const NodePath& path) {
  record<GetDioInfo>(path.string());
  return readSample<CoreDioSample, VXDIOSample>(path, VX_VALUE_TYPE_DIO_SAMPLE);
}

CoreAuxInSample ClientSession::getAuxInSample(const NodePath& path) {
  record<GetAuxInInfo>(path.string());
  return readSample<CoreAuxInSample, VXAuxInSample>(path, VX_VALUE_TYPE_AUXIN_SAMPLE);
}

// ---- sets ----

template <typename Value>
std::optional<Value> ClientSession::setValue(const NodePath& path, Value value, SetValueMode mode) {
  if constexpr (std::is_same_v<Value, double>) {
    return conn().setDoubleData(path, value, mode);
  } else if constexpr (std::is_same_v<Value, int64_t>) {
    return conn().setIntegerData(path, value, mode);
  } else {
    return conn().setComplexData(path, value, mode);
  }
}

void ClientSession::setBytes(const NodePath& path, const std::vector<unsigned char>& value, SetValueMode mode) {
  conn().setBinaryData(path, value, mode);
}

void ClientSession::setString(const NodePath& path, const std::string& value, SetValueMode mode) {
  conn().setStringData(path, value, mode);
}

void ClientSession::setInt(const NodePath& path, int64_t value) {
  record<SetIntInfo>(path.string(), value);
  setValue(path, value, SetValueMode::synchronous);
}

void ClientSession::setDouble(const NodePath& path, double value) {
  record<SetDoubleInfo>(path.string(), value);
  setValue(path, value, SetValueMode::synchronous);
}

void ClientSession::setComplex(const NodePath& path, const std::complex<double>& value) {
  record<SetComplexInfo>(path.string(), value);
  setValue(path, value, SetValueMode::synchronous);
}

void ClientSession::setByte(const NodePath& path, const std::vector<unsigned char>& value) {
  record<SetByteInfo>(path.string(), value);
  detail::checkSetSize(value.size());
  setBytes(path, value, SetValueMode::synchronous);
}

int64_t ClientSession::syncSetInt(const NodePath& path, int64_t value) {
  record<SyncSetIntInfo>(path.string(), value);
  return setValue(path, value, SetValueMode::synchronous).value_or(value);
}

double ClientSession::syncSetDouble(const NodePath& path, double value) {
  record<SyncSetDoubleInfo>(path.string(), value);
  return setValue(path, value, SetValueMode::synchronous).value_or(value);
}

void ClientSession::syncSetString(const NodePath& path, const std::string& value) {
  record<SetStringInfo>(path.string(), value);
  setString(path, value, SetValueMode::synchronous);
}

void ClientSession::syncSetByte(const NodePath& path, const std::vector<unsigned char>& value) {
  record<SetByteInfo>(path.string(), value);
  setBytes(path, value, SetValueMode::synchronous);
}

void ClientSession::asyncSetInt(const NodePath& path, int64_t value) {
  record<SetIntInfo>(path.string(), value);
  setValue(path, value, SetValueMode::asynchronous);
}

void ClientSession::asyncSetDouble(const NodePath& path, double value) {
  record<SetDoubleInfo>(path.string(), value);
  setValue(path, value, SetValueMode::asynchronous);
}

void ClientSession::asyncSetString(const NodePath& path, const std::string& value) {
  record<SetStringInfo>(path.string(), value);
  setString(path, value, SetValueMode::asynchronous);
}

void ClientSession::asyncSetByte(const NodePath& path, const std::vector<unsigned char>& value) {
  record<SetByteInfo>(path.string(), value);
  detail::checkSetSize(value.size());
  setBytes(path, value, SetValueMode::asynchronous);
}

// ---- transactions ----

template <typename TransactionalRecord, typename PlainRecord, typename Value>
void ClientSession::setValueT(const NodePath& path, const Value& value) {
  if (conn().hasTransactionSupport()) {
    record<TransactionalRecord>(path.string(), value);
    setValue(path, value, SetValueMode::transactional);
  } else {
    record<PlainRecord>(path.string(), value);
    setValue(path, value, SetValueMode::synchronous);
  }
}

void ClientSession::setIntT(const NodePath& path, int64_t value) {
  setValueT<TransactionalSetIntInfo, SetIntInfo>(path, value);
}

void ClientSession::setDoubleT(const NodePath& path, double value) {
  setValueT<TransactionalSetDoubleInfo, SetDoubleInfo>(path, value);
}

void ClientSession::setComplexT(const NodePath& path, const std::complex<double>& value) {
  setValueT<TransactionalSetComplexInfo, SetComplexInfo>(path, value);
}

void ClientSession::setByteT(const NodePath& path, const std::vector<unsigned char>& value) {
  if (conn().hasTransactionSupport()) {
    record<TransactionalSetByteInfo>(path.string(), value);
    detail::checkSetSize(value.size());
    setBytes(path, value, SetValueMode::transactional);
  } else {
    record<SetByteInfo>(path.string(), value);
    detail::checkSetSize(value.size());
    setBytes(path, value, SetValueMode::synchronous);
  }
}

void ClientSession::setStringT(const NodePath& path, const std::string& value) {
  if (conn().hasTransactionSupport()) {
    record<TransactionalSetStringInfo>(path.string(), value);
    detail::checkSetSize(value.size());
    setString(path, value, SetValueMode::transactional);
  } else {
    record<SetStringInfo>(path.string(), value);
    setString(path, value, SetValueMode::synchronous);
  }
}

void ClientSession::setVectorT(const NodePath& path, const void* data, VXVectorElementType_enum type, size_t count) {
  if (conn().hasTransactionSupport()) {
    record<TransactionalSetVectorInfo>(path.string(), VectorParams(type, count));
    setVectorImpl(path, data, type, count, SetValueMode::transactional);
  } else {
    record<SetVectorInfo>(path.string(), VectorParams(type, count));
    setVectorImpl(path, data, type, count, SetValueMode::synchronous);
  }
}

void ClientSession::beginTransaction() {
  if (!conn().hasTransactionSupport()) {
    return;
  }
  record<TransactionBeginInfo>();
  conn().beginTransaction();
}

void ClientSession::endTransaction() {
  if (!conn().hasTransactionSupport()) {
    return;
  }
  record<TransactionEndInfo>();
  conn().endTransaction();
}

// ---- vectors ----

void ClientSession::setVector(const NodePath& path, const void* data, VXVectorElementType_enum type, size_t count) {
  record<SetVectorInfo>(path.string(), VectorParams(type, count));
  setVectorImpl(path, data, type, count, SetValueMode::synchronous);
}

void ClientSession::setVectorImpl(const NodePath& path, const void* data, VXVectorElementType_enum type,
                                  size_t count, SetValueMode mode) {
  const ValuePreprocessor* preprocessor = getPreprocessor(path.string());
  if (preprocessor == nullptr) {
    conn().setVector(path, data, type, count, mode);
    return;
  }
  const auto converted = preprocessor->apply(data, type, count);
  conn().setVector(path, converted.data(), converted.elementType(), converted.elementCount(), mode);
}

const ValuePreprocessor* ClientSession::getPreprocessor(const std::string& path) {
  if (!nodeProps_->hasPropIgnoreDevice(path, "preprocessor")) {
    return nullptr;
  }
  return nodeProps_->getPreprocessor(path, getDeviceFamilyFromPath(path));
}

// ---- program memory ----

void ClientSession::programRt(const std::string& device, const std::string& fileName) {
  constexpr uint32_t capacity = 65535;
  std::vector<uint8_t> buffer(capacity);
  int32_t size = 0;
  const uint32_t result = readMemFile(fileName, buffer.data(), capacity, &size);
  if (result != 0) {
    const char* reason = result == VX_ERROR_COMMAND  ? "Syntax error in file."
                         : result == VX_ERROR_LENGTH ? "Too long file."
                         : result == VX_ERROR_FILE   ? "IO error."
                                                     : "Unknown file error.";
    throwWithLocation(Exception("Can't read mem file " + fileName + ". " + reason));
  }
  const NodePath path("/" + device + "/cpus/0/program");
  const int64_t available = getInt(path);
  if (available < size) {
    throwWithLocation(Exception("Program is too large. Available RAM size " + std::to_string(available) +
                                "bytes, needed " + std::to_string(size) + "bytes."));
  }
  const std::vector<unsigned char> bytes(buffer.begin(), buffer.begin() + std::max<int32_t>(size, 0));
  record<SetByteInfo>(path.string(), bytes);
  detail::checkSetSize(bytes.size());
  setBytes(path, bytes, SetValueMode::synchronous);
}

}  // namespace oxmira
