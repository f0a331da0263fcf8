// The one real wait for the default call time-out of a blocking connection.

#include <gtest/gtest.h>

#include <chrono>

#include "errors/exception.h"
#include "io/protocol/session/client-async/blocking_connection_adapter.h"
#include "io/protocol/session/client-async/fake_async_connection.h"
#include "io/protocol/session/client/session_config.h"
#include "utils/kj/kj_io_context_thread.h"

namespace oxmira {
namespace {

// Uses the real default instead of a short time-out, so it runs for about 20 s.
TEST(BlockingConnectionAdapterSlow, AGetThatNeverAnswersEndsAfterTheDefaultTimeOut) {
  auto thread = kj_asio::spawnKjThread("slow_timeout");
  auto* fake = new testing::FakeAsyncConnection;
  fake->on_getDoubleData = [](const NodePath&) {
    // Never settles, which leaves the adapter's time-out as the only way out of the call.
    return kj_asio::Hopefully<double>(kj::Promise<ExceptionOr<double>>(kj::NEVER_DONE));
  };
  BlockingConnectionAdapter adapter(kj_asio::makeExecutor(kj_asio::RunInSeparateThread{thread}),
                                    std::unique_ptr<AsyncClientConnection>(fake), SessionConfig::defaultCallTimeout);
  const auto start = std::chrono::steady_clock::now();
  try {
    adapter.getDoubleData(NodePath("/dev1234/demods/0/rate"));
    FAIL();
  } catch (const VXTimeoutException& e) {
    // The same time-out appears twice, as 20s from the general part and as 20 s from the part that
    // names the request and its path.
    EXPECT_STREQ(e.what(), "Execution of getDoubleData took longer than 20s. No answer to getDouble of "
                           "/dev1234/demods/0/rate from the data server within 20 s.");
  }
  // Allows 100 ms less than 20 s, because kj's timer counts from the time its loop last read,
  // which may lie slightly before the call.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(19900));
}

}  // namespace
}  // namespace oxmira
