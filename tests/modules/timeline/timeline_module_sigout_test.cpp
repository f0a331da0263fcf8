// The signal-output modulation of the timeline module: which values are taken, which refused, and what an
// experiment start writes to the instrument.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/types/device_type.h"
#include "errors/exception.h"
#include "modules/timeline/timeline_module_sigout.h"
#include "support/exception_message.h"
#include "timeline_fakes.h"

namespace oxmira::timeline_module_sigout_test {
namespace {

using testing::messageOf;
using testing::ScriptedDevice;

class SigoutTest : public ::testing::Test {
 protected:
  // What the module's set does on its thread: the value stored, then the change callback.
  std::string set(size_t output, int64_t value) {
    auto& param = params.at("/sigouts/" + std::to_string(output) + "/modulation/type");
    return messageOf<VXAPIException>([&] { param->set(value); });
  }
  int64_t get(size_t output) {
    return std::dynamic_pointer_cast<ModuleParamInt>(
               params.at("/sigouts/" + std::to_string(output) + "/modulation/type"))
        ->getInt();
  }

  ModuleParamMap params;
  std::mutex valueMutex;
  ModuleParamFactory factory{params, valueMutex};
  ScriptedDevice device;
  TimelineModuleSigout sigout{factory, device};
};

TEST_F(SigoutTest, WithTheAwgOptionTheOutputsSettingGoesToItsOwnCoreOnly) {
  sigout.onChangeDevice(DeviceType("KVTEN", "AWG"));
  EXPECT_EQ(set(1, 2), "<no exception>");
  EXPECT_TRUE(device.writes.empty()) << "written before the experiment started";
  sigout.applyToDevice(1);
  EXPECT_EQ(device.writes, std::vector<std::string>{"/raw/awgs/1/modulation=2"});
}

TEST_F(SigoutTest, ValuesAreClampedRefusedOrTakenAsTheOptionAllows) {
  struct Case {
    const char* options;
    int64_t value;
    std::string error;
    int64_t reads;
  };
  const Case cases[] = {
      {"AWG", 1, "Invalid value 1 for node /sigouts/1/modulation/type.", 0},
      {"AWG", 7, "<no exception>", 2},
      {"AWG", 0, "<no exception>", 0},
      // without the option the value stays, the set is refused
      {"", 2, "Signal output nodes require the AWG option.", 2},
  };
  for (const Case& c : cases) {
    sigout.onChangeDevice(DeviceType("KVTEN", c.options));
    EXPECT_EQ(set(1, c.value), c.error) << c.options << " " << c.value;
    EXPECT_EQ(get(1), c.reads) << c.options << " " << c.value;
  }
}

TEST_F(SigoutTest, AStartWritesNothingWithoutTheOptionAndRefusesCoresWithoutAnOutput) {
  sigout.onChangeDevice(DeviceType("KVTEN", ""));
  sigout.applyToDevice(5);
  EXPECT_TRUE(device.writes.empty());
  sigout.onChangeDevice(DeviceType("KVTEN", "AWG"));
  EXPECT_EQ(messageOf<VXAPIException>([&] { sigout.applyToDevice(2); }),
            "Unexpected AWG core: 2, expected at most 1.");
  sigout.applyToDevice(0);
  EXPECT_EQ(device.writes, std::vector<std::string>{"/raw/awgs/0/modulation=0"});
}

}  // namespace
}  // namespace oxmira::timeline_module_sigout_test
