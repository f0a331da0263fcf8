#pragma once
// The fuzz target of Tarv program text: the bytes compiled through the compiler's facade, and a program
// that compiles written as a program file and read back.

#include <cstddef>
#include <cstdint>

namespace oxmira::fuzz {

// The bytes as program text for one device kind: only the system's exceptions leave the compiler (messages
// are answers too); every image written reads back with the words the assembler made.
void tarvText(const uint8_t* data, size_t size);

}  // namespace oxmira::fuzz
