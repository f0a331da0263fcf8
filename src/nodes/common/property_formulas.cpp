/*
 * Replaces "${...}" placeholders in texts by the results of muparserx expressions. The public
 * functions take the lock of the single parser, then a scoped evaluator searches the text, loads
 * the captures into the parser's variables when the first placeholder turns up, and splices each
 * result back in. The variables stay in the parser after a call, so loading and evaluating must
 * happen under one hold of the lock.
 */
#include "nodes/common/property_formulas.h"

#include <mpParser.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <variant>

#include "logging/log_record.h"

namespace oxmira {

using logging::Severity;
using logging::detail::LogRecord;

namespace {

const boost::regex& formulaRegex() {
  // The expression ends at the first closing brace and so cannot contain one; "${}" does not match
  // and stays in the text.
  static const boost::regex pattern(R"(\${([^}]+)})");
  return pattern;
}

// A parameter as the parser sees it: an integer where the text reads completely as one, else a string.
std::variant<int, std::string> classify(const std::optional<std::string>& param) {
  if (!param) {
    return 0;
  }
  const char* begin = param->c_str();
  char* end = nullptr;
  errno = 0;
  // Base 0 lets the prefix decide: "0x1F" becomes 31 and "010" becomes 8, while "12ab" stops at
  // the 'a' and stays a string. An empty text leaves end at its terminator as well and counts as
  // 0.
  const long value = std::strtol(begin, &end, 0);
  if (*end == '\0') {
    return static_cast<int>(value);
  }
  return *param;
}

// Tells whether a slot can take an integer by plain assignment: 2.0 qualifies, while 2.5, a string
// or a value with an imaginary part does not.
bool holdsWholeNumber(const mup::IValue& value) {
  const char type = value.GetType();
  if (type != 'c' && type != 'f' && type != 'i') {
    return false;
  }
  const double re = value.GetFloat();
  return value.GetImag() == 0 && re == static_cast<double>(static_cast<long long>(re));
}

// The one parser of the process with the value objects behind its variables p0, p1, ...
class ParserStateKeeper {
 public:
  static ParserStateKeeper& instance() {
    static ParserStateKeeper keeper;
    return keeper;
  }

  std::mutex& mutex() { return mutex_; }
  mup::ParserX& parser() { return parser_; }

  void setParams(const FormulaParams& params) {
    for (size_t i = 0; i < params.size(); ++i) {
      try {
        // The try block sits inside the loop so that one rejected parameter is logged and the
        // remaining ones are still set.
        setParam(i, classify(params[i]));
      } catch (const mup::ParserError& e) {
        LogRecord(Severity::error) << "Error creating parameter p" << i << ": " << e.GetMsg();
      }
    }
  }

 private:
  ParserStateKeeper() : parser_(mup::pckALL_NON_COMPLEX) {
    // A name the parser does not know becomes a new variable instead of raising an error.
    parser_.EnableAutoCreateVar(true);
    values_.reserve(10);
  }

  // Assigns in place when old and new value are of the same sort, which keeps the parser's binding
  // intact; otherwise the value object is exchanged and bound again. The index may be at most
  // values_.size(), which setParams ensures by counting up from 0, so that an appended value lands
  // at its own index.
  void setParam(size_t i, const std::variant<int, std::string>& param) {
    const bool isString = std::holds_alternative<std::string>(param);
    if (i < values_.size()) {
      mup::Value& slot = *values_[i];
      if (isString && slot.GetType() == 's') {
        slot = std::get<std::string>(param);
        return;
      }
      if (!isString && holdsWholeNumber(slot)) {
        slot = static_cast<mup::int_type>(std::get<int>(param));
        return;
      }
      // This frees the object the parser's variable still points to, so the variable must be bound
      // anew before the next evaluation. RemoveVar comes first because DefineVar refuses a name
      // that already exists.
      values_[i] = makeValue(param);
      const std::string name = "p" + std::to_string(i);
      parser_.RemoveVar(name);
      parser_.DefineVar(name, mup::Variable(values_[i].get()));
      return;
    }
    values_.push_back(makeValue(param));
    parser_.DefineVar("p" + std::to_string(i), mup::Variable(values_.back().get()));
  }

