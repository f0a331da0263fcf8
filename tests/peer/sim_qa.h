#pragma once
// The simulated device's quantum analyzer results: vectors a quantum analyzer module collects, streamed
// only on `emit` (no rate; a get answers "not supported", as for the other wave streams). Binary messages
// carry them as vector transfers, Cap'n Proto as one value each: `vectorData` (value type 67, the element
// type's bytes) and, for the result logger, `kvtResultLoggerData` (its timestamp, sample count and complex
// samples).
//
//   qas/0/result/data/0/wave    value type 67, complex double
//   qas/0/result/data/1/wave    value type 67, double
//   qas/0/result/data/2/wave    value type 67, complex float
//   qas/0/result/logger/wave    value type 70 (result-logger vector, same transfer form), complex double
//
// Result k of a subscription (k counts its results from 0) has kQaResultLength elements; element i is
// (k + i) - i·j (real types: k + i). Timestamps rise across every result a connection is sent: each
// result is stamped max(now, previous stamp of the connection + 1), so a paused clock still gives
// rising stamps.

#include <cstdint>
#include <vector>

#include "le_packer.h"
#include "node_tree.h"

namespace oxmira::testpeer {

inline constexpr uint16_t kResultLoggerVector = 70;
inline constexpr uint32_t kQaResultLength = 4;

// The value payloads (one per vector frame) of result k of `node` stamped `ts`.
std::vector<Bytes> qaResultPayloads(const Node& node, uint64_t k, uint64_t ts);

}  // namespace oxmira::testpeer
