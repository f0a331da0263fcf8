/*
 * Derives what a kernel announces about itself, and checks and applies the settings that change
 * it. Uids and schema versions are kept as text in Kernel; uidBytes and parseSchemaVersion turn
 * such text into numbers.
 */
#include "kernels.h"

#include <fmt/format.h>

#include <stdexcept>

#include "text_util.h"

namespace oxmira::testpeer {

std::string Kernel::descriptorHost() const {
  if (!host.empty()) return host;
  return remote ? "127.0.0.1" : "127.0.0.2";
}

// The number is written in hexadecimal, so 10 ends in `00a`. From 2^48 on it outgrows its 12
// digits and uidBytes refuses the text.
std::string kernelUidText(uint64_t n) {
  return fmt::format("00000000-0000-4000-8000-{:012x}", n);
}

std::optional<Bytes> uidBytes(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string hex;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Fails both for a dash missing at one of the four places and for a dash anywhere else.
    if (dash != (text[i] == '-')) return std::nullopt;
    if (!dash) hex.push_back(text[i]);
  }
  return fromHex(hex);
}

void applyKernelSettings(Kernel& kernel, const std::vector<std::string>& words) {
  // The words change a copy, so one that raises leaves the kernel as it was, even after valid
  // words before it.
  Kernel k = kernel;
  for (const auto& word : words) {
    const auto eq = word.find('=');
    if (eq == std::string::npos) throw std::invalid_argument("kernel settings are key=value, got " + word);
    const auto key = word.substr(0, eq);
    const auto value = word.substr(eq + 1);
    if (key == "schema") {
      k.schema = value;
    } else if (key == "proto") {
      if (value != "capnp" && value != "binmsg") throw std::invalid_argument("proto is capnp or binmsg");
      k.proto = value;
    } else if (key == "uid") {
      if (!uidBytes(value)) throw std::invalid_argument("bad uid " + value);
      k.uid = toLower(value);
    } else if (key == "remote") {
      if (value != "0" && value != "1") throw std::invalid_argument("remote is 0 or 1");
      k.remote = value == "1";
    } else if (key == "host") {
      k.host = value;
    } else if (key == "version") {
      k.version = value;
    } else {
      throw std::invalid_argument("unknown kernel key " + key);
    }
  }
  kernel = std::move(k);
}

std::optional<std::vector<uint64_t>> parseSchemaVersion(std::string_view text) {
  const auto parts = split(text, '.');
  if (parts.size() != 3) return std::nullopt;
  std::vector<uint64_t> out;
  for (const auto& p : parts) {
    const auto n = parseUnsigned(p);
    // Parts are decimal only: the prefix is refused whatever parseUnsigned makes of it.
    if (!n || p.starts_with("0x")) return std::nullopt;
    out.push_back(*n);
  }
  return out;
}

}  // namespace oxmira::testpeer
