#pragma once
// Entry point for coverage-guided fuzzing of the MAT reader, in the form libFuzzer calls
// (`LLVMFuzzerTestOneInput` forwards to it).

#include <cstddef>
#include <cstdint>

namespace oxmira {

// Reads `data` as a MAT file. The reader's own `Exception` is the expected answer to malformed input and is
// swallowed; anything else (another exception, a crash, an over-read) escapes to the fuzzer. Returns 0.
int fuzzMatReader(const uint8_t* data, size_t size);

}  // namespace oxmira
