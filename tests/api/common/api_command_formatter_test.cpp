/*
 * Pins the text that the five log styles make of recorded API commands, so that a change to one
 * generated line shows up as a string mismatch. A record goes into the formatter that
 * makeApiCommandFormatter picks for a style, and the result is compared with a literal or a
 * pattern. The table tests use a fresh formatter for each record, so no case depends on the one
 * before it. The transaction tests hold one formatter instead, because the open transaction and
 * its collected lines live in that object and the order of calls matters. Escaping, identifier and
 * path helpers are also checked directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <ctime>

#include "api/common/api_command_formatter.h"
#include "api/common/api_command_formatter_impl.h"
#include "api/common/api_command_info.h"
#include "logging/log_capture.h"

namespace oxmira {
namespace {

// Builds a new formatter on each call, so an open transaction can't be carried from one record to
// the next. An empty optional means the record gave no text of its own.
std::optional<std::string> formatIn(LogStyle style, const ApiCommandInfo& record) {
  return makeApiCommandFormatter(style)->format(record);
}

std::string textIn(LogStyle style, const ApiCommandInfo& record) {
  auto text = formatIn(style, record);
  EXPECT_TRUE(text.has_value());
  return text.value_or("<none>");
}

// Ties a module record to the variable that the script styles write for the module, such as h in
// "h.start()". Decorations can be nested, and then the innermost name is the one written.
ApiCommandInfo decorated(std::string name, const ApiCommandInfo& record) {
  return DecoratedModuleCommandInfo(std::move(name), record);
}

TEST(ApiCommandFormatter, FactoryGivesTheStyleAskedForAndTelnetForUnknownValues) {
  logging::testing::LogCapture capture;
  // Values 0 to 4 are the known styles. The capture is opened before the loop, so a fallback
  // warning for one of them would be seen.
  for (uint32_t style = 0; style <= 4; ++style) {
    EXPECT_EQ(makeApiCommandFormatter(static_cast<LogStyle>(style))->style(), style);
  }
  EXPECT_EQ(capture.text().find("Unknown format type"), std::string::npos);
  // 5 is the first value past the known styles and 0xFFFFFFFF the largest a uint32_t holds, so
  // both ends of the unknown range are covered.
  for (uint32_t style : {5u, 0xFFFFFFFFu}) {
    // A capture for each value, so that the count of one line below covers this value's warning
    // alone.
    logging::testing::LogCapture unknown;
    EXPECT_EQ(makeApiCommandFormatter(static_cast<LogStyle>(style))->style(), LOG_STYLE_TELNET);
    const auto lines = unknown.lines();
    // Must stop the test on failure, because lines[0] would not exist in an empty capture.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Unknown format type for logger. Will fall back to default."), std::string::npos);
  }
}

TEST(ApiCommandFormatter, ValueForms) {
  // The values sit on both sides of the change to exponent form: 0.0001 and 1e15 are still written
  // out, 0.00001 and 1e16 are not. Whole numbers carry no decimal point, so 2.0 gives "2".
  const std::pair<double, const char*> doubles[] = {{0.1, "0.1"},     {2.0, "2"},   {0.0001, "0.0001"},
                                                     {0.00001, "1e-05"}, {1e15, "1000000000000000"},
                                                     {1e16, "1e+16"}, {-0.5, "-0.5"}};
  for (const auto& [value, text] : doubles) {
    EXPECT_EQ(textIn(LOG_STYLE_TELNET, SetDoubleInfo("/a", value)), std::string("set /a ") + text);
  }
  // The seconds have nine decimals and are padded to 14 characters. "1.000000000" has 11, so three
  // blanks of padding follow the separating one.
  EXPECT_EQ(textIn(LOG_STYLE_TELNET, PollInfo(1, 5)), "# poll    1.000000000 5");
  // The tenth decimal is rounded away: 0.1234567891 becomes 0.123456789.
  EXPECT_EQ(textIn(LOG_STYLE_TELNET, PollInfo(0.1234567891, 5)), "# poll    0.123456789 5");
  // The sign stays with the imaginary part, so -2 gives "+ -2i" and not "- 2i". Python differs in
  // the unit, which is j.
  EXPECT_EQ(textIn(LOG_STYLE_TELNET, SetComplexInfo("/a", {1, -2})), "set /a 1 + -2i");
  EXPECT_EQ(textIn(LOG_STYLE_MATLAB, SetComplexInfo("/a", {1, -2})), "vxDAQ('setComplex', '/a', 1 + -2i);");
  EXPECT_EQ(textIn(LOG_STYLE_PYTHON, SetComplexInfo("/a", {1, -2})), "daq.set('/a', 1 + -2j)");
  // A vector's elements are not written out; a name made of element type and count takes their
  // place.
  EXPECT_EQ(detail::vectorName({VX_VECTOR_ELEMENT_TYPE_DOUBLE, 1024}), "vector_double_1024");
  // A type value without a name gives "unknown" and keeps the count.
  EXPECT_EQ(detail::vectorName({static_cast<VXVectorElementType_enum>(9), 3}), "vector_unknown_3");
  EXPECT_EQ(detail::vectorName({VX_VECTOR_ELEMENT_TYPE_UINT8, 0}), "vector_uint8_0");
  // One quote shows each style's string rule: Matlab doubles it, Telnet writes it as it is because
  // its lines have no quoting.
  const SetByteInfo quoteBytes("/a", std::string_view("a'b"));
  EXPECT_EQ(textIn(LOG_STYLE_MATLAB, quoteBytes), "vxDAQ('setByte', '/a', 'a''b');");
  EXPECT_EQ(textIn(LOG_STYLE_TELNET, quoteBytes), "set /a a'b");
  // Byte arrays are Python bytes literals that denote the bytes exactly.
  EXPECT_EQ(textIn(LOG_STYLE_PYTHON, quoteBytes), "daq.set('/a', b'a\\'b')");
}

// Python has no literal for NaN or infinity, so they are written as float('...') calls, which
// keeps the logged line runnable.
TEST(ApiCommandFormatter, PythonFormsOfNonFiniteValuesAndBytes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(textIn(LOG_STYLE_PYTHON, SetDoubleInfo("/a", nan)), "daq.set('/a', float('nan'))");
  EXPECT_EQ(textIn(LOG_STYLE_PYTHON, SetDoubleInfo("/a", -inf)), "daq.set('/a', float('-inf'))");
  // With non-finite parts the "a + bj" form is no longer possible, so both parts go through
  // complex().
  EXPECT_EQ(textIn(LOG_STYLE_PYTHON, SetComplexInfo("/a", {inf, nan})),
            "daq.set('/a', complex(float('inf'), float('nan')))");
  // Toolkit lines are Python code too and need the same form.
  EXPECT_EQ(textIn(LOG_STYLE_TOOLKIT, SetDoubleInfo("/dev1234/a", inf)), "session.devices['dev1234'].a(float('inf'))");
  // Control bytes and bytes from 0x80 up become \xNN, so the newline is \x0a and not \n. The
  // backslash is doubled so that it can't start an escape.
  EXPECT_EQ(detail::pythonBytes({'a', 'b', '\n', 0, 0x80, '\\'}), "b'ab\\x0a\\x00\\x80\\\\'");
  // Valid UTF-8 stays, every byte outside it is \xNN, control bytes are escaped.
  EXPECT_EQ(detail::pythonText("\xc3\xa9-\xc3\x28-\xed\xa0\x80-\x01"), "\xc3\xa9-\\xc3(-\\xed\\xa0\\x80-\\x01");
  // Characters that can't stand in a name are dropped, which leaves "9abc". A name can't begin
  // with a digit, so a v is put in front.
  EXPECT_EQ(detail::scriptIdentifier("9a-b c"), "v9abc");
  EXPECT_EQ(detail::scriptIdentifier("'); x"), "x");
  // With no characters left, the v alone still gives a usable name.
  EXPECT_EQ(detail::scriptIdentifier(""), "v");
  // A Python keyword can't be a variable, so it gets a trailing underscore.
  EXPECT_EQ(detail::pythonIdentifier("import"), "import_");
}

// Commands that Telnet can't express become lines starting with "#", so the log keeps them as
// comments. Transaction begin and end are such comments, while the set between them is an ordinary
// set.
TEST(ApiCommandFormatter, TelnetStyle) {
  const std::pair<ApiCommandInfo, std::string> cases[] = {
      {SetDoubleInfo("/dev1/sigouts/0/amplitudes/0", 0.5), "set /dev1/sigouts/0/amplitudes/0 0.5"},
      {SetIntInfo("/dev1/demods/0/enable", -3), "set /dev1/demods/0/enable -3"},
      {SyncSetStringInfo("/a", "x y"), "syncSet /a x y"},
      {GetComplexInfo("/a"), "? /a"},
      {ListNodesInfo("/a,/b", 3), "ls /a,/b 3"},
      {SubscribeInfo("/a"), "subs /a"},
      {UnsubscribeInfo("/a"), "unsubs /a"},
      {GetAsEventInfo("/a"), "# getAsEvent /a"},
      {UpdateInfo(), "update"},
      {PollEventInfo(7), "# pollEvent 7"},
      {PollInfo(0.1, 500), "# poll    0.100000000 500"},
      {ConnectDeviceInfo("dev1", "1GbE"), "# connectDevice dev1 1GbE"},
      {SyncInfo(), "# sync"},
      {GetInfo("/a", 2), "? /a 2"},
      {SetVectorInfo("/a", {VX_VECTOR_ELEMENT_TYPE_DOUBLE, 4}), "set /a vector_double_4"},
      {TransactionBeginInfo(), "# The command 'begin transaction' is not supported by the Telnet API"},
      {TransactionalSetIntInfo("p", 7), "set p 7"},
      {TransactionEndInfo(), "# The command 'end transaction' is not supported by the Telnet API"},
      {ConnectServerInfo("h", 1, VX_API_LEVEL6), ""},
      {ModuleSetComplexInfo("/sweep/x", {1, -2}), "set /sweep/x 1 + -2i"},
      {ModuleSetStringInfo("/m", "v"), "# module set /m v"},
      {ModuleSetDoubleVectorInfo("/m", {1.0}), "# module set /m vector"},
      {ModuleSaveInfo("f"), "# module save f"},
      {decorated("h", ModuleStartInfo()), "# module start"},
      {ModuleProgressInfo(), "# module progress"},
  };
  // The record's own text is added to the failure message, which tells the table rows apart.
  for (const auto& [record, line] : cases) EXPECT_EQ(textIn(LOG_STYLE_TELNET, record), line) << record.asString();
  // The line holds the current time, so its shape is matched instead of a fixed string.
  EXPECT_TRUE(std::regex_match(textIn(LOG_STYLE_TELNET, ModuleCreateInfo("n", CoreModuleType(0))),
                               std::regex("# Starting module \\w+ on \\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d")));
  // No string syntax: a line that would break is a comment showing the control bytes.
  EXPECT_EQ(textIn(LOG_STYLE_TELNET, SetStringInfo("/a", "x\ny\x01")), "# set /a x\\x0ay\\x01");
}

// Inside Matlab strings a quote and a percent sign are doubled and a newline becomes \n. The
// module variable is passed as an argument, as in vxDAQ('start', h).
TEST(ApiCommandFormatter, MatlabStyle) {
  const std::pair<ApiCommandInfo, std::string> cases[] = {
      {SetDoubleInfo("/dev1/oscs/0/freq", 1e6), "vxDAQ('setDouble', '/dev1/oscs/0/freq', 1000000);"},
      {SetStringInfo("/a", "it's 100%"), "vxDAQ('setString', '/a', 'it''s 100%%');"},
      {SetStringInfo("/a", "a\nb"), "vxDAQ('setString', '/a', 'a\\nb');"},
      {SetByteInfo("/a", std::string_view("A\n")), "vxDAQ('setByte', '/a', 'A\\n');"},
      {decorated("h", ModuleStartInfo()), "vxDAQ('start', h);"},
      {TransactionalSetStringInfo("/a", "x'"), "vxDAQ('setString', '/a', 'x''');"},
      {TransactionBeginInfo(), "% The command 'begin transaction' is not supported by the Matlab API"},
      {ConnectServerInfo("127.0.0.1", 8004, VX_API_LEVEL6), "vxDAQ('connect', '127.0.0.1', 8004, 6);"},
      {decorated("h", ModuleSaveInfo("a'b")), "vxDAQ('save', h, 'a''b');"},
      {GetDemodInfo("/a"), "vxDAQ('getSample', '/a');"},
      {PollInfo(0.5, 100), "vxDAQ('poll',    0.500000000, 100);"},
      {decorated("m", ModuleGetDoubleInfo("/x")), "vxDAQ('getDouble', m, '/x');"},
      {decorated("m", ModuleSetIntInfo("/x", 3)), "vxDAQ('set', m, '/x', 3);"},
  };
  for (const auto& [record, line] : cases) EXPECT_EQ(textIn(LOG_STYLE_MATLAB, record), line) << record.asString();
  const std::string execute = textIn(LOG_STYLE_MATLAB, decorated("h", ModuleExecuteInfo()));
  // Eleven line breaks make twelve lines: one execute record expands to a whole block of example
  // code.
  EXPECT_EQ(std::count(execute.begin(), execute.end(), '\n'), 11);
  // The waiting loop is written as Matlab comments, so running the log doesn't run the loop.
  EXPECT_NE(execute.find("% while vxDAQ('progress', h) < 1.0 &  ~vxDAQ('finished', h)"), std::string::npos);
  EXPECT_NE(execute.find("fprintf('Progress %0.0f%%\\n', vxDAQ('progress', h) * 100);\n% end"), std::string::npos);
}

TEST(ApiCommandFormatter, PythonStyle) {
  const std::pair<ApiCommandInfo, std::string> cases[] = {
      {SyncSetDoubleInfo("/dev1/oscs/0/freq", 1e6), "daq.set('/dev1/oscs/0/freq', 1000000)"},
      {SetStringInfo("/a", "it's \"q\""), "daq.set('/a', 'it\\'s \\\"q\\\"')"},
      {GetDioInfo("/a"), "daq.getDIO('/a')"},
      {PollInfo(0.5, 10), "daq.poll(   0.500000000, 10)"},
      {decorated("sweeper", ModuleStartInfo()), "sweeper.start()"},
      {ConnectServerInfo("127.0.0.1", 8004, VX_API_LEVEL6), "daq = oxmira.core.vxDAQServer('127.0.0.1', 8004, 6)"},
      {decorated("m", ModuleSetDoubleVectorInfo("/x", {1.0})), "m.set('/x', vector)"},
      {decorated("m", ModuleSetComplexInfo("/x", {1, 2})), "daq.set('/x', 1 + 2j)"},
      {SetVectorInfo("/a", {VX_VECTOR_ELEMENT_TYPE_UINT16, 2}), "daq.set('/a', vector_uint16_2)"},
  };
  for (const auto& [record, line] : cases) EXPECT_EQ(textIn(LOG_STYLE_PYTHON, record), line) << record.asString();
  // One formatter for the rest of the test, since begin, sets and end must reach the same object.
  auto python = makeApiCommandFormatter(LOG_STYLE_PYTHON);
  EXPECT_TRUE(python->header().ends_with("\nimport time\nimport oxmira.core\n"));
  // A transaction is one text at its end; a record inside it is written at once, not lost.
  EXPECT_FALSE(python->format(TransactionBeginInfo()));
  // No text means the assignment was collected; it comes out with the end record.
  EXPECT_FALSE(python->format(TransactionalSetIntInfo("/dev1/a", 1)));
  // The read appears in the log ahead of the set recorded before it, because that set is still
  // waiting for the end.
  EXPECT_EQ(python->format(GetDoubleInfo("/dev1/c")), "daq.getDouble('/dev1/c')");
  EXPECT_FALSE(python->format(TransactionalSetDoubleInfo("/dev1/b", 2.5)));
  // Both sets come out in the order they were recorded, each with a trailing comma. The end also
  // closes the transaction.
  EXPECT_EQ(python->format(TransactionEndInfo()),
            "daq.set([\n             ('/dev1/a', 1),\n             ('/dev1/b', 2.5),\n        ])");
  // A second begin drops the lines collected so far.
  python->format(TransactionBeginInfo());
  python->format(TransactionalSetIntInfo("/x", 1));
  python->format(TransactionBeginInfo());
  // The set of /x is gone, and the empty list is still valid Python.
  EXPECT_EQ(python->format(TransactionEndInfo()), "daq.set([\n        ])");
  // Without an open transaction, a transactional set is a plain set and an end a comment.
  EXPECT_EQ(python->format(TransactionalSetIntInfo("/x", 1)), "daq.set('/x', 1)");
  EXPECT_EQ(python->format(TransactionEndInfo()), "# The command 'end transaction' has no open transaction");
}

TEST(ApiCommandFormatter, DotNetStyle) {
  // Strings are double-quoted here, so double quotes and backslashes are escaped and a zero byte
  // becomes \0. The byte case passes its length of 3, because a view made from the bare literal
  // would end at the zero byte.
  const std::pair<ApiCommandInfo, std::string> cases[] = {
      {SetStringInfo("/a", "q\"b\\"), "daq.setString(\"/a\", \"q\\\"b\\\\\");"},
      {SetByteInfo("/a", std::string_view("a\0b", 3)), "daq.setByte(\"/a\", \"a\\0b\");"},
      {PollInfo(0.5, 100), "daq.poll(   0.500000000, 100);"},
      {TransactionEndInfo(), "// The command 'end transaction' is not supported by the DotNet API"},
      {TransactionalSetIntInfo("/a", 4), "daq.setInt(\"/a\", 4);"},
      {ConnectServerInfo("h", 8004, VX_API_LEVEL6), "daq.init(\"h\", Convert.ToUInt16(8004), (VXAPIVersion_enum)6);"},
      {decorated("m", ModuleSetComplexInfo("/x", {1, 2})), "daq.setComplex(\"/x\", new Complex(1, 2));"},
      {decorated("m", ModuleSetComplexVectorInfo("/x", {{1, 2}})), "m.set(\"/x\", vector);"},
      {decorated("m", ModuleSetDoubleInfo("/x", 2)), "m.setDouble(\"/x\", 2);"},
      {UpdateInfo(), "daq.update();"},
      {SyncInfo(), "daq.sync();"},
      {GetDemodInfo("/a"), "daq.getDemodSample(\"/a\");"},
      {decorated("outer", decorated("inner", ModuleStopInfo())), "inner.stop();"},
  };
  for (const auto& [record, line] : cases) EXPECT_EQ(textIn(LOG_STYLE_DOTNET, record), line) << record.asString();
}

TEST(ApiCommandFormatter, ToolkitNotation) {
  // A device segment becomes a key of session.devices, a number an index and "*" a quoted index. A
  // leading "vx" segment maps to the session itself. The slash at the start is optional.
  const std::pair<const char*, const char*> paths[] = {
      {"/dev1234/demods/0/rate", "session.devices['dev1234'].demods[0].rate"},
      {"/dev12/sigouts/0/enables/3", "session.devices['dev12'].sigouts[0].enables[3]"},
      {"/dev1234/awgs/0/waveform/waves/12", "session.devices['dev1234'].awgs[0].waveform.waves[12]"},
      {"/dev1234/demods/*/rate", "session.devices['dev1234'].demods[\"*\"].rate"},
      {"/dev1234/demods/0/*", "session.devices['dev1234'].demods[0][\"*\"]"},
      {"/vx/about/version", "session.about.version"},
      {"dev1234/demods/0/rate", "session.devices['dev1234'].demods[0].rate"},
      // Single-digit devices and upper case are converted too.
      {"/dev1/demods/0/rate", "session.devices['dev1'].demods[0].rate"},
      {"/DEV1234/demods/0/rate", "session.devices['DEV1234'].demods[0].rate"},
  };
  for (const auto& [path, notation] : paths) {
    EXPECT_EQ(detail::pathToToolkitNotation(path), notation);
    // Ties the two helpers together: what the converter makes of these paths, the check must
    // accept.
    EXPECT_TRUE(detail::isToolkitNotation(notation)) << notation;
  }
  // Module paths start at their first segment, with no session in front.
  EXPECT_EQ(detail::modulePathToToolkitNotation("/sweep/grid/0"), "sweep.grid[0]");
  // Each entry breaks one rule: a stray quote, a keyword as attribute, an index with nothing
  // before it, a blank, and a call.
  for (const char* bad : {"x'y", "a.class", "[0]a", "a b", "x()"}) EXPECT_FALSE(detail::isToolkitNotation(bad)) << bad;
}

