#pragma once
// The fuzz target of the one-call compile's keyword arguments: the bytes as the keyword JSON of a small
// fixed program. Each ends in a program file or the system's own exception.

#include <cstddef>
#include <cstdint>

namespace oxmira::fuzz {

void tarvCompileKwargs(const uint8_t* data, size_t size);

}  // namespace oxmira::fuzz
