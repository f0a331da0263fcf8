#include <gtest/gtest.h>

#include <kj/string.h>
#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "utils/clonable.h"
#include "utils/exception_report.h"
#include "utils/observer_ptr.h"
#include "utils/pather.h"
#include "utils/scope_exit.h"
#include "utils/shared_only.h"
#include "utils/string_utils.h"
#include "utils/string_view_conv.h"
#include "utils/type_names.h"
#include "utils/typed_value.h"

namespace oxmira {
namespace {

TEST(AlphanumCompare, NaturalOrder) {
  const struct {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"dev2", "dev10", -1}, {"dev10", "dev10a", -1}, {"x01", "x1", 0},  {"a", "a1", -1},
      {"a1", "ab", -1},      {"abc", "abd", -1},      {"", "a", -1},     {"", "", 0},
      {"b", "a", 1},         {"1", "a", -1},          {"a9", "a10", -1}, {"x2y", "x2z", -1},
  };
  for (const auto& c : cases) {
    const auto result = alphanumCompare(c.a, c.b);
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(alphanumCompare("abc", "abd"), -1);
  std::vector<std::string> names{"dev10", "dev2", "dev1"};
  std::sort(names.begin(), names.end(), AlphanumLess());
  EXPECT_EQ(names, (std::vector<std::string>{"dev1", "dev2", "dev10"}));
}

TEST(IsInList, TrimsPiecesNotItem) {
  EXPECT_TRUE(isInList("dev1, DEV2 ,dev3", "dev2"));
  EXPECT_TRUE(isInList("dev1, DEV2 ,dev3", "dev3"));
  EXPECT_FALSE(isInList("dev1, DEV2 ,dev3", "dev4"));
  EXPECT_FALSE(isInList(",,,", ""));
  EXPECT_FALSE(isInList("dev1", " dev1"));
}

TEST(RawByteArray, CopiesAndTerminates) {
  std::vector<char> four(4, 'x');
  EXPECT_TRUE(toRawByteArray("abc", std::span<char>(four)));
  EXPECT_EQ(std::string(four.data(), 4), std::string("abc\0", 4));
  std::vector<char> three(3, 'x');
  EXPECT_FALSE(toRawByteArray("abc", std::span<char>(three)));
  EXPECT_EQ(std::string(three.data(), 3), std::string("ab\0", 3));
  std::vector<uint8_t> one(1, 'x');
  EXPECT_FALSE(toRawByteArray("", std::span<uint8_t>(one)));
  EXPECT_EQ(one[0], 0);
  EXPECT_FALSE(toRawByteArray("abc", std::span<char>()));
  const char withNul[] = {'a', 'b', '\0', 'c'};
  EXPECT_EQ(fromRawByteArray(std::span<const char>(withNul, 4)), "ab");
  const char without[] = {'a', 'b'};
  EXPECT_EQ(fromRawByteArray(std::span<const char>(without, 2)), "ab");
  EXPECT_EQ(toCheckedString(nullptr), "");
  EXPECT_EQ(toCheckedString("x"), "x");
}

TEST(ScopeExit, RunsOnceAndReportsFailures) {
  int runs = 0;
  {
    ScopeExit guard([&] { ++runs; });
    ScopeExit moved(std::move(guard));
  }
  EXPECT_EQ(runs, 1);
  testing::internal::CaptureStderr();
  {
    ScopeExit guard([] { throw std::runtime_error("boom"); });
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Exception caught in ScopeExit dtor: boom\n");
}

TEST(ExceptionReport, Lines) {
  const struct {
    std::exception_ptr exception;
    const char* context;
    std::string line;
  } cases[] = {
      {std::make_exception_ptr(std::runtime_error("boom")), nullptr, "Exception caught: boom\n"},
      {std::make_exception_ptr(42), "ctx", "Exception caught in ctx: Unknown exception.\n"},
      {nullptr, "ctx", ""},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    detail::logExceptionToClog(c.exception, c.context, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
  }
}

TEST(StringViews, Conversions) {
  const kj::String empty;
  const StringViewConv<StringTermination::nullTerminated> view(empty);
  EXPECT_EQ(view.size(), 0u);
  const kj::StringPtr asKj = view;
  EXPECT_EQ(asKj.size(), 0u);
  EXPECT_STREQ(asKj.cStr(), "");
  const std::string text = "abc";
  const StringViewConv<StringTermination::nullTerminated> fromStd(text);
  EXPECT_STREQ(static_cast<const char*>(fromStd), "abc");
  EXPECT_EQ(kj::StringPtr(fromStd), kj::StringPtr("abc"));
  const kj::StringPtr kjText = "hello";
  EXPECT_EQ(std::string_view(StringViewConv<StringTermination::nullTerminated>(kjText)), "hello");
  const auto bytes = kj::heapArray<unsigned char>({1, 2, 3});
  EXPECT_EQ(StringViewConv<StringTermination::notTerminated>(bytes).size(), 3u);
  const kj::String owned = StringViewToOwningConv(std::string_view("xyz"));
  EXPECT_EQ(owned, kj::StringPtr("xyz"));
  const std::string copy = StringViewToOwningConv(kj::StringPtr("q"));
  EXPECT_EQ(copy, "q");
  const kj::Array<const unsigned char> array = StringViewToOwningConv(std::string_view("ab"));
  EXPECT_EQ(array.size(), 2u);
}

TEST(TypeNames, PrettyNamesAndNullMutex) {
  EXPECT_EQ(utils::PrettyName<uint8_t>::get(), "uint8_t");
  EXPECT_EQ(utils::PrettyName<int64_t>::get(), "int64_t");
  utils::detail::NullMutex mutex;
  EXPECT_TRUE(mutex.try_lock());
}

struct Tracked : SharedOnly<Tracked>, std::enable_shared_from_this<Tracked> {
  explicit Tracked(int v) : value(v) {}
  void init() override { selfAtInit = shared_from_this(); }
  int value;
  std::shared_ptr<Tracked> selfAtInit;
};

struct Shape : utils::Clonable<Shape> {
  std::unique_ptr<Shape> doClone() const override { return std::make_unique<Shape>(*this); }
  int sides = 3;
};

TEST(SharedHelpers, SharedOnlyClonableTypedValue) {
  const auto object = Tracked::makeShared(7);
  EXPECT_EQ(object->value, 7);
  EXPECT_EQ(object->selfAtInit, object);
  object->selfAtInit.reset();
  Shape shape;
  shape.sides = 5;
  EXPECT_EQ(shape.clone()->sides, 5);
  const TypedValue<std::string, PathTag> path("/a");
  EXPECT_EQ(fmt::format("[{:>4}]", path), "[  /a]");
  EXPECT_LT((TypedValue<int, PathTag>(1)), (TypedValue<int, PathTag>(2)));
}

TEST(Pather, Expansion) {
  Pather pather("device", "dev1234");
  pather.arg("index", uint64_t{3});
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/$device$/demods/$index$/rate", "/dev1234/demods/3/rate"},
      {"/$device$/pids/$pid$/p", "/dev1234/pids/$pid$/p"},
      {"$$", "$$"},
      {"$$x$", "$$x$"},
      {"$a$b$", "$a$b$"},
      {"$Device$", "$Device$"},
      {"", ""},
      {"no placeholder", "no placeholder"},
      {"$device", "$device"},
      {"$device$$index$", "dev12343"},
  };
  for (const auto& c : cases) EXPECT_EQ(pather.expand(c.in), c.out) << c.in;
  pather.arg("device", "dev9");
  pather.arg("a", "$index$");
  EXPECT_EQ(pather.str("$device$ $a$b$"), "dev9 $index$b$");
  pather.multipleArgs("n", int32_t{-5});
  EXPECT_EQ(pather.expandPartial("$n$"), "-5");
  pather.arg("max", UINT64_MAX);
  EXPECT_EQ(pather.expand("$max$"), "18446744073709551615");
  Pather copy = pather;
  pather.clear();
  EXPECT_EQ(pather.expand("$device$"), "$device$");
  EXPECT_EQ(pather.str(), "");
  EXPECT_EQ(copy.expand("$device$"), "dev9");
}

TEST(ObserverPtr, PointsWithoutOwningAndRefusesNull) {
  int value = 3;
  ObserverPtr<int> pointer(&value);
  *pointer = 4;
  EXPECT_EQ(value, 4);
  EXPECT_TRUE(pointer);
  EXPECT_EQ(pointer, ObserverPtr<int>(&value));
  const ObserverPtr<std::vector<int>> none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.get(), nullptr);
  try {
    (void)none->size();
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("Attempt to use uninitialized ObserverPtr"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace oxmira
