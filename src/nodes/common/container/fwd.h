#pragma once
#include <cstdint>
// Forward declarations of the node data containers, for headers that only pass them around.

namespace oxmira {

template <typename T>
class VxData;
template <typename T>
class VxDataChunk;

struct ChunkMetaData;
enum class GridMode : uint32_t;
enum class GridOperation : uint32_t;
enum class GridDirection : uint32_t;

struct CorePidSample;
struct CorePwaSample;
struct PidSampleRecord;

}  // namespace oxmira
