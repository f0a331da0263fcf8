#pragma once
// The process-wide table of the HTTP header names used by the protocol upgrade.
// Built once on first use (thread-safe) and read-only afterwards, so any
// thread may use it. Callers use the id operations, never fixed numbers.

#include <kj/compat/http.h>

namespace oxmira::kj_asio {

class HttpHeader {
 public:
  static const kj::HttpHeaderTable& defaultTable();
  // "Accept"
  static kj::HttpHeaderId accept();
  // "Oxmira-Kernel-Uid"
  static kj::HttpHeaderId kernelUid();
  // "Oxmira-Kernel-Version"
  static kj::HttpHeaderId kernelVersion();
  // A new, empty header set over the table.
  static kj::HttpHeaders make();
};

}  // namespace oxmira::kj_asio
