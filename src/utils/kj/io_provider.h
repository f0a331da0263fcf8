#pragma once
// What asynchronous code needs of the event loop it runs on.

#include <kj/async-io.h>
#include <kj/async-unix.h>
#include <kj/io.h>
#include <kj/timer.h>

namespace oxmira::kj_asio {

// Everything returned belongs to the loop's thread and is used only from code
// that runs there.
class IoProvider {
 public:
  virtual ~IoProvider() = default;
  virtual kj::Network& network() = 0;
  virtual kj::Timer& timer() = 0;
  virtual kj::UnixEventPort& unixEventPort() = 0;
  // A stream over the socket; the stream owns the descriptor.
  virtual kj::Own<kj::AsyncIoStream> wrapSocketFd(kj::AutoCloseFd fd) = 0;
};

}  // namespace oxmira::kj_asio
