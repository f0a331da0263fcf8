#include "discovery/multicast_discovery_interface.h"

#include <algorithm>
#include <mutex>

#include <boost/asio/ip/multicast.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/json/parse.hpp>
#include <boost/system/system_error.hpp>

#include "logging/log_record.h"
#include "logging/throttle.h"

namespace oxmira {
namespace asio = boost::asio;
using logging::Severity;
using logging::detail::LogRecord;

namespace {

constexpr const char* kLoopbackTarget = "127.0.0.1";
constexpr const char* kDiscoveryGroup = "239.253.1.1";

// What a pass dropped is reported at its end. A flood repeats pass after pass and the report is throttled:
// what silenced passes dropped is added up for the next report that is let through.
struct DiscoveryDrops {
  std::size_t passes = 0;
  std::size_t answers = 0;
  std::size_t answerBytes = 0;
  std::size_t strays = 0;
  std::size_t unreadable = 0;
};

void reportDiscoveryDrops(const DiscoveryDrops& pass, std::size_t maxDatagrams, std::size_t maxBytes) {
  if (pass.answers + pass.strays + pass.unreadable == 0) {
    return;
  }
  static std::mutex mutex;
  static DiscoveryDrops untold;
  std::lock_guard lock(mutex);
  untold.passes += pass.passes;
  untold.answers += pass.answers;
  untold.answerBytes += pass.answerBytes;
  untold.strays += pass.strays;
  untold.unreadable += pass.unreadable;
  logging::detail::ThrottledLogRecord record({Severity::warning}, 60);
  if (!record.isLet()) {
    return;
  }
  record << "Discovery dropped, in " << untold.passes << (untold.passes == 1 ? " pass" : " passes")
         << " since the last report: answers beyond what a pass keeps (" << maxDatagrams << " datagrams, "
         << maxBytes << " bytes): " << untold.answers << " (" << untold.answerBytes
         << " bytes); datagrams that were no JSON object: " << untold.strays
         << "; answers that did not parse: " << untold.unreadable << ".";
  untold = {};
}

bool isLoopbackAddress(const asio::ip::address& address) {
  if (address.is_v4()) {
    return (address.to_v4().to_uint() >> 24) == 127;
  }
  return address.to_v6() == asio::ip::address_v6::loopback();
}

// A host name of dot-separated labels of letters, digits and hyphens (no label starting or ending
// with a hyphen), at most 253 characters.
bool isHostName(const std::string& text) {
  if (text.empty() || text.size() > MulticastDiscoveryInterface::kMaxOriginLength) {
    return false;
  }
  std::size_t labelLength = 0;
  char previous = '.';
  for (char c : text) {
    if (c == '.') {
      if (labelLength == 0 || previous == '-') {
        return false;
      }
      labelLength = 0;
    } else {
      const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!alphanumeric && !(c == '-' && labelLength > 0)) {
        return false;
      }
      if (++labelLength > 63) {
        return false;
      }
    }
    previous = c;
  }
  return labelLength > 0 && previous != '-';
}

bool isValidOrigin(const std::string& origin) {
  if (origin.size() > MulticastDiscoveryInterface::kMaxOriginLength) {
    return false;
  }
  boost::system::error_code error;
  asio::ip::make_address(origin, error);
  return !error || isHostName(origin);
}

}  // namespace

MulticastDiscoveryInterface::MulticastDiscoveryInterface(asio::io_context& context,
                                                         const asio::ip::address& localAddress,
                                                         unsigned long hopLimit,
                                                         const DiscoveryRequest& request)
    : socket_(context),
      localEndpoint_(localAddress, 0),
      groupAddress_(
          asio::ip::make_address(isLoopbackAddress(localAddress) ? kLoopbackTarget : kDiscoveryGroup)),
      request_(request),
      hopLimit_(hopLimit) {}

MulticastDiscoveryInterface::~MulticastDiscoveryInterface() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

void MulticastDiscoveryInterface::connect() {
  try {
    socket_.open(localEndpoint_.protocol());
    if (hopLimit_ >= 2) {
      socket_.set_option(asio::ip::multicast::hops(static_cast<int>(hopLimit_ & 0xFFu)));
    }
    socket_.set_option(asio::socket_base::reuse_address(true));
    socket_.bind(localEndpoint_);
    startReceive();
  } catch (const boost::system::system_error& e) {
    LogRecord(Severity::debug) << "Failed to bind socket for discovery on interface " << localEndpoint_
                               << ": " << e.code().message();
    boost::system::error_code ignored;
    socket_.close(ignored);
  } catch (const std::exception& e) {
    LogRecord(Severity::debug) << "Failed to bind socket for discovery: " << boost::diagnostic_information(e);
  }
}

bool MulticastDiscoveryInterface::isConnected() const {
  return socket_.is_open();
}

asio::ip::udp::endpoint MulticastDiscoveryInterface::localEndpoint() const {
  boost::system::error_code error;
  auto endpoint = socket_.local_endpoint(error);
  return error ? localEndpoint_ : endpoint;
}

