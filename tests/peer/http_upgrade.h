#pragma once
// The HTTP upgrade of an `orch-http` front: the request head the client writes after the hello,
// and the answers the `http` command chooses per destination.
//
// `http DEST=RESPONSE ...` (DEST `vx`, a device serial or `*`; `http reset` forgets them all).
// RESPONSE is a base answer with `+`-joined changes:
//   101:capnp  101:binmsg  200  200:port0  200:truncated  404:err=<ErrorCode>  404:desc  404:text
//   404:nocontenttype  299  silent
//   changes: -uid  -version  uid=bad  version=<text>  upgrade=<text>  -upgrade  silent
//   hellofirst (101:binmsg: the binary hello in the same write as the head, before the answer line)
// Without an entry a kernel answers 101 with its own protocol; an unknown destination 404 with
// `kernelNotFound`.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oxmira::testpeer {

// The longest request head the peer reads.
inline constexpr size_t kMaxHttpHead = 16384;

struct HttpRequestHead {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string path;                                           // target without the query
  std::vector<std::pair<std::string, std::string>> query;

  // Case-insensitive; the first of that name.
  std::optional<std::string> header(std::string_view name) const;
  // "vx", a lower-case device serial, or "" for a target that names no kernel.
  std::string destination() const;
};

// Parses the head up to (not including) the blank line; nullopt when it is no request head.
std::optional<HttpRequestHead> parseRequestHead(std::string_view text);

struct HttpAnswer {
  int status = 101;
  std::string variant;  // 101: capnp|binmsg; 200: ""|port0|truncated; 404: err|desc|text|nocontenttype
  std::string errorCode = "kernelNotFound";  // 404:err=
  bool silent = false;
  bool noUid = false;
  bool badUid = false;
  bool noVersion = false;
  std::optional<std::string> version;
  bool noUpgrade = false;
  std::optional<std::string> upgrade;
  bool helloFirst = false;
};

// Raises std::invalid_argument for an answer it does not know.
HttpAnswer parseHttpAnswer(std::string_view text);

class HttpPlan {
 public:
  void set(std::string dest, HttpAnswer answer) { answers_[std::move(dest)] = std::move(answer); }
  void clear() { answers_.clear(); }
  std::optional<HttpAnswer> find(const std::string& dest) const;

 private:
  std::map<std::string, HttpAnswer> answers_;
};

}  // namespace oxmira::testpeer
