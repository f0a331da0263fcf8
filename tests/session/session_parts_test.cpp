// The small parts of the client session: request tracking, timestamps, the waveform preprocessor, device
// properties and the device type read through a session.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <filesystem>
#include <fstream>
#include <thread>

#include "errors/exception.h"
#include "logging/log_capture.h"
#include "session/async_requests_container.h"
#include "session/client_session.h"
#include "session/core_device.h"
#include "session/fake_client_connection.h"
#include "nodes/common/node_props.h"
#include "session/kvt_waveform_preprocessor.h"
#include "session/session_properties.h"
#include "session/timestamp_manager.h"
#include "utils/path/node_path.h"

namespace oxmira {
namespace {

using testing::FakeClientConnection;
using testing::FakeConnectionFactory;

const SessionConfig partsConfig(ReportStreamingError::report, OnKestroVersionMismatch::accept,
                                  KvtVectorParsing::off);

// A session over a fake connection that the test fills.
struct FakeSession {
  FakeSession() : factory(std::make_shared<FakeConnectionFactory>()) {
    session = std::make_unique<ClientSession>("localhost", 8004, factory, partsConfig, VX_API_LEVEL6);
    fake = factory->last;
  }
  std::shared_ptr<FakeConnectionFactory> factory;
  std::unique_ptr<ClientSession> session;
  FakeClientConnection* fake;
};

TEST(AsyncRequestsContainer, TracksRepliesByTagAndExpiresSilentlyOnlyForStreamingGets) {
  auto tracker = TimeTracker::makeShared();
  AsyncRequestsContainer requests;
  const AsyncRequest& none = requests.getByTag(9);
  EXPECT_EQ(none.tag, 0u);
  EXPECT_EQ(static_cast<uint16_t>(none.command), 0u);
  EXPECT_TRUE(none.path.empty());
  EXPECT_TRUE(requests.empty());

  // A duplicate tag: the reply erases the first request, the second stays in the list.
  requests.addRequest(tracker, kAsyncSubscribe, "/dev1/a", 5);
  requests.addRequest(tracker, kAsyncSubscribe, "/dev1/b", 5);
  EXPECT_EQ(requests.getByTag(5).path, "/dev1/a");
  requests.eraseByTag(5);
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests.getByTag(5).tag, 0u);
  requests.eraseExpired(tracker);
  EXPECT_EQ(requests.size(), 1u) << "a request within its time-out stays";

