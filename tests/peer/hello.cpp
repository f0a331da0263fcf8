/*
 * Turns the words of a `hello` command into a spec, builds the hello's bytes from a spec and a set
 * of default fields, and keeps specs for connections still to come. A spec made by parseHelloSpec
 * can wait in HelloPlan until take hands it out for buildHello. The plan alone remembers anything
 * between calls.
 */
#include "hello.h"

#include <stdexcept>

#include "text_util.h"

namespace oxmira::testpeer {

namespace {

// The dash is tested before decoding, so an escaped one (`%2D`) is a value and not the mark that
// leaves the member out.
std::optional<std::string> memberValue(std::string_view value) {
  if (value == "-") return std::nullopt;
  return percentDecode(value);
}

// A JSON string literal of text the tests chose: quotes and backslashes escaped, nothing more.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

// A word without `=` is all key with an empty value, which is how flags such as `nolf` arrive. A
// repeated key overwrites the earlier one.
HelloSpec parseHelloSpec(const std::vector<std::string>& words) {
  HelloSpec spec;
  for (const auto& word : words) {
    const auto eq = word.find('=');
    const auto key = word.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : word.substr(eq + 1);
    if (key == "kind") {
      spec.kind = memberValue(value);
    } else if (key == "protocol") {
      spec.protocol = memberValue(value);
    } else if (key == "schema") {
      spec.schema = memberValue(value);
    } else if (key == "k7ver") {
      spec.k7ver = memberValue(value);
    } else if (key == "kindnum") {
      spec.kindNumber = true;
    } else if (key == "unknownkey") {
      spec.unknownKey = true;
    } else if (key == "extra") {
      spec.extra = percentDecode(value);
    } else if (key == "raw") {
      spec.raw = fromHex(value);
      if (!spec.raw) throw std::invalid_argument("bad hex for raw: " + value);
    } else if (key == "nonul") {
      spec.noNul = true;
    } else if (key == "nolf") {
      spec.noLf = true;
    } else if (key == "len255") {
      spec.len255 = true;
    } else if (key == "short") {
      const auto n = parseUnsigned(value);
      if (!n) throw std::invalid_argument("bad value for short: " + value);
      spec.shortBytes = *n;
    } else {
      throw std::invalid_argument("unknown hello option " + word);
    }
  }
  return spec;
}

Hello buildHello(const HelloFields& fields, const HelloSpec& spec) {
  Hello hello;
  // An unset outer value means the default; a set one wins even when its inner value is empty,
  // which drops the member.
  const auto pick = [](const std::optional<std::optional<std::string>>& over, const std::string& dflt) {
    return over ? *over : std::optional<std::string>(dflt);
  };
  const auto kind = pick(spec.kind, fields.kind);
  hello.protocol = pick(spec.protocol, fields.protocol);
  hello.schema = pick(spec.schema, fields.schema);
  const auto k7ver = pick(spec.k7ver, fields.k7ver);

  std::string json;
  const auto member = [&json](std::string_view name, std::string value) {
    // The first member written opens the object, whichever it is, so leaving members out keeps the
    // punctuation right.
    json += json.empty() ? "{" : ",";
    json += quoted(name) + ":" + value;
  };
  if (kind) member("kind", spec.kindNumber ? std::string(*kind == "drn" ? "2" : "1") : quoted(*kind));
  if (hello.protocol) member("protocol", quoted(*hello.protocol));
  if (hello.schema) member("schema", quoted(*hello.schema));
  if (k7ver) member("k7Ver", quoted(*k7ver));
  if (spec.unknownKey) member("futureKey", quoted("x"));
  json += json.empty() ? "{}" : "}";
  json += spec.extra;

  if (spec.raw) {
    // Raw bytes keep their own length, and protocol and schema still come from the spec and the
    // defaults, not from these bytes.
    hello.bytes = *spec.raw;
  } else {
    std::string text = json;
    if (!spec.len255 && !spec.noLf) text.push_back('\n');
    // A JSON text longer than the hello holds is cut (longer hellos only as `raw=`).
    if (text.size() > kHelloSize - 1) text.resize(kHelloSize - 1);
    // The text is 255 bytes after this: 60 of JSON and a line feed get 194 spaces, and the last
    // byte lands at offset 255.
    if (text.size() < kHelloSize - 1) text.append(kHelloSize - 1 - text.size(), ' ');
    if (text.size() < kHelloSize) text.push_back(spec.noNul ? ' ' : '\0');
    hello.bytes.assign(text.begin(), text.end());
  }
  if (spec.shortBytes && *spec.shortBytes < hello.bytes.size()) {
    hello.bytes.resize(*spec.shortBytes);
    hello.closeAfter = true;
  }
  return hello;
}

uint64_t HelloPlan::add(std::string port, std::optional<uint64_t> count, HelloSpec spec) {
  const uint64_t id = nextId_++;
  // take compares ports as they stand, so its caller must pass lower case.
  entries_.push_back(Entry{id, toLower(port), count, std::move(spec)});
  return id;
}

HelloSpec HelloPlan::take(std::string_view port) {
  // The earliest entry that fits wins, even an `any` ahead of the port's own; one without a count
  // stays and hides later ones.
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->port != "any" && it->port != port) continue;
    // Copied first, because erasing the entry destroys its spec.
    HelloSpec spec = it->spec;
    if (it->remaining && --*it->remaining == 0) entries_.erase(it);
    return spec;
  }
  return {};
}

}  // namespace oxmira::testpeer