TEST(ApiCommandFormatter, ToolkitStyle) {
  // A list of paths gives one line per path with the blanks around it removed, and a blank list
  // gives empty text. Listing nodes goes through listNodes when the path has a wildcard and
  // through child_nodes otherwise.
  const std::pair<ApiCommandInfo, std::string> cases[] = {
      {ListNodesInfo("/dev1234/demods/*/rate", 2), "session.daq_server.listNodes('/dev1234/demods/*/rate', 2)"},
      {ListNodesInfo("/dev1234/demods/0", 0), "list(session.devices['dev1234'].demods[0].child_nodes(flags=0))"},
      {GetInfo("/dev1234/demods/0/rate", 0), "session.devices['dev1234'].demods[0].rate(flags=0)"},
      {GetInfo("/dev1/a, /dev1/b", 1), "session.devices['dev1'].a(flags=1)\nsession.devices['dev1'].b(flags=1)"},
      {ListNodesInfo(" ", 1), ""},
      {PollInfo(0.5, 100), "session.poll(0.500000000)"},
      {ConnectDeviceInfo("dev1234", "1GbE"), "dev1234 = session.connect_device('dev1234')"},
      {SetStringInfo("/dev1/a", "it's"), "session.devices['dev1'].a('it\\'s')"},
      {SetComplexInfo("/dev1/a", {1, 2}), "session.devices['dev1'].a(1 + 2j)"},
      {ModuleStartInfo(), "v.start()"},
      {decorated("m", ModuleSetComplexInfo("/x/y", {1, 2})), "m.x.y(1 + 2j)"},
      {decorated("m", ModuleSubscribeInfo("/dev1/a")), "m.subscribe('/dev1/a')"},
      {ConnectServerInfo("h", 8004, VX_API_LEVEL6), "session = Session('h', 8004)"},
      {UpdateInfo(), "session.daq_server.update()"},
      {EchoDeviceInfo("dev1"), "session.daq_server.echoDevice('dev1')"},
      // A path without a notation becomes a comment that shows it escaped.
      {SetDoubleInfo("/dev1/a')\nimport os", 1), "# set double: the path '/dev1/a\\')\\nimport os' has no toolkit notation"},
  };
  for (const auto& [record, line] : cases) EXPECT_EQ(textIn(LOG_STYLE_TOOLKIT, record), line) << record.asString();
  // Kept for all calls below, because the collected transaction lines belong to this object.
  auto toolkit = makeApiCommandFormatter(LOG_STYLE_TOOLKIT);
  EXPECT_FALSE(toolkit->format(TransactionBeginInfo()));
  EXPECT_FALSE(toolkit->format(TransactionalSetIntInfo("/dev1/a", 1)));
  EXPECT_EQ(toolkit->format(GetIntInfo("/dev1/c")), "session.devices['dev1'].c()");
  EXPECT_FALSE(toolkit->format(TransactionalSetStringInfo("/dev1/b", "x")));
  // The collected sets become the indented body of a with block; the read made in between is not
  // part of it.
  EXPECT_EQ(toolkit->format(TransactionEndInfo()),
            "with session.set_transaction():\n    session.devices['dev1'].a(1)\n    session.devices['dev1'].b('x')\n");
  // Without an open transaction the end gives empty text here, where the Python style writes a
  // comment.
  EXPECT_EQ(toolkit->format(TransactionEndInfo()), "");
  // An empty block still parses.
  toolkit->format(TransactionBeginInfo());
  // Python doesn't allow a with block without a body, hence the pass line.
  EXPECT_EQ(toolkit->format(TransactionEndInfo()), "with session.set_transaction():\n    pass\n");
}

