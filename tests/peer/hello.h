#pragma once
// The 256-byte hello of orchestrator fronts and Cap'n Proto kernels: JSON text at offset 0, a
// line feed after it, spaces up to byte 254 and a NUL at byte 255. Written from a text template,
// not through a JSON codec, so that faulty variants are one option away.
//
// `hello PORT [count=N|always] OPTION...` prepares the hello of the next connections of a port:
//   kind=, protocol=, schema=, k7ver=   member values (`-` leaves the member out)
//   kindnum                             kind as a number
//   unknownkey                          an extra member the client does not know
//   extra=<text>                        non-whitespace after the JSON (%XX escapes)
//   raw=<hex>                           these bytes instead of the hello
//   nonul                               byte 255 is a space, not NUL
//   nolf                                no line feed after the JSON (spaces instead)
//   len255                              the JSON padded with spaces to 255 bytes, no line feed
//   short=K                             only the first K bytes, then close

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "le_packer.h"

namespace oxmira::testpeer {

inline constexpr size_t kHelloSize = 256;

struct HelloFields {
  std::string kind;
  std::string protocol;
  std::string schema;
  std::string k7ver;
};

struct HelloSpec {
  // Per member: nullopt keeps the default; an empty inner value leaves the member out.
  std::optional<std::optional<std::string>> kind, protocol, schema, k7ver;
  bool kindNumber = false;
  bool unknownKey = false;
  std::string extra;
  std::optional<Bytes> raw;
  bool noNul = false;
  bool noLf = false;
  bool len255 = false;
  std::optional<size_t> shortBytes;
};

// Raises std::invalid_argument for an unknown option.
HelloSpec parseHelloSpec(const std::vector<std::string>& words);

// The hello bytes and the fields it announced (nullopt members were left out).
struct Hello {
  Bytes bytes;
  bool closeAfter = false;  // `short=`
  std::optional<std::string> protocol;
  std::optional<std::string> schema;
};
Hello buildHello(const HelloFields& fields, const HelloSpec& spec);

// Hellos prepared for the next connections of each port.
class HelloPlan {
 public:
  // `count` nullopt: every later connection.
  uint64_t add(std::string port, std::optional<uint64_t> count, HelloSpec spec);
  void clear() { entries_.clear(); }
  // The spec for a new connection on `port` (the first entry of that port or of `any`).
  HelloSpec take(std::string_view port);

 private:
  struct Entry {
    uint64_t id;
    std::string port;
    std::optional<uint64_t> remaining;
    HelloSpec spec;
  };
  std::vector<Entry> entries_;
  uint64_t nextId_ = 1;
};

}  // namespace oxmira::testpeer
