#pragma once
// One discovery socket on one local address.
//
// The socket never joins a multicast group: it sends the request to the discovery group address (or
// to 127.0.0.1 on a loopback interface) and receives the answers as ordinary datagrams sent back to
// its own address and port. It lives only in a shared pointer; each pending receive holds one (through
// `SafeReceiveHandler`), so the owner knows all handlers have run when its pointer is the last one.
//
// Calling order: `makeShared`, `connect()`, and only when `isConnected()` `startDiscovery(port)`;
// poll the I/O context while answers come in; `close()`; poll until the handlers have let go;
// `stopDiscovery()`; read `devicesFound()` and `serversFound()`. Everything runs on the thread that
// polls the I/O context; there is no lock.

#include <array>
#include <cstdint>
#include <forward_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "discovery/discovery_messages.h"
#include "utils/shared_only.h"

namespace oxmira {

class MulticastDiscoveryInterface : public std::enable_shared_from_this<MulticastDiscoveryInterface>,
                                    public SharedOnly<MulticastDiscoveryInterface> {
 public:
  static constexpr std::size_t kReceiveBufferSize = 4096;
  // Longest origin text an answer may announce (the longest DNS name).
  static constexpr std::size_t kMaxOriginLength = 253;
  // What one discovery pass keeps at most: answers beyond either bound are dropped, so a flood of datagrams
  // cannot grow the process without bound. The end of a pass reports what it dropped (answers beyond the
  // bounds, datagrams that were no JSON object, answers that did not parse) with counts, in a warning
  // throttled to one a minute that also counts what silenced passes dropped.
  static constexpr std::size_t kMaxKeptDatagrams = 1024;
  static constexpr std::size_t kMaxKeptBytes = 1024 * 1024;

  ~MulticastDiscoveryInterface() override;

  // Opens, configures and binds the socket and starts receiving; never throws.
  void connect();
  bool isConnected() const;
  // Forgets what was received and sends the request once to the group address at `port`.
  void startDiscovery(unsigned short port);
  // Replaces the bounds of one pass (tests use small ones).
  void setPassLimits(std::size_t maxDatagrams, std::size_t maxBytes);
  // Answers dropped in the current pass because a bound was reached.
  std::size_t droppedDatagrams() const noexcept { return droppedDatagrams_; }
  void handleReceive(const boost::system::error_code& error, std::size_t bytes);
  // Throws boost::system::system_error when the system refuses to close the socket.
  void close();
  // Parses the received datagrams, newest first, into the devices and servers found.
  void stopDiscovery();
  // Decodes one datagram from `sender`: an answer to this pass adds its devices and servers. Any text can
  // arrive: a datagram that is no valid answer throws (stopDiscovery logs and drops it).
  void parseMessage(const std::string& sender, const std::string& text,
                    std::vector<DiscoveredDevice>& devices, std::vector<DiscoveredServer>& servers) const;
  bool isLoopback() const;

  const std::vector<DiscoveredDevice>& devicesFound() const noexcept { return devicesFound_; }
  const std::vector<DiscoveredServer>& serversFound() const noexcept { return serversFound_; }
  // Where requests go: 127.0.0.1 on a loopback address, the discovery group otherwise.
  const boost::asio::ip::address& groupAddress() const noexcept { return groupAddress_; }
  // The bound local endpoint (port 0 until connected).
  boost::asio::ip::udp::endpoint localEndpoint() const;

  // The address to give an answer's records: its origin when that is a valid address or host name of
  // bounded length, else the address the datagram came from.
  static std::string answerAddress(const std::string& origin, const std::string& senderAddress);

 protected:
  friend class SharedOnly<MulticastDiscoveryInterface>;
  // `request` must outlive the interface.
  MulticastDiscoveryInterface(boost::asio::io_context& context, const boost::asio::ip::address& localAddress,
                              unsigned long hopLimit, const DiscoveryRequest& request);

 private:
  void startReceive();

  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint localEndpoint_;
  boost::asio::ip::udp::endpoint senderEndpoint_;
  boost::asio::ip::address groupAddress_;
  std::array<char, kReceiveBufferSize> receiveBuffer_{};
  // (sender address, datagram text), newest first.
  std::forward_list<std::pair<std::string, std::string>> receivedMessages_;
  std::size_t keptDatagrams_ = 0;
  std::size_t keptBytes_ = 0;
  std::size_t droppedDatagrams_ = 0;
  std::size_t droppedBytes_ = 0;
  std::size_t strayDatagrams_ = 0;
  std::size_t maxKeptDatagrams_ = kMaxKeptDatagrams;
  std::size_t maxKeptBytes_ = kMaxKeptBytes;
  const DiscoveryRequest& request_;
  std::vector<DiscoveredDevice> devicesFound_;
  std::vector<DiscoveredServer> serversFound_;
  unsigned long hopLimit_;
};

// Completion handler of every receive: keeps the interface alive until the receive has completed.
class SafeReceiveHandler {
 public:
  explicit SafeReceiveHandler(std::shared_ptr<MulticastDiscoveryInterface> target)
      : target_(std::move(target)) {}
  void operator()(const boost::system::error_code& error, std::size_t bytes) {
    auto target = std::move(target_);
    target->handleReceive(error, bytes);
  }

 private:
  std::shared_ptr<MulticastDiscoveryInterface> target_;
};

}  // namespace oxmira
