#pragma once
// The device timestamps at which a batch of polled node data begins and ends, for the element types a lock-in
// sweep measures. Both the device synchronisation and the node data processors judge batches by them.

#include <cstdint>
#include <optional>
#include <vector>

#include "nodes/common/fwd.h"

namespace oxmira::detail {

// Nothing for an empty batch. Vectors: the header timestamp of the first vector (boxcars: of its first
// sample, the header's when it holds none).
std::optional<uint64_t> firstTimestamp(const std::vector<CoreDemodSample>& batch);
std::optional<uint64_t> firstTimestamp(const std::vector<CoreDouble>& batch);
std::optional<uint64_t> firstTimestamp(const std::vector<KvtDemodulatorVectorData>& batch);
std::optional<uint64_t> firstTimestamp(const std::vector<KvtPidVectorData>& batch);
std::optional<uint64_t> firstTimestamp(const std::vector<KvtBoxcarVectorData>& batch);

// Vectors: the timestamp of the last sample of the last vector.
std::optional<uint64_t> lastTimestamp(const std::vector<CoreDemodSample>& batch);
std::optional<uint64_t> lastTimestamp(const std::vector<CoreDouble>& batch);
std::optional<uint64_t> lastTimestamp(const std::vector<KvtDemodulatorVectorData>& batch);
std::optional<uint64_t> lastTimestamp(const std::vector<KvtPidVectorData>& batch);
std::optional<uint64_t> lastTimestamp(const std::vector<KvtBoxcarVectorData>& batch);

}  // namespace oxmira::detail