void MulticastDiscoveryInterface::startReceive() {
  socket_.async_receive_from(asio::buffer(receiveBuffer_), senderEndpoint_,
                             SafeReceiveHandler(shared_from_this()));
}

void MulticastDiscoveryInterface::setPassLimits(std::size_t maxDatagrams, std::size_t maxBytes) {
  maxKeptDatagrams_ = maxDatagrams;
  maxKeptBytes_ = maxBytes;
}

void MulticastDiscoveryInterface::startDiscovery(unsigned short port) {
  receivedMessages_.clear();
  keptDatagrams_ = 0;
  keptBytes_ = 0;
  droppedDatagrams_ = 0;
  droppedBytes_ = 0;
  strayDatagrams_ = 0;
  const std::string text = request_.toJson();
  const asio::ip::udp::endpoint target(groupAddress_, port);
  boost::system::error_code error;
  socket_.send_to(asio::buffer(text), target, 0, error);
  if (error) {
    LogRecord(Severity::debug) << "Failed to send discovery request to " << target << " from "
                               << localEndpoint_.address() << ": " << error.message();
  }
}

void MulticastDiscoveryInterface::handleReceive(const boost::system::error_code& error, std::size_t bytes) {
  if (error) {
    return;
  }
  if (bytes > 0) {
    const std::string sender = senderEndpoint_.address().to_string();
    if (receiveBuffer_[0] == '{') {
      if (keptDatagrams_ < maxKeptDatagrams_ &&
          bytes <= maxKeptBytes_ - std::min(keptBytes_, maxKeptBytes_)) {
        receivedMessages_.emplace_front(sender, std::string(receiveBuffer_.data(), bytes));
        ++keptDatagrams_;
        keptBytes_ += bytes;
      } else {
        ++droppedDatagrams_;
        droppedBytes_ += bytes;
      }
    } else {
      // A stray datagram is dropped (and counted for the pass's report); it must not end the receive loop,
      // or later answers would be lost.
      ++strayDatagrams_;
    }
  }
  startReceive();
}

void MulticastDiscoveryInterface::close() {
  socket_.close();
}

bool MulticastDiscoveryInterface::isLoopback() const {
  return isLoopbackAddress(localEndpoint_.address());
}

std::string MulticastDiscoveryInterface::answerAddress(const std::string& origin,
                                                       const std::string& senderAddress) {
  if (origin.empty()) {
    return senderAddress;
  }
  if (!isValidOrigin(origin)) {
    LogRecord(Severity::debug) << "Ignoring invalid origin announced by discovery answer from "
                               << senderAddress;
    return senderAddress;
  }
  if (origin != senderAddress) {
    LogRecord(Severity::debug) << "Discovery answer from " << senderAddress << " announces origin " << origin;
  }
  return origin;
}

void MulticastDiscoveryInterface::parseMessage(const std::string& sender, const std::string& text,
                                               std::vector<DiscoveredDevice>& devices,
                                               std::vector<DiscoveredServer>& servers) const {
  const boost::json::value value = boost::json::parse(fixJsonFormat(text));
  const boost::json::object& object = value.as_object();
  const DiscoveryHeader header(object);
  if (header.messageType() != DiscoveryMessageType::answer) {
    return;
  }
  const DiscoveryAnswer answer(object);
  if (answer.header().id() != request_.header().id()) {
    return;  // an answer to another discovery pass
  }
  if (answer.header().version() < discoveryProtocolVersion) {
    LogRecord(Severity::debug) << "Discovery answer sent by an outdated server";
  } else if (answer.header().version() > discoveryProtocolVersion) {
    LogRecord(Severity::debug) << "Discovery answer sent by a newer server. Please upgrade client.";
  }
  const std::string address = answerAddress(header.origin(), sender);
  if (hasBit(request_.type(), DiscoveryType::devices)) {
    for (DiscoveredDevice device : answer.devices()) {
      device.setAddress(address);
      device.setSenderAddress(sender);
      devices.push_back(std::move(device));
    }
  }
  if (hasBit(request_.type(), DiscoveryType::servers)) {
    for (DiscoveredServer server : answer.servers()) {
      server.clearAddresses();
      server.addAddress(address);
      server.setSenderAddress(sender);
      servers.push_back(std::move(server));
    }
  }
}

void MulticastDiscoveryInterface::stopDiscovery() {
  std::vector<DiscoveredDevice> devices;
  std::vector<DiscoveredServer> servers;
  std::size_t unreadable = 0;
  for (const auto& [sender, text] : receivedMessages_) {
    try {
      parseMessage(sender, text, devices, servers);
    } catch (const std::exception& e) {
      ++unreadable;
      logging::detail::ThrottledLogRecord({Severity::error}, 10)
          << "Error parsing discovery JSON: " << e.what();
    }
  }
  reportDiscoveryDrops({1, droppedDatagrams_, droppedBytes_, strayDatagrams_, unreadable}, maxKeptDatagrams_,
                       maxKeptBytes_);
  receivedMessages_.clear();
  keptDatagrams_ = 0;
  keptBytes_ = 0;
  devicesFound_ = std::move(devices);
  serversFound_ = std::move(servers);
}

}  // namespace oxmira
