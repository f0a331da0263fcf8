#pragma once
// AsyncClientConnection::launch: make a connection, connect it, and hand it out only once connected.

#include <memory>
#include <string>
#include <utility>

#include "io/protocol/session/client-async/async_client_connection.h"
#include "utils/kj/hopefully.h"

namespace oxmira {

// A connect that fails, by a failed value or by a throw from the call, is the launch's failure, and the
// connection is destroyed with it; dropping the promise cancels the connect and destroys the connection.
template <class T, class... Args>
kj_asio::Hopefully<std::unique_ptr<AsyncClientConnection>> AsyncClientConnection::launch(const std::string& host,
                                                                                        uint16_t port,
                                                                                        VXAPIVersion_enum apiLevel,
                                                                                        Args&&... args) {
  using Result = ExceptionOr<std::unique_ptr<AsyncClientConnection>>;
  try {
    std::unique_ptr<AsyncClientConnection> connection = std::make_unique<T>(std::forward<Args>(args)...);
    auto connecting = connection->connect(host, port, apiLevel);
    return std::move(connecting).then([connection = std::move(connection)]() mutable {
      return std::move(connection);
    });
  } catch (...) {
    return Result(std::current_exception());
  }
}

}  // namespace oxmira
