/*
 * Turns the words of a shape command into a SimShape and computes that shape's value at a sample
 * index. parseShape starts from the default shape, picks the form from the first word and passes
 * each option value to a number parser that refuses malformed text. Since no period below 1 gets
 * through, the modulo in at() cannot divide by zero for a parsed shape.
 */
#include "sim_shapes.h"

#include <cmath>
#include <cstdlib>

namespace oxmira::testpeer {

namespace {

constexpr double kTwoPi = 6.283185307179586;

// strtod needs a terminated string, hence the copy. Comparing end with the copy's end refuses
// trailing text such as 5x.
bool parseNumber(std::string_view text, double& out) {
  const std::string copy(text);
  char* end = nullptr;
  out = std::strtod(copy.c_str(), &end);
  return !copy.empty() && end == copy.c_str() + copy.size() && std::isfinite(out);
}

bool parseCount(std::string_view text, uint64_t& out) {
  double value = 0;
  // Up to 1e15 a double holds whole numbers exactly, so the cast loses nothing: 1e3 gives 1000,
  // while 2.5 is refused.
  if (!parseNumber(text, value) || value < 1 || value > 1e15 || value != std::floor(value)) return false;
  out = static_cast<uint64_t>(value);
  return true;
}

}  // namespace

double SimShape::at(uint64_t k) const {
  const uint64_t phase = k % period;
  switch (form) {
    case Form::Square:
      // Doubling the phase avoids halving an odd period: with period 5, phases 0 to 2 are high, 3
      // and 4 low.
      return 2 * phase < period ? offset + amp : offset - amp;
    case Form::Sine:
      return offset + amp * std::sin(kTwoPi * static_cast<double>(phase) / static_cast<double>(period));
    case Form::Saw:
      return offset + amp * static_cast<double>(phase) / static_cast<double>(period);
    case Form::Pulse:
      return phase < width ? offset + amp : offset;
  }
  return offset;
}

std::optional<SimShape> parseShape(const std::vector<std::string>& words, std::string& error) {
  if (words.empty()) {
    error = "missing form";
    return std::nullopt;
  }
  SimShape shape;
  const std::string& form = words.front();
  if (form == "square") {
    shape.form = SimShape::Form::Square;
  } else if (form == "sine") {
    shape.form = SimShape::Form::Sine;
  } else if (form == "saw") {
    shape.form = SimShape::Form::Saw;
  } else if (form == "pulse") {
    shape.form = SimShape::Form::Pulse;
  } else {
    error = "unknown form " + form;
    return std::nullopt;
  }
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    const auto equals = word.find('=');
    const std::string key = word.substr(0, equals);
    // A word without an equals sign gets an empty value, which both parsers refuse.
    const std::string_view value = equals == std::string::npos ? std::string_view() : std::string_view(word).substr(equals + 1);
    const bool good = key == "period"   ? parseCount(value, shape.period)
                      : key == "width"  ? parseCount(value, shape.width)
                      : key == "amp"    ? parseNumber(value, shape.amp)
                      : key == "offset" ? parseNumber(value, shape.offset)
                                        : false;
    if (!good) {
      error = "bad option " + word;
      return std::nullopt;
    }
  }
  return shape;
}

}  // namespace oxmira::testpeer
