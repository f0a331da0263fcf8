/*
 * Holds the message texts by number and fills their directives with arguments. A lookup feeds
 * formatArguments, which first tries a cheap replacement of plain "%N%" directives and hands the
 * text to boost::format when that declines, so both routes must agree on the texts the cheap one
 * accepts. formatProgramText takes its format from the caller instead of the table, goes straight
 * to boost and turns boost's format exceptions into ProgramTextFormatError. The table is constant,
 * so formatting one message changes nothing that a later call sees.
 */
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"

#include <boost/format.hpp>
#include <optional>
#include <stdexcept>

namespace oxmira {

// Defined before the table below, and so set up before it when both are initialised at run time;
// constructing it must therefore not read the table. A static initialiser in another source file
// has no guarantee that the table is filled yet, so lookups belong after start-up.
const ErrorMessages errMsg;

// A directive's number is the position of the argument, not its place in the text: entry 99 fed
// with 5, 3 and "x" begins "x value 5 is larger" and ends "capped to 3". Renumbering directives
// therefore changes what existing calls print. Numbers 47 and 53 have no entry. A key listed twice
// would keep its first text and lose the second without notice, as std::map does when built from a
// list. A literal percent sign in a text has to be doubled, which sends that text to boost.
const std::map<ErrorMessageT, std::string> ErrorMessages::messages = {
    {ErrorMessageT(0), "%1% command without valid register"},
    {ErrorMessageT(1), "opcode %1% register %1% not given"},
    {ErrorMessageT(2), "opcode %1% value %1% not given"},
    {ErrorMessageT(3), "register does not exist"},
    {ErrorMessageT(4),
     "instruction %1% (opcode %2%) expects at least %3% argument(s), %4% argument(s) given"},
    {ErrorMessageT(5), "value %1% is out of range for %2% bits"},
    {ErrorMessageT(6), "addr, subr, andr, orr and xnorr expect exactly 2 arguments"},
    {ErrorMessageT(7), "instruction %1% (opcode %2%) expects %3% arguments"},
    {ErrorMessageT(8), "wrong argument type, expected register"},
    {ErrorMessageT(9), "wrong argument type, expected value"},
    {ErrorMessageT(10), "user register does not exist, just %1% registers available"},
    {ErrorMessageT(11), "%1% is not a valid opcode"},
    {ErrorMessageT(12), "program is too large to fit into memory - has %1% instructions, maximum is %2%"},
    {ErrorMessageT(13), "arrays are just supported with type wave"},
    {ErrorMessageT(14), "an array index always needs to be a const or cvar value"},
    {ErrorMessageT(15), "the array index is out of the array range"},
    {ErrorMessageT(16), "can't logically invert a variable of type %1%"},
    {ErrorMessageT(17), "can't interpret %1% as boolean expression"},
    {ErrorMessageT(18), "broken or empty %1% list detected"},
    {ErrorMessageT(19), "tried to free a NULL pointer"},
    {ErrorMessageT(20), "tried to free a modified memory pointer"},
    {ErrorMessageT(21), "cache memory full"},
    {ErrorMessageT(22), "tried to play a NULL pointer"},
    {ErrorMessageT(23), "case needs to be a const"},
    {ErrorMessageT(24), "redefined case %1%"},
    {ErrorMessageT(25), "redefined default case"},
    {ErrorMessageT(26), "required to define a case before any statement"},
    {ErrorMessageT(27), "case has to be a positive natural number, %1% not valid"},
    {ErrorMessageT(28), "case should be a natural number, gets rounded from %1% to %2%"},
    {ErrorMessageT(29), "case should only be called out of a switch statment"},
    {ErrorMessageT(30), "could not compress sections in output file '%1%'"},
    {ErrorMessageT(31), "conditional expression expects a var, cvar or const argument"},
    {ErrorMessageT(32), "tried to modify const value"},
    {ErrorMessageT(33), "expected a command"},
    {ErrorMessageT(34), "this command will never be reached"},
    {ErrorMessageT(35), "CSV file '%1%' has an inconsistent number of channels"},
    {ErrorMessageT(36), "wrong value in CSV file '%1%' (line %2%), only numerical values are allowed"},
    {ErrorMessageT(37), "value in CSV file '%1%' (line %2%) out of range"},
    {ErrorMessageT(38), "CSV file '%1%' exists but is empty"},
    {ErrorMessageT(39), "%1% expects a var or const argument"},
    {ErrorMessageT(40), "invalid device nr %1%, just %2% devices activated"},
    {ErrorMessageT(41), "division by zero"},
    {ErrorMessageT(42), "can't divide a const by a wave"},
    {ErrorMessageT(43), "nothing to write, empty input"},
    {ErrorMessageT(44), "empty operation, something went wrong"},
    {ErrorMessageT(45), "executeTableEntry expects a single const or var argument"},
    {ErrorMessageT(46), "Invalid constant argument used for executeTableEntry"},
    {ErrorMessageT(48), "Invalid table index used for executeTableEntry"},
    {ErrorMessageT(49),
     "waveforms are not fitting into cache memory, load not aligned across AWGs - every play will be "
     "prepended by sync"},
    {ErrorMessageT(50), "waveforms are not fitting into cache memory, gapless playback is not guaranteed"},
    {ErrorMessageT(51),
     "waveforms are not fitting into wave memory (%|1$.1f| kSa over a maximum of %|2$.1f| kSa)"},
    {ErrorMessageT(52), "constant '%1%' is deprecated, please use %2%"},
    {ErrorMessageT(54), "function '%1%' called with logical value instead of cycle count"},
    {ErrorMessageT(55), "function '%1%' is deprecated, please use '%2%'"},
    {ErrorMessageT(56), "function '%1%' is deprecated, please use '%2%' or '%3%'"},
    {ErrorMessageT(57), "function '%1%' is deprecated"},
    {ErrorMessageT(58), "function '%1%' is deprecated as not compatible with AWG FIFO architecture"},
    {ErrorMessageT(59), "function '%1%' is not supported in multi-core mode"},
    {ErrorMessageT(60), "function '%1% %2%%3%' is empty"},
    {ErrorMessageT(61), "function '%1%' expects at least %2% argument(s), %3% arguments given"},
    {ErrorMessageT(62), "function '%1%' expects (const) as argument"},
    {ErrorMessageT(63), "function '%1%' expects (const, const) as arguments"},
    {ErrorMessageT(64), "function '%1%' expects (const, var) as arguments"},
    {ErrorMessageT(65), "function '%1%' expects (const, const, const) as arguments"},
    {ErrorMessageT(66), "function '%1%' expects no arguments"},
    {ErrorMessageT(67), "function '%1%' expects a single const, cvar or var argument"},
    {ErrorMessageT(68), "function '%1%' expects %2% arguments, %3% arguments given"},
    {ErrorMessageT(69), "function '%1%' expects %2% or fewer argument(s), %3% arguments given"},
    {ErrorMessageT(70), "invalid argument type %1% in function '%2%'; expects argument '%3%' to be %4%"},
    {ErrorMessageT(71), "function does not have a name"},
    {ErrorMessageT(72), "function '%1%' reaches end without returning a %2%"},
    {ErrorMessageT(73), "function '%1%' not supported on %2% devices"},
    {ErrorMessageT(74), "function '%1%' expects only const arguments"},
    {ErrorMessageT(75), "function '%1%' is a predefined function and cannot be overwritten"},
    {ErrorMessageT(76), "function '%1%' not found, possible alternatives are"},
    {ErrorMessageT(77), "function '%1%' expects %2% argument(s), %3% argument(s) given"},
    {ErrorMessageT(78), "function '%1%' expects argument %2% to be less than %3%"},
    {ErrorMessageT(79), "DIO and Vorta external triggering can't be mixed in the same program"},
    {ErrorMessageT(80), "function '%1%' expects a string or wave as first argument"},
    {ErrorMessageT(81), "function '%1%' expects a const as second argument"},
    {ErrorMessageT(82), "function '%1%' expects just waveforms (string or wave) as arguments"},
    {ErrorMessageT(83), "function 'add' expects more than one waveform (string or wave)"},
    {ErrorMessageT(84), "%1% has a higher amplitude than 1.0, waveform amplitude will be limited to 1.0"},
    {ErrorMessageT(85), "argument %1% of %2% must be a const"},
    {ErrorMessageT(86), "argument %1% of %2% must be a string"},
    {ErrorMessageT(87), "argument %1% of %2% is out of the allowed range of -1.0 to 1.0"},
    {ErrorMessageT(88), "argument %1% of %2% is greater than the waveform length"},
    {ErrorMessageT(89), "join expects at least 2 waveforms"},
    {ErrorMessageT(90), "tried to '%1%' the unknown waveform '%2%'"},
    {ErrorMessageT(91), "function '%1%' expects %2% argument(s), %3% argument(s) given"},
    {ErrorMessageT(92), "function '%1%' expects %2% or %3% arguments, %4% argument(s) given"},
    {ErrorMessageT(93), "function '%1%' expects %2% to %3% arguments, %4% argument(s) given"},
    {ErrorMessageT(94), "argument %1% of %2% must be positive"},
    {ErrorMessageT(95), "argument %1% of %2% is larger than the waveform length"},
    {ErrorMessageT(96), "argument %1% of %2% out of range, %3% overflow"},
    {ErrorMessageT(97), "called function '%1%' without arguments; string or const arguments expected"},
    {ErrorMessageT(98), "argument %1% of %2% is not allowed to be 0"},
    {ErrorMessageT(99), "%3% value %1% is larger than the maximum possible value 3, will be capped to %2%"},
    {ErrorMessageT(100), "%2% value %1% must be 1 or 2"},
    {ErrorMessageT(101), "argument %1%, LFSR initial value, can't be 0"},
    {ErrorMessageT(102), "generate(string, const...) expects a string as first argument"},
    {ErrorMessageT(103), "%1% can't be called with var arguments"},
    {ErrorMessageT(104), "getUserReg expects exactly one const argument"},
    {ErrorMessageT(105), "getUserReg register arguments must be in the range of 0 to 15"},
    {ErrorMessageT(106), "getCnt expects exactly one const argument"},
    {ErrorMessageT(107), "getCnt counter argument must be either 0 or 1"},
    {ErrorMessageT(108), "getSweeperLength expects zero arguments or a single const argument"},
    {ErrorMessageT(109), "getSweeperLength argument must be 1"},
    {ErrorMessageT(110), "invalid value for argument %1% of function %2%"},
    {ErrorMessageT(111), "can't increment %1% value %2%"},
    {ErrorMessageT(112), "can't decrement %1% value %2%"},
    {ErrorMessageT(113), "Input file '%1%' does not exist"},
    {ErrorMessageT(114), "no such file or directory: '%1%'"},
    {ErrorMessageT(115), "can't add variables of type %1% and %2%"},
    {ErrorMessageT(116), "can't subtract variables of type %1% and %2%"},
    {ErrorMessageT(117), "Invalid Vorta data_type provided"},
    {ErrorMessageT(118), "Invalid Feedback data_type provided"},
    {ErrorMessageT(119), "only const or var types can be inverted, %1% given"},
    {ErrorMessageT(120), "label '%1%' not found"},
    {ErrorMessageT(121), "lock expects exactly one argument"},
    {ErrorMessageT(122), "it's just possible to lock variables of type wave"},
    {ErrorMessageT(123),
     "too many iterations to unroll this loop, use a const variable for infinite loop or a var variable for "
     "this many iterations"},
    {ErrorMessageT(124), "only const or var types can be negated, %1% given"},
    {ErrorMessageT(125), "operation without operator, something went wrong"},
    {ErrorMessageT(126), "no valid argument for branch command"},
    {ErrorMessageT(127), "node '%1%' can only be written using setDouble"},
    {ErrorMessageT(128), "node '%1%' requires an %2% value, therefore the double precision is lost"},
    {ErrorMessageT(129), "frequency node '%1%' can only be set using a const or cvar"},
    {ErrorMessageT(130), "phase node '%1%' can only be set using a const or cvar"},
    {ErrorMessageT(131), "node '%1%' doesn't exist"},
    {ErrorMessageT(132), "node '%1%' requires PZ option installed"},
    {ErrorMessageT(133), "sequencer '%1%' can't drive '%2%'"},
    {ErrorMessageT(134), "const or var types can be logically inverted, %1% given"},
    {ErrorMessageT(135), "%1%: invalid argument"},
    {ErrorMessageT(136), "function '%1%' accepts a single argument"},
    {ErrorMessageT(137), "function '%1%' accepts exactly two arguments"},
    {ErrorMessageT(138), "a var variable can just be multiplied with a natural number"},
    {ErrorMessageT(139), "can't assign a %1% to a %2% variable"},
    {ErrorMessageT(140), "can't multiply a %1% and a %2% variable"},
    {ErrorMessageT(141), "can't divide a %1% and a %2% variable"},
    {ErrorMessageT(142), "can't apply modulo on a %1% with a %2% variable"},
    {ErrorMessageT(143), "can't apply bitwise AND on a %1% and a %2% variable"},
    {ErrorMessageT(144), "can't apply bitwise OR on a %1% and a %2% variable"},
    {ErrorMessageT(145), "can't combine variables of type %1% and %2%"},
    {ErrorMessageT(146), "can't compare data type %1% with %2%"},
    {ErrorMessageT(147), "no valid operation type"},
    {ErrorMessageT(148), "Could not write to file '%1%': invalid path or filename"},
    {ErrorMessageT(149), "%1%: only const waveform index allowed"},
    {ErrorMessageT(150), "%1%: unexpected arguments"},
    {ErrorMessageT(151), "%1% offset is higher than the waveform length itself"},
    {ErrorMessageT(152), "%1% expects an offset and a length, just one parameter given"},
    {ErrorMessageT(153), "%1% length is too long for the given offset"},
    {ErrorMessageT(154), "%1% expects the number of samples to play as a const argument"},
    {ErrorMessageT(155), "%1% expects the address within the waveform as const or var argument"},
    {ErrorMessageT(156), "%1% length is 0, no wave will be played"},
    {ErrorMessageT(157), "%1% expects the name of the waveform as a string or wave"},
    {ErrorMessageT(158), "%1% expects at most %2% channels, %3% given"},
    {ErrorMessageT(159), "%1% sample rate can only be described with a const, not with a %2%"},
    {ErrorMessageT(160), "%1% sample rate can not be greater than 14.0 MHz"},
    {ErrorMessageT(161), "playDIOWave sample rate can not be greater than 450 MHz"},
    {ErrorMessageT(162), "prefetch Error: %1%"},
    {ErrorMessageT(163), "invalid identifier while placing the fetch and play commands"},
    {ErrorMessageT(164), "tried to swap two not connected nodes"},
    {ErrorMessageT(165), "explicit prefetch is not supported on this HW type"},
    {ErrorMessageT(166), "function '%1%' expected more arguments with the given string"},
    {ErrorMessageT(167), "function '%1%' expected less arguments with the given string"},
    {ErrorMessageT(168), "function '%1%' can't interpret the format of the given string"},
    {ErrorMessageT(169), "function '%1%' expects %2% arguments, %3% given"},
    {ErrorMessageT(170), "function '%1%' can't have a var argument with a %2% return value"},
    {ErrorMessageT(171), "tried to define '%1%' but it is already defined"},
    {ErrorMessageT(172), "run out of free registers, please reduce complexity"},
    {ErrorMessageT(173), "return statement not in a function"},
    {ErrorMessageT(174), "type mismatch, can't read %1% as %2%"},
    {ErrorMessageT(175), "type mismatch, can't write %1% to %2%"},
    {ErrorMessageT(176), "tried to access uninitialized variable '%1%'"},
    {ErrorMessageT(177), "tried to access unknown variable '%1%'"},
    {ErrorMessageT(178), "expected a return value of type %1% but no value given"},
    {ErrorMessageT(179), "return label stack is empty"},
    {ErrorMessageT(180), "expected no return value but value of type %1% given"},
    {ErrorMessageT(181), "expected a return value of type %1%, %2% given"},
    {ErrorMessageT(182), "invalid return argument"},
    {ErrorMessageT(183), "repeat only accepts non-negative number of repetitions"},
    {ErrorMessageT(184), "setDouble expects 2 or 3 arguments"},
    {ErrorMessageT(185), "setDouble expects a string as first argument, %1% given"},
    {ErrorMessageT(186), "setDouble expects a var or const as second argument, %1% given"},
    {ErrorMessageT(187), "setDouble expects a const as third argument, %1% given"},
    {ErrorMessageT(188), "setInt expects 2 arguments"},
    {ErrorMessageT(189), "setInt expects a string as first argument, %1% given"},
    {ErrorMessageT(190), "setInt expects a var or const as second argument, %1% given"},
    {ErrorMessageT(191), "setRate expects a const argument"},
    {ErrorMessageT(192), "setRate expects just one const argument"},
    {ErrorMessageT(193), "setPrecompClear expects a const argument"},
    {ErrorMessageT(194), "setPrecompClear expects just one const argument"},
    {ErrorMessageT(195), "final value of precompensation flags must be consistent in all branches"},
    {ErrorMessageT(196), "precompensation flags are indeterminate after loop execution"},
    {ErrorMessageT(197), "setUserReg expects a const as first argument"},
    {ErrorMessageT(198), "setUserReg register must be in the range of 0 to 15"},
    {ErrorMessageT(199), "setUserReg expects exactly two arguments"},
    {ErrorMessageT(200), "setUserReg expects a var or const as second argument"},
    {ErrorMessageT(201), "invalid resetOscPhase argument"},
    {ErrorMessageT(202), "resetOscPhase expects a single const argument"},
    {ErrorMessageT(203), "PRNG seed expected to be positve"},
    {ErrorMessageT(204), "PRNG seed equal to zero is not valid"},
    {ErrorMessageT(205), "PRNG seed exceeded maximum of 65535 (0xFFFF)"},
    {ErrorMessageT(206),
     "setPRNGRange expects two const arguments (lower, upper) in range 0...65534, lower < upper"},
    {ErrorMessageT(207), "setTrigger expects a single const or var argument"},
    {ErrorMessageT(208), "setInternalTrigger expects a single const or var argument"},
    {ErrorMessageT(209), "%1% expects two const arguments"},
    {ErrorMessageT(210), "%1% expects one const argument"},
    {ErrorMessageT(211), "%1% expects a sine generator index of 0 or 1"},
    {ErrorMessageT(212), "%1% expects a generator index between 0 and 7"},
    {ErrorMessageT(213), "%1% expects one const gain argument"},
    {ErrorMessageT(214), "can't shift a %1% variable depending on a %2%"},
    {ErrorMessageT(215), "%1% statement is not supported"},
    {ErrorMessageT(216), "switch statement contains no case statements and will, therefore, be ignored"},
    {ErrorMessageT(217), "'%1%' index must be %2%"},
    {ErrorMessageT(218), "calling unknown function '%1%'"},
    {ErrorMessageT(219), "unknown target device '%1%'"},
    {ErrorMessageT(220), "FIFO play mode is not supported on device type '%1%'"},
    {ErrorMessageT(221), "FIFO play mode is required on device type '%1%'"},
    {ErrorMessageT(222), "unlock expects exactly one argument"},
    {ErrorMessageT(223), "it's just possible to unlock variables of type wave"},
    {ErrorMessageT(224), "%1% is not supported in %2% channel grouping mode"},
    {ErrorMessageT(225), "division is not supported for var, only for const"},
    {ErrorMessageT(226), "can't assign the type-less variable '%1%'"},
    {ErrorMessageT(227),
     "using vect with more that %1% arguments is discouraged, use CSV files to define your waveforms "
     "instead"},
    {ErrorMessageT(228), "wait expects a positive argument"},
    {ErrorMessageT(229), "waveform '%1%' does not exist"},
    {ErrorMessageT(230), "can't modify a %1% variable depending on a var or inside of a repeat loop"},
    {ErrorMessageT(231),
     "inconsistent number of channels in waveform %1% command (waveform %2% has %3%, expected %4%)"},
    {ErrorMessageT(232),
     "waveform '%1%' size %2% is not aligned to %3% samples and will be zero-extended to %4% samples"},
    {ErrorMessageT(233), "play length %1% is not aligned to %2% samples and will be extended to %3% samples"},
    {ErrorMessageT(234),
     "the given waveforms are not of same length, shorter waveforms will be filled with zeros to match the "
     "length of the longest waveform"},
    {ErrorMessageT(235), "no waveform with the name '%1%' found"},
    {ErrorMessageT(236), "tried to access uninitialized waveform"},
    {ErrorMessageT(237), "wave %1% is not unique, %2% used"},
    {ErrorMessageT(238), "can't play channel %1%, valid values for channel are from 1 to %2%"},
    {ErrorMessageT(239), "wave '%1%' expected to have %2% channel(s) but has %3%"},
    {ErrorMessageT(240), "mixing of numbered and unnumbered channels [ %1%(1,w1,w2) ] is not allowed"},
    {ErrorMessageT(241), "no waveform found in function %1%"},
    {ErrorMessageT(242), "Channel %1% has been defined multiple times"},
    {ErrorMessageT(243),
     "total waveform memory is too large to fit into device memory - has %1% bytes, maximum is %2% bytes"},
    {ErrorMessageT(244), "number of waveforms in wavetable is too large - has %1% waveforms, maximum is %2%"},
    {ErrorMessageT(245), "XOR operations are not supported"},
    {ErrorMessageT(246), "minimal waveform length for playWaveDigTrigger() command is %1% samples"},
    {ErrorMessageT(247),
     "waveform '%1%' size %2% is below the minimal waveform length and will be zero-extended to %3% samples"},
    {ErrorMessageT(248), "play length %1% is below minimum of %2% samples, will be extended"},
    {ErrorMessageT(249), "waveform %1% is in the used waveforms list but is not marked for load"},
    {ErrorMessageT(250), "waveform %1% is not fitting in preload cache - will cause play gap"},
    {ErrorMessageT(251), "waveform %1% has already assigned index"},
    {ErrorMessageT(252), "waveform index already used"},
    {ErrorMessageT(253), "waveform index exceeds wavetable size"},
    {ErrorMessageT(254),
     "invalid waveform name encountered. Please make sure that the waveform name supplied contains only "
     "alphanumeric characters or underscores and does not start with a digit."},
    {ErrorMessageT(255),
     "waveform name %1% is already in use, please make sure to use unique waveform names."},
    {ErrorMessageT(256),
     "attempting to perform a bitwise operation on a negative operand. Operands supplied: %1% and %2%."},
    {ErrorMessageT(257),
     "attempting to perform a bitwise operation on a negative operand. Operand supplied: %1%."},
    {ErrorMessageT(258), "unexpected error"},
};

// Searches without inserting, since the table is constant and std::map's own operator[] would need
// to add a missing key. The result refers into the table, so no text is copied and the reference
// holds for as long as the table does.
const std::string& ErrorMessages::operator[](ErrorMessageT key) const {
  const auto found = messages.find(key);
  if (found == messages.end()) {
    // Reached for a number without an entry, such as 47. The exception also leaves
    // formatArguments, which does its lookup first and catches nothing.
    throw std::out_of_range("map::at:  key not found");
  }
  return found->second;
}

namespace {

// `text` with each "%N%" (N from 1 to 9) replaced by argument N, when that is every directive of the text,
// each argument is named and none is a floating-point number; nullopt otherwise. It gives what the
// formatting library gives for such texts at a fraction of its cost: a program with a fault in every term of
// a long expression formats one message per term.
std::optional<std::string> substitutePositional(const std::string& text,
                                                const std::vector<ErrorMessages::Argument>& arguments) {
  // A directive has a single digit here, so a tenth argument could never be named. The bound also
  // keeps the bit shifts below, by index and by argument count, within the width of an unsigned.
  constexpr std::size_t kMaxPositional = 9;
  if (arguments.size() > kMaxPositional) return std::nullopt;
  for (const ErrorMessages::Argument& argument : arguments) {
    // std::to_string writes a double with six decimals, while boost streams it with up to six
    // significant digits by default: 0.5 would come out as "0.500000" instead of "0.5". One double
    // anywhere in the list therefore sends the whole message to boost.
    if (std::holds_alternative<double>(argument)) return std::nullopt;
  }
  std::string out;
  // Sixteen characters per argument is an estimate that saves reallocations, not a limit; longer
  // arguments make the string grow as usual.
  out.reserve(text.size() + 16 * arguments.size());
  // Bit i is set once argument i has been inserted, which lets the end of the function tell
  // whether an argument was left out.
  unsigned named = 0;
  // Each pass copies the plain text up to the next percent sign and then inserts one argument. The
  // position moves through the template and not through the output, so an argument that itself
  // contains "%1%", a file name for example, is copied as it is and not expanded. An empty text
  // skips the loop.
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t percent = text.find('%', at);
    // The rest holds no directive and is copied in one go. A text without any directive ends here
    // in its first pass, copied whole.
    if (percent == std::string::npos) {
      out.append(text, at);
      break;
    }
    // Appends nothing when the directive starts right at the current position, as the second of
    // the neighbours "%2%%3%" in entry 60 does.
    out.append(text, at, percent - at);
    // The length test must come first, because it keeps the two reads after it inside the text: in
    // "50%" the sign is at 2, and 2 + 2 >= 3 ends the check. What remains accepts exactly one
    // digit from 1 to 9 and a closing sign, so "%%", "%10%" and the "%|1$.1f|" of entry 51 are
    // refused.
    if (percent + 2 >= text.size() || text[percent + 1] < '1' || text[percent + 1] > '9' ||
        text[percent + 2] != '%') {
      // The output gathered so far is discarded and boost starts again from the original text, so
      // a refusal half way through costs time but leaves no half-filled message.
      return std::nullopt;
    }
    // Directives count from 1 and the vector from 0: "%3%" gives '3' - '1' = 2.
    const auto index = static_cast<std::size_t>(text[percent + 1] - '1');
    // A directive without its argument is not reported here. The refusal passes the text on to
    // boost, which throws too_few_args when the result is requested.
    if (index >= arguments.size()) return std::nullopt;
    // Setting a bit again has no effect, so a text that uses one argument twice still counts it
    // once.
    named |= 1u << index;
    std::visit(
        [&out](const auto& value) {
          // Chosen at compile time for each type the variant can hold, because std::to_string
          // takes no string and an ordinary if would not compile. The numeric branch is compiled
          // for double as well, but not reached with one, since doubles were refused above.
          if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
            out += value;
          } else {
            out += std::to_string(value);
          }
        },
        arguments[index]);
    // Steps over the opening sign, the digit and the closing sign. In "%2%%3%" this lands exactly
    // on the sign that opens "%3%"; a step of two would take the closing sign of "%2%" for an
    // opening one.
    at = percent + 3;
  }
  // For n arguments the full mask is 2^n - 1: three arguments need 7, and a text that names only
  // the first and third gives 5 and is refused. No arguments need 0, which a text without
  // directives gives. A surplus last argument thus reaches boost, which throws too_many_args,
  // instead of vanishing from the message.
  if (named != (1u << arguments.size()) - 1) return std::nullopt;
  return out;
}

}  // namespace

