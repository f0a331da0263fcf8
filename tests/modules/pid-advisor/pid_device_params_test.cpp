// The PID advisor's family table: which type texts select which family, the values and selector
// tables of each family, and the refusal of a type of no family.

#include "modules/pid-advisor/pid_device_params.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "errors/exception.h"
#include "support/exception_message.h"

namespace oxmira::detail {
namespace {

using In = PidInputSignalType_enum;
using Out = PidOutputSignalType_enum;

// Holds the expected column of one device family together with the type texts that must select it;
// the tests compare such columns with what setDeviceType leaves in a DeviceParams. The record is
// used three ways: filled from a known type, untouched after construction, and after a type that
// is refused. Selecting a type replaces the numbers and both selector tables, while a refusal
// empties the tables and keeps the numbers.
struct FamilyCase {
  std::vector<const char*> types;
  double maxPidRate;
  double outputDelay;
  double demodDelay;
  double auxOutBandwidth;
  bool phaseInverted;
  std::map<int64_t, In> inputs;
  std::map<int64_t, Out> outputs;
};

TEST(PidDeviceParams, EveryTypeTextSelectsItsFamily) {
  // The keys are the device's selector numbers, and what they mean depends on the family. A number
  // without an entry, such as output 4 here, is absent from the map, and the comparison fails if
  // it appears.
  const std::map<int64_t, In> rmdInputs = {{0, In::Demod}, {1, In::Demod},  {2, In::Demod},       {3, In::Demod},
                                           {4, In::AuxIn}, {5, In::AuxOut}, {6, In::AuCartesian}, {7, In::AuPolar}};
  const std::map<int64_t, Out> rmdOutputs = {{0, Out::SigOutAmplitude}, {1, Out::SigOutAmplitude},
                                             {2, Out::OscFrequency},    {3, Out::DemodPhase},
                                             {5, Out::AuxOutOffset},    {7, Out::SigOutOffset}};
  std::map<int64_t, Out> dxrOutputs = rmdOutputs;
  // This family has the RMD outputs and one more selector, 11.
  dxrOutputs[11] = Out::SigOutAmplitude;
  // Differs from the RMD inputs at selector 5, which is a PID output here, and by the additional
  // selector 9.
  const std::map<int64_t, In> kvtInputs = {{0, In::Demod},  {1, In::Demod},       {2, In::Demod},
                                           {3, In::Demod},  {4, In::AuxIn},       {5, In::PidOut},
                                           {6, In::AuCartesian}, {7, In::AuPolar}, {9, In::PidOut}};
  const std::map<int64_t, Out> pzOutputs = {{0, Out::SigOutAmplitude}, {2, Out::OscFrequency}, {3, Out::DemodPhase},
                                            {5, Out::AuxOutOffset},    {7, Out::SigOutOffset}};
  const std::map<int64_t, In> nx4Inputs = {{0, In::Demod},        {1, In::Demod},
                                           {2, In::Demod},        {3, In::Demod},
                                           {4, In::AuxIn},        {5, In::AuxOut},
                                           {6, In::ModulationIndex}, {7, In::DualFrequencyTracking},
                                           {8, In::DemodXDiff},   {9, In::DemodZDiff},
                                           {10, In::OscFrequency}};
  const std::map<int64_t, Out> nx4Outputs = {{0, Out::SigOutAmplitude}, {1, Out::SigOutAmplitude},
                                             {2, Out::OscFrequency},    {3, Out::AuxOutOffset},
                                             {4, Out::Dio}};
  // The values follow the field order of FamilyCase. NX4MAK also begins with NX4 but has to reach
  // its own row, with one input and one output. The NX4 texts count in any case, and the text
  // "default" selects the NX4 row.
  const std::vector<FamilyCase> cases = {
      {{"RMDEN", "RMDOR", "RMD"}, 1.40625e7, 2e-07, 1.2e-06, 7e6, true, rmdInputs, rmdOutputs},
      {{"KVTEN", "BLQEN"}, 5e7, 8e-08, 2e-07, 1.5e7, true, kvtInputs, rmdOutputs},
      {{"DXREN"}, 5e7, 8e-08, 2e-07, 1.5e7, true, kvtInputs, dxrOutputs},
      {{"PZEN", "PZOR"}, 15000000.0 / 7.0, 5e-07, 8.5e-07, 120000, true, rmdInputs, pzOutputs},
      {{"NX4MAK", "nx4mak"}, 35000000.0 / 19.0, 2e-06, 1.533e-06, 200000, false, {{3, In::Demod}},
       {{0, Out::OscFrequency}}},
      {{"NX4", "nx4en", "Nx4", "default"}, 426000, 2e-06, 4.8e-06, 200000, true, nx4Inputs, nx4Outputs},
  };
  for (const auto& c : cases) {
    for (const char* type : c.types) {
      DeviceParams params;
      params.setDeviceType("NX4MAK");  // a previous family leaves nothing behind
      params.setDeviceType(type);
      EXPECT_EQ(params.deviceType, type);
      // Exact comparison works because the quotients, such as 15000000.0 / 7.0, are written as
      // divisions and not as rounded decimals.
      EXPECT_EQ(params.maxPidRate, c.maxPidRate) << type;
      EXPECT_EQ(params.outputDelay, c.outputDelay) << type;
      EXPECT_EQ(params.demodDelay, c.demodDelay) << type;
      EXPECT_EQ(params.auxOutBandwidth, c.auxOutBandwidth) << type;
      EXPECT_EQ(params.phaseInverted, c.phaseInverted) << type;
      EXPECT_EQ(params.inputSignalTypes, c.inputs) << type;
      EXPECT_EQ(params.outputSignalTypes, c.outputs) << type;
    }
  }
}

TEST(PidDeviceParams, TheDefaultRecordIsTheRmdColumnWithItsOwnOutputDelays) {
  const DeviceParams params;
  // Selecting RMDEN gives 2e-07 instead, so a record that never had a type set is not the same as
  // one set to that type.
  EXPECT_EQ(params.outputDelay, 4.6e-07);
  EXPECT_EQ(params.oscDelay, 1e-07);
  EXPECT_EQ(params.maxPidRate, 1.40625e7);
  EXPECT_EQ(params.systemBandwidth, 6e8);
  // The selector tables are filled by setDeviceType, so a fresh record maps no selector at all.
  EXPECT_TRUE(params.inputSignalTypes.empty());
}

TEST(PidDeviceParams, ATypeOfNoFamilyIsRefusedAndLeavesEmptyTables) {
  // Lower case is refused for the RMD although nx4en is accepted for the NX4, and a known name
  // must stand at the start of the text, so xNX4 does not count.
  for (const char* type : {"rmden", "", "HF2", "xNX4"}) {
    DeviceParams params;
    // Fills the record first, so that the checks can tell emptied tables from tables that were
    // never filled.
    params.setDeviceType("PZEN");
    EXPECT_EQ(testing::messageOf<VXAPIException>([&] { params.setDeviceType(type); }), "Unknown device type.");
    // The refused text is stored before the exception leaves, so deviceType alone does not show
    // that the record is usable.
    EXPECT_EQ(params.deviceType, type);
    EXPECT_TRUE(params.inputSignalTypes.empty());
    EXPECT_TRUE(params.outputSignalTypes.empty());
    EXPECT_EQ(params.maxPidRate, 15000000.0 / 7.0) << "the numbers of the previous family stay";
  }
}

}  // namespace
}  // namespace oxmira::detail
