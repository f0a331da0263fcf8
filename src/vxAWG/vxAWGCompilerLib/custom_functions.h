#pragma once
// The built-in function library of a compilation: every call of a name that is no user function comes
// here. Dispatch goes, in order, through the deprecated names, the names refused by the configuration, the
// built-in handlers, the compile-time math functions and the waveform generators; a name none of them
// knows ends in message 218 from the generators.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/fwd.h"
#include "vxAWG/vxAWGUtils/text_exception.h"

namespace oxmira {

// A built-in refused its call; the text is the compiler message.
class CustomFunctionsException : public TextException {
 public:
  explicit CustomFunctionsException(std::string message)
      : TextException(std::move(message), "CustomFunctions Exception") {}
};

// A built-in refused one argument: its index and, once a caller knows it, the variable that supplied it.
class CustomFunctionsValueException : public TextException {
 public:
  CustomFunctionsValueException(std::string message, std::size_t argumentIndex)
      : TextException(std::move(message), "CustomFunctions Exception"), argumentIndex_(argumentIndex) {}

  std::size_t getArgumentIndex() const noexcept { return argumentIndex_; }
  const std::string& getVarName() const noexcept { return varName_; }
  void setVarName(std::string name) { varName_ = std::move(name); }

 private:
  std::size_t argumentIndex_;
  std::string varName_;
};

class CustomFunctions {
 public:
  explicit CustomFunctions(std::shared_ptr<WaveformGenerator> waveformGenerator)
      : waveformGenerator_(std::move(waveformGenerator)) {}

  // A built-in handler, a deprecated built-in name, a math function or a waveform generator.
  bool functionExists(const std::string& name) const;
  // The built-in's values, instructions, play node and waveform. Generator errors come out as
  // CustomFunctionsException or CustomFunctionsValueException; wave-table errors as WavetableException.
  std::shared_ptr<EvalResults> call(const std::string& name, const std::vector<EvalResultValue>& arguments,
                                    const std::shared_ptr<Resources>& scope);

 private:
  std::shared_ptr<WaveformGenerator> waveformGenerator_;
};

}  // namespace oxmira
