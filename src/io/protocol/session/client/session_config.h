#pragma once
// The settings that the creator of a client session hands down to the connection factory and from there to
// the connection.

#include <chrono>
#include <cstdint>

#include "io/protocol/session/client/kestro_version_check.h"

namespace oxmira {

// What the subscription queues do with streaming errors.
enum class ReportStreamingError : uint8_t {
  // They reach the queues as values.
  report = 0,
  // They are dropped there.
  drop = 1,
};

// Whether the server is asked to send the newest device family's vectors in their own form.
enum class KvtVectorParsing : uint8_t {
  off = 0,
  on = 1,
};

// A plain copyable value.
class SessionConfig {
 public:
  // The default time-out of one call of a connection that waits on another thread.
  static constexpr std::chrono::milliseconds defaultCallTimeout{20000};

  SessionConfig(ReportStreamingError reportStreamingError, OnKestroVersionMismatch onKestroVersionMismatch,
                KvtVectorParsing kvtVectorParsing)
      : reportStreamingError(reportStreamingError),
        onKestroVersionMismatch(onKestroVersionMismatch),
        kvtVectorParsing(kvtVectorParsing) {}

  ReportStreamingError reportStreamingError;
  OnKestroVersionMismatch onKestroVersionMismatch;
  KvtVectorParsing kvtVectorParsing;
  std::chrono::milliseconds callTimeout = defaultCallTimeout;
};

}  // namespace oxmira
