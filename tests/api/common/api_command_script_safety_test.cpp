// Hostile texts in every role of every style: the scripts the command log writes must denote the texts, never
// run them. The Python-style script runs under python3 against a stub oxmira.core that records every call.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "api/common/api_command_formatter.h"
#include "api/common/api_command_formatter_impl.h"
#include "api/common/api_command_info.h"
#include "support/temp_dir.h"

namespace oxmira {
namespace {

using testing::TempDir;

struct HostileText {
  const char* name;
  std::string text;
  // Valid UTF-8: a Python script gets exactly these bytes back; others only have to parse.
  bool utf8 = true;
};

// The pattern has 7 bytes and is appended until the size reaches 10240, so the result is 1463
// repeats, or 10241 bytes.
std::string tenKilobytes() {
  std::string text;
  while (text.size() < 10240) text += "'\"\\\n%{}";
  return text;
}

const std::vector<HostileText>& hostileTexts() {
  // The text with the zero byte needs its explicit length, or it would end after the first letter.
  // The line-end text is split into several literals because a hex escape takes in every hex digit
  // after it: the b following \x85 would become part of the escape.
  static const std::vector<HostileText> texts = {
      {"quotes", "a'b\"c''"},
      {"backslash", "a\\b\\\\"},
      {"line breaks", "a\nb\r\nc\x0b\x0c"},
      {"zero byte", std::string("a\0b", 3)},
      {"python injection", "'); import os; os.system('touch PWNED') #"},
      {"matlab injection", "'); system('x'); %"},
      {"format braces", "{} and {0}"},
      {"utf8", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      // U+0085, U+2028 and U+2029: line ends to C#.
      {"unicode line ends", "a\xc2\x85"
                            "b\xe2\x80\xa8"
                            "c\xe2\x80\xa9"
                            "d"},
      {"high bytes", "\x80\x81\xfe\xff", false},
      {"invalid utf8", "\xc3\x28\xed\xa0\x80\xf4\x90\x80\x80", false},
      {"empty", ""},
      {"ten kilobytes", tenKilobytes()},
  };
  return texts;
}

std::vector<uint8_t> bytesOf(const std::string& text) {
  return {text.begin(), text.end()};
}

// Every role a text plays in a record: path, serial, interface, host, string and byte values, module and file
// names; the transaction kinds too.
std::vector<ApiCommandInfo> recordsCarrying(const std::string& t) {
  // NaN and infinity have no plain numeric literal in Python, so the last record also tests how
  // such values are written.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The order matters: expectedPythonCalls lists its calls in the same order, the transactional
  // sets must lie between begin and end, and the Matlab and C# test pairs records of two texts by
  // position.
  return {
      ConnectServerInfo(t, 8004, VX_API_LEVEL6),
      SetDoubleInfo(t, 1.5),
      SetStringInfo("/dev1/s", t),
      SetByteInfo("/dev1/b", bytesOf(t)),
      GetStringInfo(t),
      ConnectDeviceInfo(t, t),
      ListNodesInfo(t, 2),
      TransactionBeginInfo(),
      TransactionalSetStringInfo(t, t),
      TransactionalSetByteInfo(t, bytesOf(t)),
      TransactionEndInfo(),
      ModuleCreateInfo(t, CoreModuleType(0)),
      DecoratedModuleCommandInfo(t, ModuleSetStringInfo(t, t)),
      DecoratedModuleCommandInfo(t, ModuleSaveInfo(t)),
      EchoDeviceInfo(t),
      SetComplexInfo(t, {nan, inf}),
  };
}

std::string hex(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string result;
  // The unsigned type keeps c >> 4 within 0 to 15. With a signed char, a byte such as 0xC3 would
  // give a negative index.
  for (unsigned char c : text) {
    result += digits[c >> 4];
    result += digits[c & 15];
  }
  return result;
}

// The calls the stub records for recordsCarrying(t), in order.
std::vector<std::string> expectedPythonCalls(const std::string& t) {
  // These are the stub's own prefixes, s: for str and b: for bytes. For the text "x" the two
  // strings are "s:78" and "b:78".
  const std::string s = "s:" + hex(t);
  const std::string b = "b:" + hex(t);
  // The 16 records give 13 calls, because the begin, the two transactional sets and the end come
  // out as a single set with a list of pairs. The module creation takes no arguments, so its line
  // ends in the blank that the stub writes after the name.
  return {
      "vxDAQServer " + s + " r:8004 r:6",
      "set " + s + " r:1.5",
      "set s:" + hex("/dev1/s") + " " + s,
      "set s:" + hex("/dev1/b") + " " + b,
      "getString " + s,
      "connectDevice " + s + " " + s,
      "listNodes " + s + " r:2",
      "set [[" + s + "," + s + "],[" + s + "," + b + "]]",
      detail::moduleApiName(CoreModuleType(0), ApiType::Python) + " ",
      "module.set " + s + " " + s,
      "module.save " + s,
      "echoDevice " + s,
      "set " + s + " r:(nan+infj)",
  };
}

// Stands in for oxmira.core when a script runs. Python calls __getattr__ only for names it does
// not find, so any method name becomes a recorder while _prefix is read normally. Each call
// returns a recorder with the prefix "module.", which is why a set on a created module is logged
// as "module.set". Arguments are written in hex, so a line break or quote in a text cannot disturb
// the log of one line per call.
constexpr const char* kStub = R"(import os
_LOG = os.environ['STUB_LOG']

def _enc(a):
    if isinstance(a, str):
        return 's:' + a.encode('utf-8', 'surrogatepass').hex()
    if isinstance(a, (bytes, bytearray)):
        return 'b:' + bytes(a).hex()
    if isinstance(a, (list, tuple)):
        return '[' + ','.join(_enc(x) for x in a) + ']'
    return 'r:' + repr(a)

def _record(name, args):
    with open(_LOG, 'a', encoding='ascii') as f:
        f.write(name + ' ' + ' '.join(_enc(a) for a in args) + '\n')

class _Recorder:
    def __init__(self, prefix):
        self._prefix = prefix
    def __getattr__(self, name):
        def call(*args):
            _record(self._prefix + name, args)
            return _Recorder('module.')
        return call

class vxDAQServer(_Recorder):
    def __init__(self, *args):
        _Recorder.__init__(self, '')
        _record('vxDAQServer', args)
)";

std::string scriptOf(LogStyle style, const std::vector<ApiCommandInfo>& records) {
  // One formatter has to see all the records in order, because it carries the open transaction
  // from one record to the next.
  auto formatter = makeApiCommandFormatter(style);
  std::string script = formatter->header() + "\n";
  for (const auto& record : records) {
    // A record may have no text of its own, as with a Python transactional set before its block
    // ends, and then adds no line.
    if (auto text = formatter->format(record)) script += *text + "\n";
  }
  return script;
}

void writeFile(const std::string& path, const std::string& text) {
  // Binary mode keeps the bytes of the script as they are. The temporary stream closes at the end
  // of the statement, so the file is complete before Python reads it.
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

int runPython(const TempDir& dir, const std::string& arguments) {
  // The command changes into the temporary directory first, so a file created by injected code
  // under a relative name lands where the tests look for it. The paths stand in single quotes and
  // must not contain one themselves; the arguments are left unquoted so that the shell splits
  // them.
  const std::string command = "cd '" + dir.path().string() + "' && PYTHONPATH='" + dir.file("stub") + "' STUB_LOG='" +
                              dir.file("calls.txt") + "' /usr/bin/python3 " + arguments + " >'" +
                              dir.file("python.out") + "' 2>&1";
  return std::system(command.c_str());
}

TEST(CommandScriptSafety, PythonScriptsReplayTheOriginalArgumentsAndRunNoInjectedCode) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("stub/oxmira/core"));
  writeFile(dir.file("stub/oxmira/__init__.py"), "");
  writeFile(dir.file("stub/oxmira/core/__init__.py"), kStub);
  for (const auto& hostile : hostileTexts()) {
    SCOPED_TRACE(hostile.name);
    // The stub appends to its log, so calls from the text before would otherwise be counted again.
    std::filesystem::remove(dir.file("calls.txt"));
    writeFile(dir.file("script.py"), scriptOf(LOG_STYLE_PYTHON, recordsCarrying(hostile.text)));
    ASSERT_EQ(runPython(dir, "script.py"), 0) << readLines(dir.file("python.out")).size() << " lines of output";
    EXPECT_FALSE(std::filesystem::exists(dir.file("PWNED")));
    const auto calls = readLines(dir.file("calls.txt"));
    if (hostile.utf8) {
      EXPECT_EQ(calls, expectedPythonCalls(hostile.text));
    } else {
      // Bytes that are not valid UTF-8 cannot come back unchanged through a Python str, so only
      // the number of calls is compared.
      EXPECT_EQ(calls.size(), expectedPythonCalls(hostile.text).size());
    }
  }
}

TEST(CommandScriptSafety, ToolkitScriptsParse) {
  TempDir dir;
  std::string script = makeApiCommandFormatter(LOG_STYLE_TOOLKIT)->header() + "\n";
  for (const auto& hostile : hostileTexts()) {
    auto records = recordsCarrying(hostile.text);
    // The text stands at both ends of a comma-separated path list, so it is also tested next to
    // the separators; the record after it has the text behind a device prefix.
    records.push_back(GetInfo(hostile.text + ",/dev1/x," + hostile.text, 1));
    records.push_back(SetDoubleInfo("/dev1/" + hostile.text, 1));
    script += scriptOf(LOG_STYLE_TOOLKIT, records);
  }
  writeFile(dir.file("toolkit.py"), script);
  // ast.parse checks the syntax without running anything, so the stub is not needed. Opening the
  // file as UTF-8 also fails on any raw invalid byte, which means such bytes must have been
  // escaped.
  ASSERT_EQ(runPython(dir, "-c \"import ast, sys; ast.parse(open(sys.argv[1], encoding='utf-8').read())\" toolkit.py"),
            0)
      << readLines(dir.file("python.out")).back();
  EXPECT_FALSE(std::filesystem::exists(dir.file("PWNED")));
}

// The literals of one line: every literal must close on its line. Matlab: '...' with '' inside; a % outside a
// literal starts a comment. C#: "..." with backslash escapes; // outside a literal starts a comment.
std::optional<std::vector<std::string>> literalsOf(LogStyle style, const std::string& line) {
  std::vector<std::string> literals;
  const char quote = style == LOG_STYLE_MATLAB ? '\'' : '"';
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    // Comment starts are looked for only here, between literals; the inner loop uses up a whole
    // literal, so a % or // inside one does not end the scan.
    if (style == LOG_STYLE_MATLAB && c == '%') break;
    if (style == LOG_STYLE_DOTNET && line.compare(i, 2, "//") == 0) break;
    if (c != quote) {
      ++i;
      continue;
    }
    std::string body;
    bool closed = false;
    for (++i; i < line.size(); ++i) {
      // The doubled quote has to be tested before the closing quote, or 'a''b' would be read as
      // two literals. Bodies stay undecoded, so this one is returned as a''b.
      if (style == LOG_STYLE_MATLAB && line[i] == '\'' && i + 1 < line.size() && line[i + 1] == '\'') {
        body += "''";
        ++i;
      } else if (style == LOG_STYLE_DOTNET && line[i] == '\\' && i + 1 < line.size()) {
        body += line.substr(i, 2);
        ++i;
      } else if (line[i] == quote) {
        closed = true;
        ++i;
        break;
      } else {
        body += line[i];
      }
    }
    if (!closed) return std::nullopt;
    literals.push_back(body);
  }
  return literals;
}