TEST(ApiCommandFormatter, ModuleRecordsNameTheModuleVariable) {
  const ApiCommandInfo start = ModuleStartInfo();
  EXPECT_EQ(textIn(LOG_STYLE_PYTHON, decorated("h", start)), "h.start()");
  EXPECT_EQ(textIn(LOG_STYLE_DOTNET, decorated("h", start)), "h.start();");
  EXPECT_EQ(textIn(LOG_STYLE_TOOLKIT, decorated("h", start)), "h.start()");
  // A record outside a decorated one has no module of its own; its variable is still a name.
  EXPECT_EQ(textIn(LOG_STYLE_MATLAB, start), "vxDAQ('start', v);");
  // Blanks and semicolons are dropped from the module name, so a name can't split the line into
  // several statements.
  EXPECT_EQ(textIn(LOG_STYLE_PYTHON, decorated("a b;c", start)), "abc.start()");
  const std::string create = textIn(LOG_STYLE_PYTHON, ModuleCreateInfo("my-sweep", CoreModuleType(0)));
  // The back reference \1 demands the same module type in the comment and in the call. The
  // variable is "my-sweep" without its hyphen.
  EXPECT_TRUE(std::regex_match(create, std::regex("# Starting module (\\w+) on [0-9/: ]+\nmysweep = daq\\.\\1\\(\\)")))
      << create;
  const std::string execute = textIn(LOG_STYLE_PYTHON, decorated("m", ModuleExecuteInfo()));
  // The example loop stays commented out to its last line. The \r is two characters in the
  // generated text, an escape for Python to read.
  EXPECT_TRUE(execute.ends_with("#     print(f\"Progress {float(m.progress()[0]) * 100:.2f} %\\r\")")) << execute;
  EXPECT_NE(execute.find("# To read the acquired data from the module, use a\n"), std::string::npos);
}