// Formats a table entry, with the first argument standing for "%1%". The number of arguments must
// fit the text: nothing is caught here, so a mismatch leaves as a boost::io exception and an
// unknown key as std::out_of_range.
std::string ErrorMessages::formatArguments(ErrorMessageT key, const std::vector<Argument>& arguments) const {
  const std::string& text = (*this)[key];
  // Success is told by the optional and not by the string, so a message that comes out empty still
  // counts as finished. The explicit move hands over the buffer; returning the dereferenced
  // optional without it would copy the string.
  if (std::optional<std::string> substituted = substitutePositional(text, arguments)) return std::move(*substituted);
  // Takes over what was refused: a double among the arguments, directives in another notation, or
  // counts that do not match. Entry 51 with 1234.56 and 1000.0 prints "1234.6" and "1000.0",
  // because its directives ask for one decimal.
  boost::format formatter(text);
  for (const Argument& argument : arguments) {
    // The formatter counts the arguments fed so far, so the order of this loop decides which
    // directive each one fills. It is captured by reference because that state has to last from
    // one pass to the next.
    std::visit([&formatter](const auto& value) { formatter % value; }, argument);
  }
  // Throws too_few_args if a directive is still waiting for its argument.
  return formatter.str();
}

// Formats a text that the caller supplies and sorts boost's format errors into three codes: "%d
// and %d" with one argument ends as tooFewArguments, "%d" with two as tooManyArguments, and "100%"
// as unreadable. The cheap replacement is not tried, so printf-style directives work as boost
// understands them, and "%%" becomes a single percent sign even when there are no arguments.
std::string formatProgramText(const std::string& format, const std::vector<ErrorMessages::Argument>& arguments) {
  // The nesting gives the precise cases priority: too_many_args and too_few_args derive from
  // format_error, so the outer handler would take them as well if the inner ones did not translate
  // them first. The translated exception still passes through this block, so
  // ProgramTextFormatError must not derive from boost::io::format_error, or both precise codes
  // would end as unreadable.
  try {
    // The text is parsed in the constructor, so a malformed one throws here, before any argument
    // is fed, and goes to the outer handler. A text that is malformed and also has the wrong
    // number of arguments is therefore reported as unreadable.
    boost::format formatter(format);
    for (const ErrorMessages::Argument& argument : arguments) {
      // Boost reports a surplus as soon as the first extra argument is fed: "%1%" with two
      // arguments fails in the second pass, and later arguments are not looked at.
      try {
        std::visit([&formatter](const auto& value) { formatter % value; }, argument);
      } catch (const boost::io::too_many_args&) {
        throw ProgramTextFormatError(ProgramTextFormatError::tooManyArguments);
      }
    }
    // A shortage can show only after the loop, when no further argument can follow, so it is
    // boost's check in str() that finds it.
    try {
      return formatter.str();
    } catch (const boost::io::too_few_args&) {
      throw ProgramTextFormatError(ProgramTextFormatError::tooFewArguments);
    }
  } catch (const boost::io::format_error&) {
    // Receives the format errors that neither inner handler names, chiefly those of parsing.
    // Exceptions outside boost's format family, such as std::bad_alloc, pass through unchanged.
    throw ProgramTextFormatError(ProgramTextFormatError::unreadable);
  }
}

}  // namespace oxmira