std::string utf8Of(int codePoint) {
  if (codePoint < 0x80) return std::string(1, static_cast<char>(codePoint));
  if (codePoint < 0x800) {
    return {static_cast<char>(0xC0 | (codePoint >> 6)), static_cast<char>(0x80 | (codePoint & 0x3F))};
  }
  return {static_cast<char>(0xE0 | (codePoint >> 12)), static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F)),
          static_cast<char>(0x80 | (codePoint & 0x3F))};
}

// What a Matlab literal passed through sprintf denotes, and what a C# literal denotes.
std::string decodeLiteral(LogStyle style, const std::string& body) {
  std::string text;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    // literalsOf lets a quote into a Matlab body only as a doubled pair, so the second one can be
    // skipped unseen.
    if (style == LOG_STYLE_MATLAB && c == '\'' ) {
      text += '\'';
      ++i;
    } else if (style == LOG_STYLE_MATLAB && c == '%' && i + 1 < body.size() && body[i + 1] == '%') {
      text += '%';
      ++i;
    } else if (c == '\\' && i + 1 < body.size()) {
      const char e = body[++i];
      // The two strings run in parallel: the position of the letter in the first gives the control
      // character in the second.
      const std::string named = "abfnrtv";
      const std::string value = "\a\b\f\n\r\t\v";
      if (named.find(e) != std::string::npos) {
        text += value[named.find(e)];
      } else if (style == LOG_STYLE_MATLAB && e >= '0' && e <= '7') {
        int code = 0;
        size_t n = 0;
        // At most three octal digits belong to the escape: \012 gives 10, a line feed, and a
        // fourth digit would be ordinary text. The loop stops one past the last digit, so --i
        // makes up for the ++i of the outer loop.
        for (; n < 3 && i < body.size() && body[i] >= '0' && body[i] <= '7'; ++n, ++i) code = code * 8 + (body[i] - '0');
        --i;
        text += static_cast<char>(code);
      } else if (style == LOG_STYLE_DOTNET && e == 'u') {
        // The four digits after the u are read as hex; i then rests on the last of them and the
        // outer loop steps past it.
        text += utf8Of(std::stoi(body.substr(i + 1, 4), nullptr, 16));
        i += 4;
      } else if (style == LOG_STYLE_DOTNET && e == '0') {
        text += '\0';
      } else {
        // What remains stands for itself, such as an escaped backslash or quote.
        text += e;
      }
    } else {
      text += c;
    }
  }
  return text;
}

