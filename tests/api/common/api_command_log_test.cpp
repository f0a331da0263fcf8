/*
 * Tests the command history and the file log on top of it, from single appended records to pushes
 * from several threads. A pushed record is checked against the flag words; one that is taken goes
 * to the history and, while a file is enabled, to that file in the current style. The header and
 * the connection line wait for the first written record, so a style set before it applies to them
 * too. RecordingSink makes the history size and the emitted events visible, both by way of
 * withLogger.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/common/api_command_history.h"
#include "api/common/api_command_log_file_stream_impl.h"
#include "api/common/api_command_logger.h"
#include "errors/exception.h"
#include "logging/log_capture.h"
#include "support/temp_dir.h"

namespace oxmira {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// A final newline adds no empty entry, so the sizes compared below are counts of written lines. A
// file that cannot be opened gives an empty vector.
std::vector<std::string> fileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}


// A sink with the events it emitted.
struct RecordingSink : detail::ApiCommandLogFileStreamImpl {
  // The connected callback keeps this, so a sink has to stay where it was constructed.
  RecordingSink() {
    withLogger([this](ApiCommandLogger& logger) {
      logger.connectLogEvent([this](const ApiLogEvent& event) { events.push_back(event.trigger()); });
    });
  }
  size_t historySize() {
    size_t size = 0;
    withLogger([&](ApiCommandLogger& logger) { size = logger.history().size(); });
    return size;
  }
  std::vector<ApiLogEvent::Trigger> events;
};

TEST(ApiCommandHistory, KeepsTheNewestAndWarnsOnceAtTheFirstDiscard) {
  logging::testing::LogCapture capture;
  ApiCommandHistory history(10000);
  // With room for 10000 records, the last of these 10001 appends pushes out value 1, which leaves
  // 2 at the front and 10001 at the back.
  for (int64_t i = 1; i <= 10001; ++i) history.append(SetIntInfo("/a", i));
  EXPECT_EQ(history.size(), 10000u);
  EXPECT_EQ(history.records().front().get<SetIntInfo>()->value, 2);
  EXPECT_EQ(history.records().back().get<SetIntInfo>()->value, 10001);
  // This append discards a record as well, yet the captured log must still hold just the one
  // warning.
  history.append(SetIntInfo("/a", 10002));
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("API command history reached maximum of '10000' records, discarding oldest from now on."),
            std::string::npos);

  logging::testing::LogCapture zeroCapture;
  // A history of size 0 keeps nothing, and its very first append already counts as a discard and
  // warns.
  ApiCommandHistory none(0);
  none.append(UpdateInfo());
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(zeroCapture.lines().size(), 1u);
}

TEST(ApiCommandHistory, RendersWithTheGivenOrTheDefaultFormatter) {
  ApiCommandHistory history(10);
  // The inner try checks the message and the base class, then rethrows so that EXPECT_THROW can
  // check the type. No formatter has been set yet, so a null argument leaves nothing to render
  // with.
  EXPECT_THROW(
      {
        try {
          history.format(nullptr);
        } catch (const ApiCommandHistoryError& e) {
          EXPECT_STREQ(e.what(), "API command formatter unavailable.");
          EXPECT_NE(dynamic_cast<const VXAPIException*>(&e), nullptr);
          throw;
        }
      },
      ApiCommandHistoryError);
  auto python = makeApiCommandFormatter(LOG_STYLE_PYTHON);
  // With no records, format() still returns the header, while formatLast() returns an empty string
  // and does not throw.
  const auto [style, empty] = history.format(python.get());
  EXPECT_EQ(style, LOG_STYLE_PYTHON);
  EXPECT_TRUE(empty.ends_with("import oxmira.core\n\n"));
  EXPECT_EQ(history.formatLast(python.get()), std::make_pair(LOG_STYLE_PYTHON, std::string()));

  auto telnet = makeApiCommandFormatter(LOG_STYLE_TELNET);
  // From here on a null argument selects this formatter. Only the raw pointer is passed, so telnet
  // remains the owner.
  history.setFormatter(telnet.get());
  history.append(SetIntInfo("/a", 1));
  history.append(GetIntInfo("/a"));
  const auto [telnetStyle, text] = history.format(nullptr);
  EXPECT_EQ(telnetStyle, LOG_STYLE_TELNET);
  // format() ends each record with a newline; formatLast() returns the bare text of the newest
  // one.
  EXPECT_TRUE(text.ends_with("\nset /a 1\n? /a\n")) << text;
  EXPECT_EQ(history.formatLast(nullptr).second, "? /a");
  // A transactional set yields no text of its own until the block ends.
  python->format(TransactionBeginInfo());
  // The open transaction is state of the python formatter, not of the history, which never
  // received the begin record.
  history.append(TransactionalSetIntInfo("/a", 1));
  EXPECT_EQ(history.formatLast(python.get()).second, "");
}

TEST(ApiCommandLog, WritesHeaderConnectionLineAndTheSelectedRecords) {
  TempDir dir;
  RecordingSink sink;
  sink.push(ConnectServerInfo("127.0.0.1", 8004, VX_API_LEVEL6));
  sink.enableLogging(LOG_SET_DOUBLE, dir.file("log.txt"));
  // Nothing has been written yet, so the header already comes out as a Matlab comment and no
  // StyleChanged event follows.
  sink.changeLogFormat(LOG_STYLE_MATLAB);
  sink.push(SetDoubleInfo("/dev1/a", 1));
  sink.push(GetDoubleInfo("/dev1/a"));
  const auto lines = fileLines(dir.file("log.txt"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("% Log sequence created on "));
  EXPECT_EQ(lines[1], "vxDAQ('connect', '127.0.0.1', 8004, 6);");
  EXPECT_EQ(lines[2], "vxDAQ('setDouble', '/dev1/a', 1);");
  // The connection and the set are kept; the get fails the LOG_SET_DOUBLE flag and is missing from
  // both the history and the file.
  EXPECT_EQ(sink.historySize(), 2u);
  EXPECT_EQ(sink.events, std::vector<ApiLogEvent::Trigger>{ApiLogEvent::FirstLine});
}

// The hint that lets a session skip building a record follows every change of the node-level flag word, and
// says false only where the log would drop the record.
TEST(ApiCommandLog, TheNodeRecordHintFollowsTheFlagWord) {
  TempDir dir;
  RecordingSink sink;
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::pair<uint32_t, bool>> expected;
  };
  // The steps run in order on one sink and build on each other. The module-word step, for example,
  // leaves the node word at LOG_ALL from the step before, so LOG_GET_DOUBLE is still expected to
  // be true.
  const std::vector<Step> steps = {
      {"fresh", [] {}, {{LOG_GET_DOUBLE, false}, {LOG_NONE, true}}},
      {"sets only",
       [&] { sink.enableLogging(LOG_SET_DOUBLE, dir.file("log.txt")); },
       {{LOG_GET_DOUBLE, false}, {LOG_SET_DOUBLE, true}}},
      {"all",
       [&] { sink.enableLogging(LOG_ALL, dir.file("log.txt")); },
       {{LOG_GET_DOUBLE, true}, {LOG_GET_INT, true}}},
      {"module word only",
       [&] { sink.enableLogging(ModuleLogFlags(0), dir.file("log.txt")); },
       {{LOG_GET_DOUBLE, true}}},
      {"the logger's own switch",
       [&] { sink.withLogger([](ApiCommandLogger& l) { l.updateFlags(LOG_GET_INT); }); },
       {{LOG_GET_DOUBLE, false}, {LOG_GET_INT, true}}},
      {"a throwing action",
       [&] {
         // The flags change before the throw, so the hint has to be brought up to date even when
         // the action leaves by an exception.
         EXPECT_THROW(sink.withLogger([](ApiCommandLogger& l) {
           l.updateFlags(LOG_NONE);
           throw std::runtime_error("stop");
         }),
                      std::runtime_error);
       },
       {{LOG_GET_INT, false}}},
      {"disabled", [&] { sink.disableLogging(); }, {{LOG_GET_DOUBLE, true}}},
  };
  for (const Step& step : steps) {
    step.change();
    for (const auto& [flag, expected] : step.expected) {
      EXPECT_EQ(sink.mayTakeNodeRecord(flag), expected) << step.what << ", flag " << flag;
      // Never false where the logger would take the record.
      bool taken = false;
      // The init capture turns the structured binding into an ordinary variable, since not every
      // compiler can capture a binding directly.
      sink.withLogger([&, flag = flag](ApiCommandLogger& l) { taken = l.loggingEnabled(LogFlags(flag)); });
      // The check goes one way: a hint of true for a record the logger then drops costs only the
      // work of building it, while a wrong false would lose a record.
      if (taken) {
        EXPECT_TRUE(sink.mayTakeNodeRecord(flag)) << step.what << ", flag " << flag;
      }
    }
  }
}

TEST(ApiCommandLog, TheTransactionBitSelectsAllThreeTransactionKinds) {
  std::ostringstream out;
  ApiCommandLogger logger(out, LOG_TRANSACTION);
  for (const ApiCommandInfo& record : {ApiCommandInfo(TransactionBeginInfo()), ApiCommandInfo(TransactionalSetIntInfo("/a", 1)),
                                       ApiCommandInfo(TransactionEndInfo())}) {
    EXPECT_TRUE(logger.loggingEnabled(record.flag())) << record.asString();
  }
  // A transactional kind is chosen by the transaction bit and not by the set it carries, so the
  // word for plain int sets leaves it out.
  logger.updateFlags(LOG_SET_INT);
  EXPECT_FALSE(logger.loggingEnabled(ApiCommandInfo(TransactionalSetIntInfo("/a", 1)).flag()));
  EXPECT_TRUE(logger.loggingEnabled(ApiCommandInfo(SetIntInfo("/a", 1)).flag()));
  // Flag-0 records pass whatever the words; a negative suspend count suspends like a positive one.
  logger.updateFlags(LOG_NONE);
  EXPECT_TRUE(logger.loggingEnabled(ApiCommandInfo(ModuleCreateInfo("m", CoreModuleType(0))).flag()));
  // Resuming without an earlier suspend takes the count to -1. That blocks even a flag-0 record,
  // and the suspend() below brings the count back to 0.
  logger.resume();
  EXPECT_FALSE(logger.loggingEnabled(ApiCommandInfo(ConnectServerInfo("h", 1, VX_API_LEVEL6)).flag()));
  logger.suspend();
  logger.updateFlags(LOG_MODULE_START);
  EXPECT_TRUE(logger.loggingEnabled(ApiCommandInfo(ModuleStartInfo()).flag()));
  EXPECT_FALSE(logger.loggingEnabled(ApiCommandInfo(ModuleStopInfo()).flag()));
}

TEST(ApiCommandLog, StyleChangesAndReopenedFiles) {
  TempDir dir;
  RecordingSink sink;
  sink.push(ConnectServerInfo("h", 8004, VX_API_LEVEL6));
  sink.changeLogFormat(LOG_STYLE_PYTHON);
  // A style change before the log has started is silent.
  EXPECT_TRUE(sink.events.empty());
  sink.enableLogging(LOG_ALL, dir.file("first.txt"));
  sink.push(SetIntInfo("/a", 1));
  sink.changeLogFormat(LOG_STYLE_TELNET);
  // A file is already open, so this call does not switch to the new path and the next set still
  // lands in first.txt.
  sink.enableLogging(LOG_ALL, dir.file("ignored.txt"));
  sink.push(SetIntInfo("/a", 2));
  EXPECT_FALSE(fs::exists(dir.file("ignored.txt")));
  const auto first = fileLines(dir.file("first.txt"));
  // Four lines of Python header, the last one empty, then the connection, the Python set and the
  // Telnet set. The style change in mid-file repeats neither header nor connection.
  ASSERT_EQ(first.size(), 7u);
  EXPECT_EQ(first[3], "");
  EXPECT_EQ(first[4], "daq = oxmira.core.vxDAQServer('h', 8004, 6)");
  EXPECT_EQ(first[5], "daq.set('/a', 1)");
  EXPECT_EQ(first[6], "set /a 2");
  EXPECT_EQ(sink.events, (std::vector<ApiLogEvent::Trigger>{ApiLogEvent::FirstLine, ApiLogEvent::StyleChanged,
                                                             ApiLogEvent::NextLine}));

  sink.disableLogging();
  // Enabling replaces the old content. The reopened log goes on in the Telnet style without a new
  // header or connection line, so the set is all the file holds.
  std::ofstream(dir.file("second.txt")) << "old content\n";
  sink.enableLogging(LOG_ALL, dir.file("second.txt"));
  sink.push(SetIntInfo("/a", 3));
  EXPECT_EQ(fileLines(dir.file("second.txt")), std::vector<std::string>{"set /a 3"});
}

TEST(ApiCommandLog, AfterDisablingTheFirstUnwritableLineStopsTheLog) {
  TempDir dir;
  RecordingSink sink;
  sink.enableLogging(LOG_SET_INT, dir.file("log.txt"));
  sink.disableLogging();
  sink.push(SubscribeInfo("/a"));
  sink.push(GetIntInfo("/a"));
  // One of the two pushes after disabling is kept, and the set below adds nothing more. Enabling
  // the log again lets records in, which takes the size to 2.
  EXPECT_EQ(sink.historySize(), 1u);
  sink.push(SetIntInfo("/a", 1));
  EXPECT_EQ(sink.historySize(), 1u);
  sink.enableLogging(LOG_SET_INT, dir.file("log.txt"));
  sink.push(SetIntInfo("/a", 2));
  EXPECT_EQ(sink.historySize(), 2u);
}

TEST(ApiCommandLog, AnUnopenableFileIsRefusedAndChangesNothing) {
  TempDir dir;
  std::ofstream(dir.file("regular")) << "x";
  RecordingSink sink;
  // One path runs through a regular file and the other through a directory that does not exist.
  // Both fail for every user, which a test based on file permissions would not do for root.
  for (const std::string& path : {dir.file("regular/log.txt"), dir.file("missing/log.txt")}) {
    try {
      sink.enableLogging(LOG_ALL, path);
      FAIL() << path;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Cannot open log file.");
    }
  }
  EXPECT_FALSE(sink.loggingIsEnabled());
  // The requested LOG_ALL must not stick when the file cannot be opened.
  sink.withLogger([](ApiCommandLogger& logger) { EXPECT_EQ(logger.logFlags(), LOG_NONE); });
}

TEST(ApiCommandLog, PushesFromSeveralThreadsAreSerialised) {
  TempDir dir;
  RecordingSink sink;
  sink.enableLogging(LOG_ALL, dir.file("log.txt"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&sink, t] {
      for (int i = 0; i < 200; ++i) {
        sink.push(SetIntInfo("/t" + std::to_string(t), i));
        if (i % 50 == 0) sink.changeLogFormat(static_cast<LogStyle>(i % 5));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(sink.historySize(), 800u);
  // 4 threads times 200 sets give 800 lines, plus one header line. No connection was pushed, so
  // there is no connection line, and a lost or split line would change the count.
  EXPECT_EQ(fileLines(dir.file("log.txt")).size(), 801u);
}

}  // namespace
}  // namespace oxmira
