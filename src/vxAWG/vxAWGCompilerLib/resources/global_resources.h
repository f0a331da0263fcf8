#pragma once
// The two outermost scopes of a compilation. The static scope holds the predefined constants of the target
// device kind and warns when a deprecated one is read; the program-level scope ("global") looks up what it
// does not declare in the static scope, and creating it restarts the calling thread's register and label
// numbering and its random engine, so that every compilation numbers alike.

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "vxAWG/vxAWGCompilerLib/resources/resources.h"

namespace oxmira {

class StaticResources : public Resources {
 public:
  using WarningCallback = std::function<void(const std::string& message)>;

  explicit StaticResources(WarningCallback warningCallback);

  // Notes reads of DEVICE_SAMPLE_RATE and warns (message 52) when a deprecated constant is read.
  Variable* getVariable(const std::string& name) override;

  // Declares the predefined constants of the configured device kind, "true" and "false" last.
  void init(const AWGCompilerConfig& config, const DeviceConstants& deviceConstants);

  bool deviceSampleRateUsed = false;

 private:
  WarningCallback warningCallback_;
};

class GlobalResources : public Resources {
 public:
  explicit GlobalResources(std::shared_ptr<Resources> staticScope);

  // The calling thread's compilation counters.
  static thread_local int32_t regNumber;
  static thread_local int32_t labelIndex;
  static thread_local std::mt19937_64 random;
};

// Names of predefined constants that several stages compare against.
extern const std::string constAwgIntegrationTrigger;
extern const std::string vortaDataZelmRegister;
extern const std::string vortaDataZelmDecoder;

}  // namespace oxmira
