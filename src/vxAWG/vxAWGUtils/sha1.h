#pragma once
// The SHA-1 digest (FIPS 180-4) of a byte stream, fed in pieces of any size. The wave-file cache keys its
// entries by it; it is no protection against a deliberate collision.

#include <array>
#include <cstddef>
#include <cstdint>

namespace oxmira {

class Sha1 {
 public:
  // Uses the processor's SHA instructions where it has them, unless `hardware` is false.
  explicit Sha1(bool hardware = true);

  void update(const uint8_t* bytes, std::size_t count);
  // The five words H0 to H4 of the digest of everything fed so far; the digest then starts afresh.
  std::array<uint32_t, 5> finish();

 private:
  void compress(const uint8_t* block);
  void compressBlocks(const uint8_t* blocks, std::size_t count);

  std::array<uint32_t, 5> state_{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  std::array<uint8_t, 64> block_{};
  std::size_t filled_ = 0;
  uint64_t totalBytes_ = 0;
  bool hardware_;
};

}  // namespace oxmira
