#pragma once
// Records of the whole-record containers for tests: one record per timestamp, each with content of its own,
// so that a test can tell which record landed where and whether its payload was shared or copied.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nodes/common/results/result_containers.h"

namespace oxmira::testing {

using ResultTypes = ::testing::Types<KvtWaveformVectorData, KvtResultLoggerVectorData, KvtScopeVectorData,
                                     KvtDemodulatorVectorData, KvtPidVectorData, KvtBoxcarVectorData,
                                     CoreError, CoreSignalGrid>;

template <typename T>
inline constexpr bool kIsVector = std::is_base_of_v<CoreVectorData, T>;

// A record at `timestamp` whose content names the timestamp.
template <typename T>
T recordAt(TickType timestamp) {
  if constexpr (kIsVector<T>) {
    T record(std::vector<double>{static_cast<double>(timestamp)});
    record.timestamp = timestamp;
    return record;
  } else if constexpr (std::is_same_v<T, CoreError>) {
    CoreError record;
    record.timestamp = timestamp;
    record.path = "/dev1/path/" + std::to_string(timestamp);
    record.code.message = "error " + std::to_string(timestamp);
    record.code.value = static_cast<uint32_t>(timestamp);
    return record;
  } else {
    CoreSignalGrid record;
    record.timestamp = timestamp;
    record.signals["x"] = {static_cast<double>(timestamp)};
    record.index = {timestamp};
    return record;
  }
}

template <typename T>
std::vector<T> recordsAt(const std::vector<TickType>& timestamps) {
  std::vector<T> records;
  for (TickType t : timestamps) {
    records.push_back(recordAt<T>(t));
  }
  return records;
}

// The content that recordAt gave the record, read back (NaN-free for every record made by recordAt).
template <typename T>
double contentOf(const T& record) {
  if constexpr (kIsVector<T>) {
    const auto& bytes = record.vectorData();
    if (bytes.size() < sizeof(double)) {
      return -1;
    }
    double value = 0;
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
  } else if constexpr (std::is_same_v<T, CoreError>) {
    return record.code.message.empty() ? -1 : static_cast<double>(record.code.value);
  } else {
    auto it = record.signals.find("x");
    return it == record.signals.end() || it->second.empty() ? -1 : it->second.front();
  }
}

template <typename T>
std::vector<TickType> timestampsOf(const std::vector<T>& records) {
  std::vector<TickType> result;
  for (const T& r : records) {
    result.push_back(r.timestamp);
  }
  return result;
}

// A node with one chunk holding records at the given timestamps.
template <typename T>
std::shared_ptr<VxData<T>> nodeWith(const std::vector<TickType>& timestamps, bool hasTimestamp = true) {
  auto node = std::make_shared<VxData<T>>(hasTimestamp);
  node->resize(1);
  for (TickType t : timestamps) {
    node->pushBackChunk(recordAt<T>(t));
  }
  return node;
}

}  // namespace oxmira::testing