  // Short time-outs stand in for the 60 s of the sessions.
  AsyncRequestsContainer quick(std::chrono::milliseconds(1));
  quick.addRequest(tracker, kAsyncGetAsEvent, "/dev1234/demods/0/sample", 1);
  quick.addRequest(tracker, kAsyncGetAsEvent, "/dev1234/demods/0/rate", 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  logging::testing::LogCapture log;
  quick.eraseExpired(tracker);
  EXPECT_TRUE(quick.empty());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << log.text();
  EXPECT_NE(lines[0].find("ASYNC: no reply for tag=2 within timeout=1ms, cmd=6, path=/dev1234/demods/0/rate - stop "
                          "tracking"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(AsyncRequestsContainer::defaultRequestTimeout, std::chrono::milliseconds(60000));
  EXPECT_EQ(toString(toHigherRep(AsyncRequestsContainer::defaultRequestTimeout)), "60s");
}

TEST(AsyncRequestsContainer, SettlingAReplyErasesItsRequestEvenWhenItFailedOrMismatched) {
  auto tracker = TimeTracker::makeShared();
  AsyncRequestsContainer requests;
  requests.addRequest(tracker, kAsyncSubscribe, "/dev1/a", 3);
  logging::testing::LogCapture log;
  VXAsyncReply reply{};
  reply.tag = 3;
  reply.command = 6;
  reply.resultCode = 0x8003;
  const auto settled = settleAsyncReply(requests, reply, "/DEV1/A", "ASYNC: ");
  EXPECT_TRUE(settled.tracked);
  EXPECT_TRUE(settled.failed);
  EXPECT_EQ(settled.path, "/dev1/a");
  EXPECT_TRUE(requests.empty());
  EXPECT_NE(log.text().find("ASYNC: cmd=6 in reply with tag=3 does not match cmd=4"), std::string::npos);
  EXPECT_NE(log.text().find("ASYNC: got error=32771 reply for request with tag=3"), std::string::npos);

  reply.tag = 4;
  EXPECT_FALSE(settleAsyncReply(requests, reply, "/DEV1/A", "Get: ").tracked);
  EXPECT_NE(log.text().find("Get: no request tracking with tag=4, cmd=6 on path '/DEV1/A'."), std::string::npos);
}

TEST(TimestampManager, KeepsOneCurrentTimestampPerDevice) {
  TimestampManager manager;
  EXPECT_EQ(manager.currentTimestampForDevice(""), 1u);
  EXPECT_EQ(manager.currentTimestampForPath(NodePath("/dev1234/demods/0/rate")), 1u);
  ASSERT_EQ(manager.entries().size(), 1u);
  EXPECT_EQ(manager.entries()[0].first, "dev1234");
  manager.storeCurrentTimestamp(NodePath("/dev1234/demods/0/sample"), 5000);
  EXPECT_EQ(manager.currentTimestampForDevice("dev1234"), 5000u);
  manager.storeCurrentTimestamp(NodePath("/dev1234/demods/0/sample"), 4000);
  EXPECT_EQ(manager.currentTimestampForDevice("dev1234"), 4000u);
  EXPECT_EQ(manager.currentTimestampForDevice(""), 4000u) << "an empty name gives the first entry";
  manager.storeCurrentTimestamp(NodePath("/vx/about/version"), 9);
  EXPECT_EQ(manager.entries().size(), 1u);
  EXPECT_EQ(manager.currentTimestampForPath(NodePath("/vxx/a")), 1u);
  const uint64_t before = fakeCurrentServerTimestamp();
  EXPECT_GE(manager.currentTimestampForPath(NodePath("/VX/clockbase")), before);
  manager.clear();
  EXPECT_EQ(manager.currentTimestampForDevice("dev1234"), 1u);
}

TEST(KvtWaveformPreprocessor, ChecksTheUnitCircleBeforeConvertingToFixedPoint) {
  const ValuePreprocessor& preprocessor = KvtWaveformPreprocessor::get();
  EXPECT_EQ(preprocessor.name(), "KvtWaveformPreprocessor");
  const double doubles[1] = {0.5};
  EXPECT_THROW(preprocessor.apply(doubles, VX_VECTOR_ELEMENT_TYPE_DOUBLE, 1), VXTypeMismatchException);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::complex<double> sample;
    bool accepted;
  };
  const Case cases[] = {{{0.6, 0.8}, true},  {{1.000003, 0}, true}, {{1.0001, 0}, false},
                        {{0, inf}, false},    {{nan, 0}, false},     {{0, nan}, false}};
  for (const auto& c : cases) {
    const std::complex<double> values[2] = {{0, 0}, c.sample};
    if (c.accepted) {
      EXPECT_NO_THROW(preprocessor.apply(values, VX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, 2)) << c.sample;
    } else {
      EXPECT_THROW(preprocessor.apply(values, VX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, 2), VXOutOfRangeException)
          << c.sample;
    }
  }

  const std::complex<double> samples[2] = {{1, 0}, {-0.5, 0.5}};
  const auto converted = preprocessor.apply(samples, VX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, 2);
  ASSERT_EQ(converted.elementType(), VX_VECTOR_ELEMENT_TYPE_UINT32);
  ASSERT_EQ(converted.elementCount(), 4u);
  int32_t words[4];
  std::memcpy(words, converted.data(), sizeof(words));
  EXPECT_EQ(words[0], 131071);
  EXPECT_EQ(words[1], 0);
  EXPECT_EQ(words[2], -65536);
  EXPECT_EQ(words[3], 65536);
}

TEST(NodeProps, ARuleFileInTheWorkingDirectoryChangesNothing) {
  // A rule document without the waveform rules, where an older version of the system would have read it.
  const std::string folder = ::testing::TempDir() + "session_node_props";
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/node_props.xml") << "<nodeProps></nodeProps>\n";
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(folder);
  const bool hasPreprocessor =
      theNodeProps().hasPropIgnoreDevice("/dev2/qachannels/0/generator/waveforms/3/wave", "preprocessor");
  std::filesystem::current_path(previous);
  EXPECT_TRUE(hasPreprocessor);
  EXPECT_EQ(theNodeProps().getPreprocessor("/dev2/qachannels/0/generator/waveforms/3/wave", "KVT"),
            &KvtWaveformPreprocessor::get());
}

TEST(SessionProperties, ReadsDevicePropertiesWithFallbacksForMissingOnes) {
  FakeSession s;
  s.fake->doubles["/dev1234/system/properties/maxdemodrate"] = 1e6;
  s.fake->doubles["/dev1234/system/properties/timebase"] = 1.0 / 6e7;
  detail::SessionImpl<ClientSession> properties("dev1234", *s.session);
  logging::testing::LogCapture log;
  EXPECT_EQ(properties.userToDeviceFreqScaling(), 0.0);
  EXPECT_EQ(properties.deviceToUserFreqScaling(), 1.0);
  EXPECT_EQ(properties.centerFreqStep(), 0.0);
  EXPECT_TRUE(std::isnan(properties.sampleDuration()));
  const std::string text = log.text();
  EXPECT_NE(text.find("Device property /dev1234/system/properties/freqscaling not available. Please upgrade the "
                      "Kestro DataServer."),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Device property /dev1234/system/properties/sampleduration not available. Please upgrade the "
                      "device firmware."),
            std::string::npos)
      << text;
  EXPECT_EQ(properties.maxDemodRate(), 1e6);
  EXPECT_EQ(properties.maxDemodRate(), 1e6);
  EXPECT_EQ(s.fake->callCount("getDouble /dev1234/system/properties/maxdemodrate"), 1u) << "cached";
  s.fake->doubles["/dev1234/system/properties/freqscaling"] = 2.0;
  EXPECT_EQ(properties.deviceToUserFreqScaling(), 0.5);
  EXPECT_THROW(detail::SessionImpl<ClientSession>("dev99", *s.session).maxDemodRate(), ApiNotFoundException);
}

TEST(DeviceType, ReadsTypeAndOptionsAndWarnsAboutWhatIsUnknown) {
  FakeSession s;
  EXPECT_EQ(getDeviceType(*s.session, "").code(), DeviceTypeCode::None);
  EXPECT_TRUE(s.fake->calls.empty()) << "an empty id reads nothing";

  s.fake->texts["/dev1234/features/devtype"] = "NOSUCHMODEL";
  s.fake->texts["/dev1234/features/options"] = "";
  logging::testing::LogCapture log;
  EXPECT_EQ(getDeviceType(*s.session, "dev1234").code(), DeviceTypeCode::Unknown);
  EXPECT_NE(log.text().find("The type of device dev1234 ('NOSUCHMODEL') is unknown to Kestro. Consider upgrading to "
                            "a newer Kestro version."),
            std::string::npos)
      << log.text();

  // Options the family does not know are left out and named in a warning.
  s.fake->texts["/dev1234/features/devtype"] = "RMD";
  s.fake->texts["/dev1234/features/options"] = "PID\nXYZ";
  const DeviceType withOptions = getDeviceType(*s.session, "dev1234");
  EXPECT_EQ(withOptions.options().size(), 1u);
  EXPECT_NE(log.text().find("Unrecognized option(s) for device dev1234: XYZ. Consider upgrading to a newer Kestro "
                            "version."),
            std::string::npos)
      << log.text();

  // A lazy type reads once, and again after a failed read.
  s.fake->texts.erase("/dev1234/features/devtype");
  LazyDeviceType lazy(*s.session, "dev1234");
  EXPECT_THROW(lazy.get(), ApiNotFoundException);
  s.fake->texts["/dev1234/features/devtype"] = "KVTEN";
  const size_t before = s.fake->calls.size();
  EXPECT_TRUE(isKvten(lazy.get()));
  lazy.get();
  EXPECT_EQ(s.fake->calls.size(), before + 2) << "two reads on the first successful get, none after";
  EXPECT_EQ(s.session->getDeviceFamilyFromPath("/DEV1234/qachannels/0/generator/waveforms/0/wave"), "KVT");
  EXPECT_EQ(s.session->getDeviceFamilyFromPath("/vx/about/version"), "");
  EXPECT_THROW(s.session->getDeviceFamilyFromPath("/*/demods/0/rate"), Exception);
}

}  // namespace
}  // namespace oxmira
