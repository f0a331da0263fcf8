#pragma once
// The math functions a sequencer program may call on constants ("sin", "log2", "max", ...), evaluated
// while the program compiles.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "vxAWG/vxAWGUtils/text_exception.h"

namespace oxmira {

class MathCompilerException : public TextException {
 public:
  explicit MathCompilerException(std::string message)
      : TextException(std::move(message), "MathCompiler Exception") {}
};

class MathCompiler {
 public:
  MathCompiler();

  // A function of one argument given one (or any count with `anyCount`), or a function of a list given
  // at least one (or none with `anyCount`).
  bool functionExists(const std::string& name, std::size_t argumentCount, bool anyCount) const;
  // Throws MathCompilerException for an unknown name, a wrong count or an argument out of the domain.
  double call(const std::string& name, const std::vector<double>& arguments) const;

 private:
  std::map<std::string, std::function<double(double)>> single_;
  std::map<std::string, std::function<double(const std::vector<double>&)>> list_;
};

}  // namespace oxmira