// The time stamps are UTC whatever the local zone (each test runs in a process of its own).
TEST(ApiCommandFormatter, HeadersAreStampedInUtc) {
  // New York is hours away from UTC all year, so a stamp in local time would show another hour and
  // fail.
  setenv("TZ", "America/New_York", 1);
  tzset();
  // Gives the time down to the hour, a prefix that a stamp made moments later still shares.
  const auto utcHour = [] {
    const std::time_t now = std::time(nullptr);
    char text[32];
    std::strftime(text, sizeof text, "%Y/%m/%d %H", std::gmtime(&now));
    return std::string(text);
  };
  const std::regex stamp("# Log sequence created on (\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d)");
  // The hour is taken before and after the header is made. If it turns from 13 to 14 in between,
  // the stamp may show either one and the test still passes.
  const std::string before = utcHour();
  const std::string header = makeApiCommandFormatter(LOG_STYLE_TELNET)->header();
  const std::string after = utcHour();
  std::smatch match;
  // The whole header must be this one line. The test stops on a mismatch because match[1] is read
  // next.
  ASSERT_TRUE(std::regex_match(header, match, stamp)) << header;
  EXPECT_TRUE(match[1].str().starts_with(before) || match[1].str().starts_with(after)) << header << " vs " << before;
  // 27 is the length of the expected prefix; what follows it in the header is not compared.
  EXPECT_EQ(makeApiCommandFormatter(LOG_STYLE_DOTNET)->header().substr(0, 27), "// Log sequence created on ");
}

}  // namespace
}  // namespace oxmira
