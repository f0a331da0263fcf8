#pragma once
// The refusal of a getter that cannot read what a node holds, in one text whichever protocol brought the value:
// it names the node, what the getter reads and what the node holds, and the calls that read that.

#include <cstdint>
#include <string>

namespace oxmira {

// What a typed getter reads.
enum class GetterReads {
  number,        // getInt, getDouble
  complexValue,  // getComplex
  bytes,         // getByte, getString
  demodSample,   // getSample
  dioSample,     // getDIO
  auxInSample,   // getAuxInSample
  vector,        // a module's vector get
};

// What a node's value holds, as far as its reader is concerned.
enum class NodeHolds {
  number,
  complexValue,
  bytes,
  vector,
  demodSamples,
  dioSamples,
  auxInSamples,
  streamedData,
  nothing,
  streamError,
  unknown,
};

// What a binary-message value type holds.
NodeHolds nodeHoldsOfValueType(uint16_t valueType);

// The sample getter that asks for samples of `valueType` (VX_VALUE_TYPE_DIO_SAMPLE, _AUXIN_SAMPLE, else the
// demodulator's): its name and what it reads.
struct SampleGetter {
  const char* name;
  GetterReads reads;
};
SampleGetter sampleGetterOf(uint16_t valueType);

// "Node <path> cannot be read as <what the getter reads>: it holds <what>, which <readers> read."
std::string wrongGetterText(const std::string& path, GetterReads reads, NodeHolds holds);

// Raises ApiTypeMismatchException with wrongGetterText.
[[noreturn]] void throwWrongGetter(const std::string& path, GetterReads reads, NodeHolds holds);

}  // namespace oxmira
