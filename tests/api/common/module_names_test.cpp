/*
 * Checks the mapping between module types and the names they carry in each API style. A type and a
 * style give a name, and that name with the same style must lead back to the type; a name from
 * another style is refused. Failures in either direction share one message, which holds the name
 * or the number asked for. The last test calls the lookup from several threads at once.
 */
#include "api/common/module_names.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

#include "errors/exception.h"

namespace oxmira {
namespace {

TEST(ModuleNames, NamesPerStyle) {
  struct Case {
    uint32_t type;
    ApiType api;
    const char* name;
  };
  // One type can have a name per style: 2 is "record" in Python and MATLAB, "trigger" in the user
  // interface and "swTrigger" in .NET.
  const Case cases[] = {
      {2, ApiType::Python, "record"},          {2, ApiType::UserInterface, "trigger"},
      {2, ApiType::DotNet, "swTrigger"},       {2, ApiType::MATLAB, "record"},
      {12, ApiType::PythonToolkit, "daq"},     {15, ApiType::PythonToolkit, "dataStreamingModule"},
      {0, ApiType::DotNet, "sweeper"},         {1, ApiType::DotNet, "spectrum"},
      {7, ApiType::C, "saveEngine"},           {14, ApiType::PythonToolkit, "timeline"},
      {0, ApiType::LabVIEW, "sweep"},          {10, ApiType::PythonToolkit, "mds"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getModuleApiName(static_cast<CoreModuleType>(c.type), c.api), c.name) << c.type;
    EXPECT_EQ(getModuleType(c.name, c.api), static_cast<CoreModuleType>(c.type)) << c.name;
  }
}

TEST(ModuleNames, OverriddenAndUnknownNamesRaiseTheUnknownModuleError) {
  struct Case {
    const char* name;
    ApiType api;
  };
  // "trigger" is a user interface name and so unknown to Python, and type 12 is "daq" in the
  // Python toolkit. An empty name is refused like the others.
  const Case cases[] = {{"dataAcquisitionModule", ApiType::PythonToolkit},
                        {"zoomFFT", ApiType::DotNet},
                        {"trigger", ApiType::Python},
                        {"Sweep", ApiType::C},
                        {"", ApiType::C}};
  for (const auto& c : cases) {
    try {
      getModuleType(c.name, c.api);
      ADD_FAILURE() << c.name;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Unknown module type requested (") + c.name + ").");
      EXPECT_EQ(e.code().value(), 0x8000);
    }
  }
  try {
    getModuleApiName(static_cast<CoreModuleType>(16), ApiType::C);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unknown module type requested (16).");
  }
}

TEST(ModuleNames, TypesFormatAsTheirNumbers) {
  std::ostringstream text;
  text << CoreModuleType::DataAcquisitionModule;
  EXPECT_EQ(text.str(), "12");
  EXPECT_EQ(toString(CoreModuleType::SaveEngine), "7");
  EXPECT_EQ(fmt::format("{}", CoreModuleType::TimelineModule), "14");
}

TEST(ModuleNames, ConcurrentFirstUseOfAStyleAgrees) {
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start, and each thread writes only its own
  // slot, so no lock is needed; the joins come before the slots are read.
  std::vector<std::string> names(8);
  for (size_t i = 0; i < names.size(); ++i) {
    threads.emplace_back([&names, i] { names[i] = getModuleApiName(CoreModuleType::Sweep, ApiType::DotNet); });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  for (const auto& name : names) {
    EXPECT_EQ(name, "sweeper");
  }
}

}  // namespace
}  // namespace oxmira
