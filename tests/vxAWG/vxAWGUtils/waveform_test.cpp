// The waveform records: their JSON form and equality, file records shared between a waveform and its copies,
// the front-end copy under a new name and the back-end record made from a front-end one.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <stdexcept>

#include "vxAWG/vxAWGCompilerLib/wave_table_fixture.h"
#include "vxAWG/vxAWGUtils/waveform.h"

namespace oxmira::testing {
namespace {

std::shared_ptr<Waveform> fileWaveform() {
  auto waveform = std::make_shared<Waveform>(
      "pulse", Waveform::File::Type::csv, "", std::make_shared<Waveform::File>("/data/pulse.csv"), true, 4096,
      "", 7, 3, 32, 128, &fixtureConstants(), Signal({0.5, -0.25}, {1, 0}, MarkerBitsPerChannel{1}));
  return waveform;
}

TEST(Waveform, JsonFormAndEquality) {
  const auto waveform = fileWaveform();
  const boost::json::value json = waveform->toJson();
  EXPECT_EQ(boost::json::serialize(json),
            R"({"name":"pulse","type":"csv","functionArgs":"","fileName":"/data/pulse.csv","load":true,)"
            R"("globalAddress":4096,"genFunc":"","waveIndex":3,"minLengthSamples":32,"allocationSize":128,)"
            R"("signal":{"length":2,"channels":1,"reserveOnly":false,"data":[5E-1,-2.5E-1],"marker":[1,0],)"
            R"("markerBits":[1]},"playConfig":7})");
  const DeviceConstants& other = fixtureConstants(AwgDeviceType::rmden);
  const Waveform read = Waveform::fromJson(json, other);
  EXPECT_EQ(read, *waveform);  // the device constants take no part
  EXPECT_EQ(read.deviceConstants, &other);
  ASSERT_NE(read.file, nullptr);
  EXPECT_NE(read.file, waveform->file);
  // A read-back file record holds its path only: once the original's layout is known they differ.
  waveform->file->layout = 2;
  EXPECT_FALSE(read == *waveform);
  waveform->file->layout = 0;
  waveform->file->hash = {1, 2, 3, 4, 5};
  EXPECT_FALSE(read == *waveform);

  Waveform generated = read;
  generated.file = nullptr;
  generated.type = Waveform::File::Type::gen;
  const Waveform back = Waveform::fromJson(generated.toJson(), other);
  EXPECT_EQ(back.file, nullptr);
  EXPECT_EQ(back, generated);
  EXPECT_FALSE(back == read);

  // Addresses take any exact unsigned number and keep their low 32 bits; wrong kinds and fractions fail.
  boost::json::object object = json.as_object();
  object["globalAddress"] = 4294967296.0 + 5;
  object["allocationSize"] = 7.0;
  EXPECT_EQ(Waveform::fromJson(object, other).globalAddress, 5u);
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, boost::json::value>>{{"globalAddress", -1},
                                                               {"globalAddress", 1.5},
                                                               {"waveIndex", "3"},
                                                               {"load", 1},
                                                               {"type", "CSV"},
                                                               {"signal", boost::json::array{}}}) {
    boost::json::object broken = json.as_object();
    broken[key] = value;
    EXPECT_ANY_THROW(Waveform::fromJson(broken, other)) << key;
  }
  boost::json::object missing = json.as_object();
  missing.erase("playConfig");
  EXPECT_ANY_THROW(Waveform::fromJson(missing, other));
  EXPECT_THROW(Waveform::File::typeToStr(static_cast<Waveform::File::Type>(3)), std::out_of_range);
  EXPECT_THROW(Waveform::File::typeFromStr("gen "), std::out_of_range);
}

TEST(Waveform, CopiesShareTheFileRecord) {
  auto front = std::make_shared<WaveformFront>();
  front->name = "w1";
  front->file = std::make_shared<Waveform::File>("/data/w1.csv");
  front->file->hash = {1, 2, 3, 4, 5};
  front->file->layout = 1;
  front->usageCount = 3;
  front->modified = true;
  front->notUnique = true;
  front->funArgs = {Value(4)};
  front->signal = Signal(SampleValues(2048, 0.0), 2);
  front->deviceConstants = &fixtureConstants();

  const WaveformFront copy(front, "w2");
  EXPECT_EQ(copy.name, "w2");
  EXPECT_EQ(copy.usageCount, 1);
  EXPECT_FALSE(copy.modified);
  EXPECT_TRUE(copy.notUnique);
  EXPECT_EQ(copy.file, front->file);
  EXPECT_EQ(copy.toString(), "Name: w2 (GEN) 1024 samples & 2 channels");
  WaveformFront undefined = copy;
  undefined.type = static_cast<Waveform::File::Type>(3);
  EXPECT_EQ(undefined.toString(), "Name: w2 (UNDEF) 1024 samples & 2 channels");

  // The back end reads the file afresh: the shared record's hash and layout are reset for both.
  front->type = Waveform::File::Type::csv;
  const WaveformIR back(front);
  EXPECT_EQ(back.name, "w1");
  EXPECT_EQ(back.file, front->file);
  EXPECT_TRUE(front->file->hash.empty());
  EXPECT_EQ(front->file->layout, 0);
  EXPECT_EQ(back.alignment, fixtureConstants().waveformAlignment);
  EXPECT_FALSE(back.fixedAllocation || back.fifoFlag || back.loadAtStart);
  EXPECT_EQ(back.signal, front->signal);
}

}  // namespace
}  // namespace oxmira::testing
