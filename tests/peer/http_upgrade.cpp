/*
 * Reads the text of an HTTP request head into its parts, and turns the answer words of the `http`
 * command into settings kept per destination. HttpRequestHead::destination reduces a path to the
 * kind of key that HttpPlan::find looks up, which links the two halves. Malformed heads give
 * nullopt, while unknown answer words raise an exception.
 */
#include "http_upgrade.h"

#include <stdexcept>

#include "text_util.h"

namespace oxmira::testpeer {

std::optional<std::string> HttpRequestHead::header(std::string_view name) const {
  const auto wanted = toLower(name);
  for (const auto& [n, v] : headers) {
    if (toLower(n) == wanted) return v;
  }
  return std::nullopt;
}

// `/api/v1/kernel/devid/DEV1` gives `dev1`. An empty id or one with a further slash names no
// kernel, and the fixed parts of the path are compared with case.
std::string HttpRequestHead::destination() const {
  constexpr std::string_view kServer = "/api/v1/kernel/vx";
  constexpr std::string_view kDevice = "/api/v1/kernel/devid/";
  if (path == kServer) return "vx";
  if (path.starts_with(kDevice) && path.size() > kDevice.size()) {
    const auto id = path.substr(kDevice.size());
    if (id.find('/') == std::string::npos) return toLower(id);
  }
  return "";
}

std::optional<HttpRequestHead> parseRequestHead(std::string_view text) {
  HttpRequestHead head;
  const auto lines = split(text, '\n');
  if (lines.empty()) return std::nullopt;
  // Lines are cut at the line feed, so a carriage return before it is taken off here; heads with
  // bare line feeds parse as well.
  const auto stripCr = [](std::string_view l) { return l.ends_with('\r') ? l.substr(0, l.size() - 1) : l; };
  const auto requestLine = split(stripCr(lines[0]), ' ');
  if (requestLine.size() != 3 || !requestLine[2].starts_with("HTTP/")) return std::nullopt;
  head.method = requestLine[0];
  head.target = requestLine[1];
  head.version = requestLine[2];
  const auto q = head.target.find('?');
  head.path = head.target.substr(0, q);
  if (q != std::string::npos) {
    for (const auto& pair : split(std::string_view(head.target).substr(q + 1), '&', true)) {
      // A pair without `=` becomes a name with an empty value. Names and values stay as sent, with
      // no percent decoding.
      const auto eq = pair.find('=');
      head.query.emplace_back(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
    }
  }
  for (size_t i = 1; i < lines.size(); ++i) {
    const auto line = stripCr(lines[i]);
    if (line.empty()) continue;
    // The first colon divides the line, so `Host: a:80` gives `Host` and `a:80`. One line without
    // a name rejects the whole head.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    head.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return head;
}

HttpAnswer parseHttpAnswer(std::string_view text) {
  HttpAnswer a;
  const auto parts = split(text, '+', true);
  if (parts.empty()) throw std::invalid_argument("empty http answer");
  const auto& base = parts[0];
  if (base == "101:capnp" || base == "101:binmsg") {
    a.status = 101;
    a.variant = base.substr(4);
  } else if (base == "200" || base == "200:port0" || base == "200:truncated") {
    a.status = 200;
    // `200:port0` leaves `port0`; a bare `200` has nothing to cut and gets the empty variant.
    a.variant = base.size() > 3 ? base.substr(4) : "";
  } else if (base.starts_with("404:err=")) {
    a.status = 404;
    a.variant = "err";
    a.errorCode = base.substr(8);
  } else if (base == "404:desc" || base == "404:text" || base == "404:nocontenttype") {
    a.status = 404;
    a.variant = base.substr(4);
  } else if (base == "299") {
    a.status = 299;
  } else if (base == "silent") {
    a.silent = true;
  } else {
    throw std::invalid_argument("unknown http answer " + base);
  }
  // Changes apply from left to right on top of the base, so a later `version=` replaces an earlier
  // one. As `+` separates them, no text given here can contain it.
  for (size_t i = 1; i < parts.size(); ++i) {
    const auto& change = parts[i];
    if (change == "-uid") {
      a.noUid = true;
    } else if (change == "uid=bad") {
      a.badUid = true;
    } else if (change == "-version") {
      a.noVersion = true;
    } else if (change.starts_with("version=")) {
      a.version = change.substr(8);
    } else if (change == "-upgrade") {
      a.noUpgrade = true;
    } else if (change.starts_with("upgrade=")) {
      a.upgrade = change.substr(8);
    } else if (change == "silent") {
      a.silent = true;
    } else if (change == "hellofirst") {
      a.helloFirst = true;
    } else {
      throw std::invalid_argument("unknown http change " + change);
    }
  }
  return a;
}

// An entry for the destination itself beats `*`. Keys are compared exactly as they were set, so an
// entry for a device needs the lower-case serial that destination returns.
std::optional<HttpAnswer> HttpPlan::find(const std::string& dest) const {
  if (const auto it = answers_.find(dest); it != answers_.end()) return it->second;
  if (const auto it = answers_.find("*"); it != answers_.end()) return it->second;
  return std::nullopt;
}

}  // namespace oxmira::testpeer