  static std::shared_ptr<mup::Value> makeValue(const std::variant<int, std::string>& param) {
    if (const auto* text = std::get_if<std::string>(&param)) {
      return std::make_shared<mup::Value>(*text);
    }
    return std::make_shared<mup::Value>(static_cast<mup::int_type>(std::get<int>(param)));
  }

  mup::ParserX parser_;
  // The parser's variables hold raw pointers to these objects. Holding them through shared_ptr
  // keeps their addresses fixed when the vector grows.
  std::vector<std::shared_ptr<mup::Value>> values_;
  std::mutex mutex_;
};

struct ParamsAreSet {};

// One evaluation under the formula lock; parameters are loaded at the first placeholder only.
class ScopedPropertyEvaluator {
 public:
  using Params = std::variant<const FormulaCaptures*, const FormulaParams*, ParamsAreSet>;

  ScopedPropertyEvaluator(ParserStateKeeper& keeper, Params params) : keeper_(keeper), params_(params) {}

  std::string evaluate(std::string text) {
    boost::smatch match;
    // Each pass searches from the start of the text, so placeholders inside a replacement are
    // found too. With p1 = 7, "a${p1}b" becomes "a7b" and the next search ends the loop.
    for (size_t substitutions = 0; boost::regex_search(text, match, formulaRegex()); ++substitutions) {
      if (substitutions == kMaxFormulaSubstitutions) {
        LogRecord(Severity::error) << "Too many substitutions evaluating '" << text
                                   << "'; evaluation stopped.";
        break;
      }
      setParams();
      const std::string replacement = evaluateExpression(match[1].str());
      // The match refers into `text`, so the new string is put together completely before it is
      // assigned.
      text = match.prefix().str() + replacement + match.suffix().str();
    }
    return text;
  }

 private:
  void setParams() {
    if (const auto* captures = std::get_if<const FormulaCaptures*>(&params_)) {
      keeper_.setParams(toVector(**captures));
    } else if (const auto* params = std::get_if<const FormulaParams*>(&params_)) {
      keeper_.setParams(**params);
    }
    // Marks the parameters as loaded, so later placeholders, and later texts given to the same
    // evaluator, do not load them again.
    params_ = ParamsAreSet{};
  }

  std::string evaluateExpression(const std::string& expression) {
    try {
      keeper_.parser().SetExpr(expression);
      const mup::Value& value = keeper_.parser().Eval();
      return value.GetType() == 's' ? value.GetString() : value.ToString();
    } catch (const mup::ParserError& e) {
      LogRecord(Severity::error) << "Error evaluating '" << expression << "': " << e.GetMsg();
      return "[ERROR]";
    }
  }

  ParserStateKeeper& keeper_;
  Params params_;
};

}  // namespace

FormulaParams toVector(const FormulaCaptures& captures) {
  FormulaParams params(captures.size());
  // Without a successful match every element stays empty, and classify() later turns each of them
  // into 0.
  if (captures.empty() || !captures[0].matched) {
    return params;
  }
  for (size_t i = 0; i < captures.size(); ++i) {
    if (captures[i].matched) {
      params[i] = captures[i].str();
    }
  }
  return params;
}

std::map<std::string, std::string> calculateProperties(const std::map<std::string, std::string>& formulas,
                                                       const FormulaCaptures& captures) {
  auto& keeper = ParserStateKeeper::instance();
  // Held over the whole map, since another thread's evaluation would overwrite the variables that
  // the first placeholder loaded. The mutex is not recursive, so nothing called below may lock it
  // again.
  std::lock_guard lock(keeper.mutex());
  ScopedPropertyEvaluator scope(keeper, &captures);
  std::map<std::string, std::string> result;
  for (const auto& [key, formula] : formulas) {
    result[key] = scope.evaluate(formula);
  }
  return result;
}

std::string PropertyEvaluator::evaluate(std::string text) const {
  auto& keeper = ParserStateKeeper::instance();
  std::lock_guard lock(keeper.mutex());
  ScopedPropertyEvaluator scope(keeper, &params_);
  return scope.evaluate(std::move(text));
}

}  // namespace oxmira
