// The message table, the message collection and the exception that ends a compilation.

#include <gtest/gtest.h>

#include <boost/format.hpp>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "support/exception_message.h"
#include "vxAWG/vxAWGCompilerLib/common/compiler_message_collection.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"

namespace oxmira {
namespace {

// Covers both ways to read the table: indexing returns the raw text with its placeholders, format
// fills them in. Placeholders are numbered, so a text may repeat an argument or use them out of
// order.
TEST(ErrorMessages, FormatsPlaceholdersInOrder) {
  EXPECT_EQ(ErrorMessages::messages.size(), 257u);
  EXPECT_EQ(errMsg[ErrorMessageT(0)], "%1% command without valid register");
  EXPECT_EQ(errMsg.format(ErrorMessageT::alreadyDefined, "x"),
            "tried to define 'x' but it is already defined");
  // This text fixes one decimal, so 1234.56 is rounded to 1234.6 and 1000.0 keeps its zero.
  EXPECT_EQ(errMsg.format(ErrorMessageT(51), 1234.56, 1000.0),
            "waveforms are not fitting into wave memory (1234.6 kSa over a maximum of 1000.0 kSa)");
  // A single argument fills both places where the text names it.
  EXPECT_EQ(errMsg.format(ErrorMessageT(1), "ld"), "opcode ld register ld not given");
  // The third argument comes first in the result and the second appears twice, so callers must
  // follow the numbering, not the reading order.
  EXPECT_EQ(errMsg.format(ErrorMessageT(99), 5, 3, std::string("rate")),
            "rate value 5 is larger than the maximum possible value 3, will be capped to 3");
  // Mixed integer types are accepted, and the short has to print as the number 3.
  EXPECT_EQ(errMsg.format(ErrorMessageT(4), "addi", 7u, short{3}, 2ul),
            "instruction addi (opcode 7) expects at least 3 argument(s), 2 argument(s) given");
  // Without a precision in the text, a double prints with six significant digits.
  EXPECT_EQ(errMsg.format(ErrorMessageT(5), 1.0 / 3, 32), "value 0.333333 is out of range for 32 bits");
  EXPECT_EQ(errMsg[ErrorMessageT::unexpectedError], "unexpected error");
}

// Every text of the table, with as many arguments as it takes (text and whole numbers in turn), reads as the
// formatting library renders it, and so does each text with one argument too many or too few (an error there).
TEST(ErrorMessages, EveryTextReadsAsTheFormattingLibraryRendersIt) {
  // The library's own rendering, as a program's format strings get it.
  const auto rendered = [](const std::string& text, const std::vector<ErrorMessages::Argument>& arguments) {
    // The two sides throw different exception types, so each turns its failure into the same
    // "(error)" text. The comparison then also demands that both fail for the same argument
    // counts.
    try {
      return formatProgramText(text, arguments);
    } catch (const ProgramTextFormatError&) {
      return std::string("(error)");
    }
  };
  const auto ours = [](ErrorMessageT key, const std::vector<ErrorMessages::Argument>& arguments) {
    try {
      return errMsg.formatArguments(key, arguments);
    } catch (const boost::io::format_error&) {
      return std::string("(error)");
    }
  };
  int checked = 0;
  for (const auto& [key, text] : ErrorMessages::messages) {
    // Eleven counts per text, from 0 to 10, whatever number the text really takes.
    for (std::size_t count = 0; count <= 10; ++count) {
      std::vector<ErrorMessages::Argument> arguments;
      for (std::size_t n = 0; n < count; ++n) {
        // The kinds take turns by position: n = 0 gives "arg0", n = 1 gives -12345, n = 2 the
        // largest 64-bit unsigned value, n = 3 "arg3". That last number would show up as negative
        // if it passed through a signed type.
        if (n % 3 == 0) arguments.emplace_back("arg" + std::to_string(n));
        if (n % 3 == 1) arguments.emplace_back(-12345LL * static_cast<long long>(n));
        if (n % 3 == 2) arguments.emplace_back(18446744073709551615ULL);
      }
      EXPECT_EQ(ours(key, arguments), rendered(text, arguments)) << text << " with " << count << " arguments";
      ++checked;
    }
  }
  // Proves that the loops visited the whole table, 2827 combinations, and did not pass by
  // comparing nothing.
  EXPECT_EQ(checked, 257 * 11);
}

TEST(ErrorMessages, RefusesUnknownKeysAndWrongArgumentCounts) {
  // 47 and 53 are gaps among the keys, so a number between two valid keys is not necessarily valid
  // itself.
  for (const int key : {47, 53, -1, 259}) {
    EXPECT_EQ(testing::messageOf<std::out_of_range>([key] { (void)errMsg[ErrorMessageT(key)]; }),
              "map::at:  key not found");
    // The key is looked up before the arguments are formatted, so the exception is the same as for
    // indexing.
    EXPECT_THROW(errMsg.format(ErrorMessageT(key), 1), std::out_of_range);
  }
  // The text has one placeholder: no argument is refused, and so are two.
  EXPECT_ANY_THROW(errMsg.format(ErrorMessageT::alreadyDefined));
  EXPECT_ANY_THROW(errMsg.format(ErrorMessageT::alreadyDefined, "a", "b"));
}

// An empty text is replaced by a default, so what() has something to show.
TEST(CompilerException, NamesItselfWhenEmpty) {
  EXPECT_STREQ(CompilerException("").what(), "Compiler Exception");
  EXPECT_STREQ(CompilerException("Error in sequence").what(), "Error in sequence");
}

TEST(CompilerMessageCollection, KeepsOneMessagePerLineAndText) {
  CompilerMessageCollection collection;
  // A line of -1 in the calls below stands for this current line, hence the 7 expected for the
  // first message.
  collection.setLineNr(7);
  collection.warningMessage("same", -1);
  collection.errorMessage("same\n", -1);  // repeats the warning: dropped, yet an error all the same
  EXPECT_TRUE(collection.hadCompilerError());
  // The same text on another line is a message of its own.
  collection.errorMessage("same", 8);
  // Only one trailing newline is removed, so "two\n" remains.
  collection.infoMessage("two\n\n", 2);
  collection.errorMessage("", 9);
  collection.errorMessage("", 9);
  // Six calls leave four messages. The assertion stops the test here if not, since the lines below
  // index into them.
  ASSERT_EQ(collection.messages.size(), 4u);
  // The dropped repetition does not turn the recorded warning into an error.
  EXPECT_EQ(collection.messages[0].type, CompilerMessage::warning);
  EXPECT_EQ(collection.messages[0].line, 7);
  EXPECT_EQ(collection.messages[1].line, 8);
  EXPECT_EQ(collection.messages[2].text, "two\n");
  EXPECT_EQ(collection.messages[2].type, CompilerMessage::info);
  EXPECT_EQ(collection.messages[3].text, "");
  EXPECT_TRUE(collection.hadCompilerError());

  // Clears the messages, the error flag and the memory of what was already reported, but not the
  // current line.
  collection.reset();
  EXPECT_TRUE(collection.messages.empty());
  EXPECT_FALSE(collection.hadCompilerError());
  EXPECT_EQ(collection.getLineNr(), 7);
  collection.warningMessage("same", -1);  // recorded again after the reset
  // Takes the line first and stores it unchanged, so -3 stays -3.
  collection.parserMessage(-3, "syntax error");
  EXPECT_EQ(collection.messages.size(), 2u);
  EXPECT_EQ(collection.messages[1].line, -3);
  EXPECT_EQ(collection.messages[1].type, CompilerMessage::error);
  // A parser message has the type error but does not set this flag, so the flag alone does not
  // tell that a syntax error was recorded.
  EXPECT_FALSE(collection.hadCompilerError());
}

TEST(CompilerMessage, PrintsTypeLineAndText) {
  struct Case {
    CompilerMessage message;
    bool omitLine;
    const char* printed;
  };
  // The line is printed only when it is positive and not omitted: 1 appears, 0 and -1 do not. An
  // unknown type has an empty name, which leaves the leading space in the last row.
  const Case cases[] = {
      {{CompilerMessage::error, 12, "division by zero"}, false, "Compiler Error (line: 12): division by zero"},
      {{CompilerMessage::error, 12, "division by zero"}, true, "Compiler Error: division by zero"},
      {{CompilerMessage::warning, 0, "w"}, false, "Warning: w"},
      {{CompilerMessage::error, -1, "e"}, false, "Compiler Error: e"},
      {{CompilerMessage::info, 1, "i"}, false, "Info (line: 1): i"},
      {{static_cast<CompilerMessage::CompilerMessageType>(7), 3, "odd"}, false, " (line: 3): odd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.message.str(c.omitLine), c.printed);
  }
}

}  // namespace
}  // namespace oxmira
