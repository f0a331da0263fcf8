#pragma once
// Signal-line identifiers: every line of a block-tree section is a signal-generator output, a trigger
// output or a measurement unit, named in documents by a short text ("sigout0", "trigout1", "demod3",
// "pid0"). An identifier is the pair of the line's kind and its index within that kind; identifiers
// order by kind alternative, then by the kind's value, then by index, so measurement lines always come
// out as scope lines, then demodulator lines, then PID lines.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "utils/typed_value.h"

namespace oxmira::timelinelib::ir {

struct SignalLineIndexTag {};
// The number of a line within its kind (the 0 in "sigout0").
using LineIndex = TypedValue<uint32_t, SignalLineIndexTag>;
using SignalLineIndex = LineIndex;

enum class SignalGeneratorType : int32_t { SigOut = 0 };
enum class TriggerOutputType : int32_t { TrigOut = 0 };
enum class MeasurementType : int32_t { Scope = 0, Demod = 1, Pid = 2 };

using SignalGeneratorId = std::tuple<SignalGeneratorType, LineIndex>;
using TriggerOutputId = std::tuple<TriggerOutputType, LineIndex>;
using MeasurementId = std::tuple<MeasurementType, LineIndex>;
using SignalLineId = std::variant<SignalGeneratorId, TriggerOutputId, MeasurementId>;

// Parses the text form: lower-case letters naming the kind, then decimal digits (leading zeros allowed).
// VXIOException "Ill-formed signal line: {}." for any other text, "Unknown signal line: {}." for an
// unknown kind word; an index beyond 32 bits fails the number conversion (VXIOException with the
// conversion's text).
SignalLineId toSignalLineId(std::string_view text);
// The id of the kind named `kind` (exactly, case-sensitive) with `index`.
SignalLineId toSignalLineId(std::string_view kind, uint32_t index);
// The kind's text name (pointing into a constant table) and the index; VXIOException
// "Unknown signal line: {}." for an enumeration value without a name.
std::tuple<std::string_view, uint32_t> toTypeIndex(const SignalLineId& id);
// The text form: the kind's name followed by the index in decimal ("trigout12").
std::string toString(const SignalLineId& id);

}  // namespace oxmira::timelinelib::ir
