// The words a lost connection's error gains when a recording saved what it received: the error keeps its class,
// so that a caller still takes it for the loss it is, and any other error stays as it was.

#include "modules/daq/recording_losses.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "errors/client_exceptions.h"
#include "errors/exception.h"
#include "session/client_session.h"

namespace oxmira {
namespace {

struct LossCase {
  const char* name;
  std::function<std::exception_ptr()> make;
  bool loss;
};

class LossWithWordsTest : public ::testing::TestWithParam<LossCase> {};

TEST_P(LossWithWordsTest, KeepsTheClassAndEndsTheMessageBeforeTheWords) {
  const std::exception_ptr told = detail::lossWithWords(GetParam().make(), "Saved up to 5.");
  try {
    std::rethrow_exception(told);
  } catch (const Exception& e) {
    EXPECT_EQ(isConnectionLoss(e), GetParam().loss);
    const std::string text = e.what();
    if (GetParam().loss) {
      EXPECT_NE(text.find("End of file. Saved up to 5."), std::string::npos) << text;
    } else {
      EXPECT_EQ(text.find("Saved up to"), std::string::npos) << text;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Errors, LossWithWordsTest,
    ::testing::Values(
        LossCase{"Reset", [] { return std::make_exception_ptr(VXIOConnectionResetException("End of file")); }, true},
        LossCase{"Disconnected",
                 [] { return std::make_exception_ptr(VXAPIDisconnectedException("End of file.")); }, true},
        LossCase{"Connection", [] { return std::make_exception_ptr(ApiConnectionException("End of file ")); }, true},
        LossCase{"Other", [] { return std::make_exception_ptr(VXAPIException("End of file")); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace oxmira