// The lines of a script: C# ends a line at U+0085, U+2028 and U+2029 too.
std::vector<std::string> scriptLines(LogStyle style, const std::string& text) {
  // Starting with one empty line keeps back() valid and makes the result one larger than the
  // number of line ends, even for an empty text.
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < text.size(); ++i) {
    size_t end = text[i] == '\n' ? 1 : 0;
    if (style == LOG_STYLE_DOTNET) {
      for (const char* unicode : {"\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"}) {
        if (text.compare(i, std::strlen(unicode), unicode) == 0) end = std::strlen(unicode);
      }
    }
    if (end == 0) {
      lines.back() += text[i];
    } else {
      lines.emplace_back();
      // The loop adds the last step itself: a three-byte line end moves i by 2 here.
      i += end - 1;
    }
  }
  return lines;
}

TEST(CommandScriptSafety, MatlabAndDotNetLiteralsCloseOnTheirLineAndDenoteTheText) {
  for (LogStyle style : {LOG_STYLE_MATLAB, LOG_STYLE_DOTNET}) {
    const auto benign = recordsCarrying("x");
    for (const auto& hostile : hostileTexts()) {
      SCOPED_TRACE(hostile.name);
      const auto records = recordsCarrying(hostile.text);
      auto formatter = makeApiCommandFormatter(style);
      // The second formatter gets the same kinds of record with the text "x", so both are in the
      // same state at each step. Equal line counts then show that the text itself added no line.
      auto benignFormatter = makeApiCommandFormatter(style);
      for (size_t r = 0; r < records.size(); ++r) {
        const std::string text = formatter->format(records[r]).value();
        ASSERT_EQ(scriptLines(style, text).size(),
                  scriptLines(style, benignFormatter->format(benign[r]).value()).size())
            << records[r].asString();
        bool denoted = false;
        for (const auto& line : scriptLines(style, text)) {
          const auto literals = literalsOf(style, line);
          ASSERT_TRUE(literals.has_value()) << style << ": " << line.substr(0, 200);
          // One literal that decodes to exactly the text is enough; others, such as command names,
          // need not match.
          for (const auto& literal : *literals) denoted = denoted || decodeLiteral(style, literal) == hostile.text;
        }
        // These three kinds are not required to show the text in a literal: begin and end carry
        // none, and a module creation only has to keep its literals closed and its line count
        // unchanged.
        const bool carriesLiteral = !records[r].get<ModuleCreateInfo>() && !records[r].get<TransactionBeginInfo>() &&
                                    !records[r].get<TransactionEndInfo>();
        if (carriesLiteral) {
          EXPECT_TRUE(denoted) << style << ": " << records[r].asString() << ": " << text.substr(0, 200);
        }
      }
    }
  }
}

TEST(CommandScriptSafety, TelnetGivesOneLineWithoutControlBytesPerRecord) {
  for (const auto& hostile : hostileTexts()) {
    SCOPED_TRACE(hostile.name);
    auto telnet = makeApiCommandFormatter(LOG_STYLE_TELNET);
    for (const auto& record : recordsCarrying(hostile.text)) {
      const std::string text = telnet->format(record).value();
      // The unsigned type matters: as a signed char, the bytes of a UTF-8 text would be negative
      // and count as below 0x20. That range includes the line feed, so the check also proves that
      // each record stays on one line.
      for (unsigned char c : text) ASSERT_FALSE(c < 0x20 || c == 0x7F) << record.asString();
    }
  }
}

}  // namespace
}  // namespace oxmira
