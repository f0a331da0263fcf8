#pragma once
// The compiler's vocabulary of diagnostics: one fixed table of message texts addressed by a numeric key,
// with placeholders %1%, %2%, ... filled in order, and the exception that ends a compilation.
//
//   errMsg.format(ErrorMessageT::alreadyDefined, name)   // "tried to define 'x' but it is already defined"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "vxAWG/vxAWGUtils/text_exception.h"

namespace oxmira {

// Message keys: 0 to 258 except 47 and 53. Keys are named as code comes to use them; any other key is
// written as ErrorMessageT(n).
enum class ErrorMessageT : int32_t {
  valueOutOfRange = 5,      // "value %1% is out of range for %2% bits"
  freeNullPointer = 19,     // "tried to free a NULL pointer"
  freeModifiedPointer = 20,  // "tried to free a modified memory pointer"
  cacheMemoryFull = 21,      // "cache memory full"
  playNullPointer = 22,      // "tried to play a NULL pointer"
  modifyConst = 32,         // "tried to modify const value"
  invalidDeviceNr = 40,     // "invalid device nr %1%, just %2% devices activated"
  notFittingCacheSync = 49,  // "waveforms are not fitting into cache memory, load not aligned across AWGs - ..."
  notFittingCache = 50,      // "waveforms are not fitting into cache memory, gapless playback is not guaranteed"
  notFittingWaveMemory = 51,  // "waveforms are not fitting into wave memory (%|1$.1f| kSa over ... kSa)"
  deprecatedConstant = 52,  // "constant '%1%' is deprecated, please use %2%"
  invalidArgumentType =
      70,                  // "invalid argument type %1% in function '%2%'; expects argument '%3%' to be %4%"
  cantCombineTypes = 145,  // "can't combine variables of type %1% and %2%"
  prefetchError = 162,     // "prefetch Error: %1%"
  invalidPlaceholderId = 163,  // "invalid identifier while placing the fetch and play commands"
  varArgumentReturnType = 170,  // "function '%1%' can't have a var argument with a %2% return value"
  alreadyDefined = 171,         // "tried to define '%1%' but it is already defined"
  returnNotInFunction = 173,    // "return statement not in a function"
  cantReadAs = 174,             // "type mismatch, can't read %1% as %2%"
  cantWriteTo = 175,            // "type mismatch, can't write %1% to %2%"
  uninitializedVariable = 176,  // "tried to access uninitialized variable '%1%'"
  unknownVariable = 177,        // "tried to access unknown variable '%1%'"
  precompFlagsBranches = 195,   // "final value of precompensation flags must be consistent in all branches"
  precompFlagsLoop = 196,       // "precompensation flags are indeterminate after loop execution"
  dependsOnVar = 230,           // "can't modify a %1% variable depending on a var or inside of a repeat loop"
  unexpectedError = 258,        // "unexpected error"
};

class ErrorMessages {
 public:
  // One argument of a message, rendered as an output stream renders it.
  using Argument = std::variant<long long, unsigned long long, double, std::string>;

  // The table, filled at load time and never changed.
  static const std::map<ErrorMessageT, std::string> messages;

  // The key's text; a key without text throws std::out_of_range.
  const std::string& operator[](ErrorMessageT key) const;

  // The key's text with its placeholders filled from `arguments` in order. A key without text throws
  // std::out_of_range; a count of arguments that differs from the text's placeholders throws the
  // formatting library's error.
  template <class... Args>
  std::string format(ErrorMessageT key, const Args&... arguments) const {
    return formatArguments(key, {toArgument(arguments)...});
  }

  std::string formatArguments(ErrorMessageT key, const std::vector<Argument>& arguments) const;

 private:
  static Argument toArgument(const std::string& text) { return text; }
  static Argument toArgument(std::string_view text) { return std::string(text); }
  static Argument toArgument(const char* text) { return std::string(text); }
  static Argument toArgument(double number) { return number; }
  static Argument toArgument(float number) { return double{number}; }
  template <class T>
  requires std::is_integral_v<T>
  static Argument toArgument(T number) {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<long long>(number);
    } else {
      return static_cast<unsigned long long>(number);
    }
  }
};

// The one instance every user formats through.
extern const ErrorMessages errMsg;

// A program's own format string (the positional and printf-like directives of the message table) did not
// take its arguments.
class ProgramTextFormatError : public TextException {
 public:
  enum Failure { tooFewArguments, tooManyArguments, unreadable };
  explicit ProgramTextFormatError(Failure failure)
      : TextException("", "Format Error"), failure(failure) {}
  Failure failure;
};

// `format` filled with `arguments` in order; any failure is ProgramTextFormatError.
std::string formatProgramText(const std::string& format, const std::vector<ErrorMessages::Argument>& arguments);

// Ends a compilation; carries a short text (the details are in the compiler's messages).
class CompilerException : public TextException {
 public:
  explicit CompilerException(std::string message) : TextException(std::move(message), "Compiler Exception") {}
};

// Ends a compilation at once when it passes one of the compiler's bounds on its cost; its text is the one
// message the compilation reports about it. No construct catches it to go on (as a switch does with a
// CompilerException of one of its cases), so the bound is reported once and costs nothing further.
class CompileLimitException : public TextException {
 public:
  explicit CompileLimitException(std::string message) : TextException(std::move(message), "Compile Limit") {}
};

// A lowered list longer than the cache planner takes, found while the lowering puts it together: the message
// the planner's own check would give, reported as that check reports it (without a line).
class PlannedListTooLong : public CompileLimitException {
 public:
  using CompileLimitException::CompileLimitException;
};

// The messages of those bounds, beside the table (whose keys are the language's own), filled with fmt.
namespace limitMessages {
// The text's size and the limit, in bytes.
inline constexpr const char* kTextTooLarge =
    "the program text has {} bytes, more than the {} bytes the compiler takes; split the program";
// The bound on inlined calls.
inline constexpr const char* kTooManyInlinedCalls =
    "more than {} function calls to inline (a call inside a function counts each time that function is "
    "inlined); the program is too large";
// The budget of repeated evaluations.
inline constexpr const char* kRepeatedEvaluationBudget =
    "unrolled loops and inlined function calls take more than {} evaluations while compiling, the budget of "
    "one compilation; let an outer loop run at run time (with a var condition) or call fewer functions";
// The bound on the instruction list, and the largest instruction memory.
inline constexpr const char* kTooManyInstructions =
    "the program makes more than {} instructions, many times the {} that the largest sequencer's "
    "instruction memory holds; the program is too large";
// The bound on the instructions moved while the lists are put together.
inline constexpr const char* kTooManyInstructionMoves =
    "putting the program's instructions together takes more than {} moves (much code inside deeply nested "
    "statements, or loops and calls that multiply it); the program is too large";
// The bound on the samples of a compilation's waveforms, the waveform being made ("a new one made by add")
// and its samples, the samples of the device's wave memory, and the largest waveforms held ("w (500000
// samples), ... and 3 more of 1500000 samples", or "none").
inline constexpr const char* kTooManyWaveformSamples =
    "the waveforms the program holds would pass {} samples together with {} of {} samples, the most one "
    "compilation keeps for a device whose wave memory holds {} samples; the largest held: {}; make fewer or "
    "shorter waveforms";
}  // namespace limitMessages

}  // namespace oxmira
