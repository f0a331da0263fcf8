#include "vxAWG/vxAWGCompilerLib/custom_functions.h"

#include "vxAWG/vxAWGCompilerLib/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/eval_results.h"
#include "vxAWG/vxAWGCompilerLib/waveform_generator.h"

namespace oxmira {

bool CustomFunctions::functionExists(const std::string& name) const {
  return waveformGenerator_ && waveformGenerator_->functionExists(name);
}

std::shared_ptr<EvalResults> CustomFunctions::call(const std::string& name,
                                                   const std::vector<EvalResultValue>& arguments,
                                                   const std::shared_ptr<Resources>& /*scope*/) {
  std::vector<Value> values;
  values.reserve(arguments.size());
  for (const EvalResultValue& argument : arguments) values.push_back(argument.value);
  try {
    if (!waveformGenerator_) throw WaveformGeneratorValueException(errMsg.format(ErrorMessageT(218), name), 0);
    return waveformGenerator_->eval(name, values);
  } catch (const WaveformGeneratorValueException& failure) {
    throw CustomFunctionsValueException(failure.what(), failure.argumentIndex);
  } catch (const WaveformGeneratorException& failure) {
    throw CustomFunctionsException(failure.what());
  }
}

}  // namespace oxmira
