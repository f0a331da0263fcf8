#include "io/protocol/session/client/wrong_getter.h"

#include <fmt/format.h>

#include <string_view>

#include "api/common/vx_event.h"
#include "errors/client_exceptions.h"

namespace oxmira {

namespace {

std::string_view readsText(GetterReads reads) {
  switch (reads) {
    case GetterReads::number: return "a number";
    case GetterReads::complexValue: return "a complex number";
    case GetterReads::bytes: return "bytes or text";
    case GetterReads::demodSample: return "a demodulator sample";
    case GetterReads::dioSample: return "a digital I/O sample";
    case GetterReads::auxInSample: return "an auxiliary input sample";
    case GetterReads::vector: return "a vector";
  }
  return "a value";
}

// Only calls that read the held value on every protocol are named.
std::string_view holdsText(NodeHolds holds) {
  switch (holds) {
    case NodeHolds::number: return "a number, which getDouble and getInt read";
    case NodeHolds::complexValue: return "a complex number, which getComplex reads";
    case NodeHolds::bytes: return "bytes or text, which getByte and getString read";
    case NodeHolds::vector: return "a vector, which get reads (or poll after subscribe)";
    case NodeHolds::demodSamples: return "demodulator samples, which poll reads after subscribe";
    case NodeHolds::dioSamples: return "digital I/O samples, which poll reads after subscribe";
    case NodeHolds::auxInSamples: return "auxiliary input samples, which poll reads after subscribe";
    case NodeHolds::streamedData: return "streamed data, which poll reads after subscribe";
    case NodeHolds::nothing: return "no value, which no getter reads";
    case NodeHolds::streamError: return "an error of its data stream, which poll reports after subscribe";
    case NodeHolds::unknown: break;
  }
  return "data of another kind, which get reads (or poll after subscribe)";
}

}  // namespace

NodeHolds nodeHoldsOfValueType(uint16_t valueType) {
  switch (valueType) {
    case VX_VALUE_TYPE_DOUBLE_DATA:
    case VX_VALUE_TYPE_INTEGER_DATA:
    case VX_VALUE_TYPE_DOUBLE_DATA_TS:
    case VX_VALUE_TYPE_INTEGER_DATA_TS:
      return NodeHolds::number;
    case VX_VALUE_TYPE_COMPLEX_DATA:
      return NodeHolds::complexValue;
    case VX_VALUE_TYPE_BYTE_ARRAY:
    case VX_VALUE_TYPE_BYTE_ARRAY_TS:
      return NodeHolds::bytes;
    case VX_VALUE_TYPE_VECTOR_DATA:
      return NodeHolds::vector;
    case VX_VALUE_TYPE_DEMOD_SAMPLE:
    case VX_VALUE_TYPE_DEMOD_VECTOR:
      return NodeHolds::demodSamples;
    case VX_VALUE_TYPE_DIO_SAMPLE:
      return NodeHolds::dioSamples;
    case VX_VALUE_TYPE_AUXIN_SAMPLE:
      return NodeHolds::auxInSamples;
    case VX_VALUE_TYPE_SCOPE_WAVE_OLD:
    case VX_VALUE_TYPE_PWA_WAVE:
    case VX_VALUE_TYPE_SCOPE_WAVE:
    case VX_VALUE_TYPE_SCOPE_WAVE_EX:
    case VX_VALUE_TYPE_CNT_SAMPLE:
    case VX_VALUE_TYPE_TRIG_SAMPLE:
    case VX_VALUE_TYPE_SWEEPER_WAVE:
    case VX_VALUE_TYPE_SPECTRUM_WAVE:
    case VX_VALUE_TYPE_ADVISOR_WAVE:
    case VX_VALUE_TYPE_IMPEDANCE_SAMPLE:
    case VX_VALUE_TYPE_GENERATOR_WAVEFORM_VECTOR:
    case VX_VALUE_TYPE_RESULT_LOGGER_VECTOR:
    case VX_VALUE_TYPE_SCOPE_VECTOR:
    case VX_VALUE_TYPE_PID_VECTOR:
    case VX_VALUE_TYPE_BOXCAR_VECTOR:
      return NodeHolds::streamedData;
    case VX_VALUE_TYPE_NONE:
      return NodeHolds::nothing;
    case VX_VALUE_TYPE_ERROR:
      return NodeHolds::streamError;
    default:
      return NodeHolds::unknown;
  }
}

SampleGetter sampleGetterOf(uint16_t valueType) {
  switch (valueType) {
    case VX_VALUE_TYPE_DIO_SAMPLE: return {"getDIO", GetterReads::dioSample};
    case VX_VALUE_TYPE_AUXIN_SAMPLE: return {"getAuxInSample", GetterReads::auxInSample};
    default: return {"getSample", GetterReads::demodSample};
  }
}

std::string wrongGetterText(const std::string& path, GetterReads reads, NodeHolds holds) {
  return fmt::format("Node {} cannot be read as {}: it holds {}.", path.empty() ? std::string("''") : path,
                     readsText(reads), holdsText(holds));
}

void throwWrongGetter(const std::string& path, GetterReads reads, NodeHolds holds) {
  throwWithLocation(ApiTypeMismatchException(wrongGetterText(path, reads, holds)));
}

}  // namespace oxmira
