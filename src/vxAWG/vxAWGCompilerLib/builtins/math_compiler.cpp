/*
 * Evaluates named math functions on doubles through two tables that the constructor fills: one for
 * functions of a single argument, one for functions of a list. `functionExists` asks the tables
 * whether a name fits an argument count, and `call` runs the entry. Nothing changes the tables
 * after construction. Unknown names, wrong counts and refused values leave as
 * MathCompilerException with finished text.
 */
#include "vxAWG/vxAWGCompilerLib/builtins/math_compiler.h"

#include <cmath>
#include <limits>

#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"

namespace oxmira {
namespace {

// The largest double below one half: values just below a half do not round up.
constexpr double kBelowHalf = 0.49999999999999994;
// Divisor that turns a natural logarithm into base two: for 8, 2.0794 / 0.6931 gives 3.
constexpr double kLn2 = 0.6931471805599453;

// `function` of x, refused (message 135) where `refused` holds.
std::function<double(double)> checked(const char* name, double (*function)(double), bool (*refused)(double)) {
  // The closure keeps the bare `name` pointer, so callers must pass text that outlives the table,
  // such as a literal.
  return [name, function, refused](double x) {
    // A NaN passes the range tests used here, because its comparisons are false, and goes on to
    // `function`.
    if (refused(x)) throw MathCompilerException(errMsg.format(ErrorMessageT(135), name));
    return function(x);
  };
}

// An empty list gives NaN. A NaN in front stays the result, since no comparison with it holds,
// while a later NaN is passed over.
double extreme(const std::vector<double>& values, bool largest) {
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  double best = values.front();
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (largest ? values[i] > best : values[i] < best) best = values[i];
  }
  return best;
}

double sum(const std::vector<double>& values) {
  double total = 0.0;
  for (const double value : values) total += value;
  return total;
}

}  // namespace

MathCompiler::MathCompiler() {
  const auto never = [](double) { return false; };
  const auto beyondOne = [](double x) { return std::fabs(x) > 1.0; };
  // Zero is not refused, so `ln` of 0 gives minus infinity instead of message 135.
  const auto negative = [](double x) { return x < 0.0; };
  single_.emplace("abs", [](double x) { return std::fabs(x); });
  single_.emplace("acos", checked("acos", [](double x) { return std::acos(x); }, beyondOne));
  single_.emplace("acosh", checked("acosh", [](double x) { return std::acosh(x); }, [](double x) { return x < 1.0; }));
  single_.emplace("asin", checked("asin", [](double x) { return std::asin(x); }, beyondOne));
  single_.emplace("asinh", checked("asinh", [](double x) { return std::asinh(x); }, never));
  single_.emplace("atan", [](double x) { return std::atan(x); });
  single_.emplace("atanh",
                  checked("atanh", [](double x) { return std::atanh(x); }, [](double x) { return std::fabs(x) >= 1.0; }));
  single_.emplace("cos", [](double x) { return std::cos(x); });
  single_.emplace("cosh", [](double x) { return std::cosh(x); });
  single_.emplace("exp", [](double x) { return std::exp(x); });
  single_.emplace("ln", checked("ln", [](double x) { return std::log(x); }, negative));
  // `log` is base ten, the same as `log10`; the natural logarithm is `ln`.
  single_.emplace("log", checked("log", [](double x) { return std::log10(x); }, negative));
  single_.emplace("log2", checked("log2", [](double x) { return std::log(x) / kLn2; }, negative));
  single_.emplace("log10", checked("log10", [](double x) { return std::log10(x); }, negative));
  // Reads the sign bit, so the result is 1 or -1 and not 0: 0.0 gives 1, -0.0 gives -1.
  single_.emplace("sign", [](double x) { return std::copysign(1.0, x); });
  single_.emplace("sin", [](double x) { return std::sin(x); });
  single_.emplace("sinh", [](double x) { return std::sinh(x); });
  single_.emplace("sqrt", [](double x) { return std::sqrt(x); });
  single_.emplace("tan", [](double x) { return std::tan(x); });
  single_.emplace("tanh", [](double x) { return std::tanh(x); });
  single_.emplace("ceil", [](double x) { return std::ceil(x); });
  // Halves go away from zero: 2.5 gives 3 and -2.5 gives -3, while 0.49999999999999994 still gives
  // 0, which adding a full 0.5 would turn into 1.
  single_.emplace("round", [](double x) { return std::trunc(x + std::copysign(kBelowHalf, x)); });
  single_.emplace("floor", [](double x) { return std::floor(x); });

  list_.emplace("avg", [](const std::vector<double>& values) {
    return values.empty() ? std::numeric_limits<double>::quiet_NaN() : sum(values) / static_cast<double>(values.size());
  });
  list_.emplace("max", [](const std::vector<double>& values) { return extreme(values, true); });
  list_.emplace("min", [](const std::vector<double>& values) { return extreme(values, false); });
  list_.emplace("pow", [](const std::vector<double>& values) {
    // `functionExists` accepts `pow` with one or more arguments, so the exact count is enforced
    // here, before the two reads.
    if (values.size() != 2) throw MathCompilerException(errMsg.format(ErrorMessageT(137), "pow"));
    return std::pow(values[0], values[1]);
  });
  list_.emplace("sum", sum);
}

bool MathCompiler::functionExists(const std::string& name, std::size_t argumentCount, bool anyCount) const {
  if (single_.contains(name)) return argumentCount == 1 || anyCount;
  if (list_.contains(name)) return argumentCount != 0 || anyCount;
  return false;
}

double MathCompiler::call(const std::string& name, const std::vector<double>& arguments) const {
  if (const auto found = single_.find(name); found != single_.end()) {
    // Must precede `front()`, which is undefined on an empty list.
    if (arguments.size() != 1) throw MathCompilerException(errMsg.format(ErrorMessageT(136), name));
    return found->second(arguments.front());
  }
  // An empty list is passed on too: `sum` then gives 0, `avg`, `max` and `min` give NaN, and `pow`
  // throws.
  if (const auto found = list_.find(name); found != list_.end()) return found->second(arguments);
  throw MathCompilerException(errMsg.format(ErrorMessageT(218), name));
}

}  // namespace oxmira
