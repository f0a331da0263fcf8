/*
 * Checks how module parameters store, clamp, report and hand out the values they are set to. Most
 * tests declare parameters through a factory that writes into one map and mutex of the fixture,
 * while a few build them directly or through the builder. A test then sets values and looks at
 * what is held, whether the change mark is up, how often the callback ran and what the user was
 * told. A new parameter starts out marked as changed, so tests of the mark run an update first,
 * which hands the value out and clears the mark. Warnings are read from a log capture while one
 * exists, and from the standard error stream otherwise.
 */
#include "modules/common/module_param.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "logging/log_capture.h"
#include "modules/common/module_param_factory.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_node_tree.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/instances/core_advisor_wave.h"
#include "nodes/common/instances/core_vector_data.h"

namespace oxmira {
namespace {

using logging::testing::LogCapture;

// GoogleTest builds a new fixture for each test, so the map starts empty and the callback count at
// 0; paths such as "/d" can be used again in another test without clashing.
class ModuleParamTest : public ::testing::Test {
 protected:
  // Returns a new factory on every call, yet they all register into the same map under the same
  // mutex, so a temporary factory is enough for one declaration.
  ModuleParamFactory factory() { return ModuleParamFactory(params, valueMutex); }
  // Finds the stamp by trying the node as a double, then as an integer. Other node types give 0,
  // which cannot pass for a real stamp here because the expected ones start at 1. A path missing
  // from the tree throws from at().
  TickType stampOf(const CoreNodeTree& tree, const std::string& path) {
    const auto& node = tree.at(path);
    if (auto d = std::dynamic_pointer_cast<VxData<CoreDouble>>(node)) return d->last().timestamp;
    if (auto i = std::dynamic_pointer_cast<VxData<CoreInteger>>(node)) return i->last().timestamp;
    return 0;
  }

  // A mutex cannot be copied, so parameters refer to this one. It is declared before the map and
  // therefore destroyed after it, which keeps it alive for as long as the map holds parameters.
  std::mutex valueMutex;
  ModuleParamMap params;
  int callbacks = 0;

 public:
  // Public because the tests, which are classes derived from the fixture, name it as
  // &ModuleParamTest::count; C++ refuses that form of member pointer for a protected member.
  void count() { ++callbacks; }
};

TEST_F(ModuleParamTest, ReadsHandOutChangedSubscribedParametersStampedWithTheReadCount) {
  std::shared_ptr<ModuleParamDouble> a;
  std::shared_ptr<ModuleParamInt> b;
  std::shared_ptr<ModuleParamString> hidden;
  factory().makeParam(a, "a", 1.5, ParamLimits<double>(), ModuleParamTraits::Normal);
  factory().makeParam(b, "b", int64_t{3}, ParamLimits<int64_t>(), ModuleParamTraits::Normal);
  factory().makeParam(hidden, "c", std::string("x"), ParamLimits<std::string>{}, ModuleParamTraits::Normal);
  // The factory subscribes what it declares, so this parameter has to be unsubscribed by hand to
  // be left out of the reads.
  hidden->unsubscribe();

  CoreNodeTree first;
  for (auto& [path, param] : params) param->update(first);
  // Three parameters are registered and none was set, yet two nodes arrive: a declared value
  // counts as changed until its first read, and the unsubscribed text is skipped.
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(stampOf(first, "/a"), 1u);
  EXPECT_EQ(stampOf(first, "/b"), 1u);

  b->set(int64_t{4});
  CoreNodeTree second;
  for (auto& [path, param] : params) param->update(second);
  // Of the two subscribed parameters, b alone was set since the first read. So "/a" is absent, and
  // "/b" carries stamp 2 after its 1.
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(stampOf(second, "/b"), 2u);
  EXPECT_FALSE(b->hasChanged());
}

TEST_F(ModuleParamTest, UnchangedValuesNeitherMarkNorCallBack) {
  std::shared_ptr<ModuleParamDouble> d;
  std::shared_ptr<ModuleParamInt> i;
  std::shared_ptr<ModuleParamString> s;
  factory().makeParam(d, "d", 1.0, this, &ModuleParamTest::count, ParamLimits<double>(), ModuleParamTraits::Normal);
  factory().makeParam(i, "i", int64_t{5}, this, &ModuleParamTest::count, ParamLimits<int64_t>(),
                      ModuleParamTraits::Normal);
  factory().makeParam(s, "s", std::string("t"), this, &ModuleParamTest::count, ParamLimits<std::string>{},
                      ModuleParamTraits::Normal);
  CoreNodeTree tree;
  // Clears the marks left by the declarations; without this read the hasChanged checks below would
  // see those instead of the effect of the sets.
  for (auto& [path, param] : params) param->update(tree);

  // A step of 1e-13 at 1.0 lies below what counts as a significant difference, so it is treated
  // like setting the same value again.
  d->set(1.0 + 1e-13);
  i->set(int64_t{5});
  s->set(std::string("t"));
  EXPECT_EQ(callbacks, 0);
  EXPECT_FALSE(d->hasChanged());
  EXPECT_FALSE(i->hasChanged());
  EXPECT_FALSE(s->hasChanged());
  EXPECT_DOUBLE_EQ(d->getDouble(), 1.0 + 1e-13);  // stored all the same

  d->set(1.1);
  EXPECT_EQ(callbacks, 1);
  EXPECT_TRUE(d->hasChanged());
}

TEST_F(ModuleParamTest, ClampingAtAReachedLimitStillCountsAsAChangeUnlessABindingHoldsIt) {
  LogCapture log;
  std::shared_ptr<ModuleParamDouble> d;
  std::shared_ptr<ModuleParamInt> i;
  factory().makeParam(d, "d", 10.0, this, &ModuleParamTest::count, ParamLimits<double>(0, 10),
                      ModuleParamTraits::Normal);
  factory().makeParam(i, "i", int64_t{10}, this, &ModuleParamTest::count, ParamLimits<int64_t>(0, 10),
                      ModuleParamTraits::Normal);
  // The parameter already holds 10, so clamping 11 to 10 leaves the value as it was. The callback
  // runs all the same, which is why two such sets give a count of 2.
  d->set(11.0);
  i->set(int64_t{11});
  EXPECT_EQ(d->getDouble(), 10.0);
  EXPECT_EQ(i->getInt(), 10);
  EXPECT_EQ(callbacks, 2);
  EXPECT_NE(log.text().find("Module parameter /d clamped from 11 to 10"), std::string::npos);

  // The same declarations, now tied to variables that supply the starting value 10. Here a set of
  // 11 that ends at the held 10 is no change, so the count stays at 2.
  double bound = 10.0;
  int64_t boundInt = 10;
  factory().makeParam(d, "bd", &bound, this, &ModuleParamTest::count, ParamLimits<double>(0, 10),
                      ModuleParamTraits::Normal);
  factory().makeParam(i, "bi", &boundInt, this, &ModuleParamTest::count, ParamLimits<int64_t>(0, 10),
                      ModuleParamTraits::Normal);
  d->set(11.0);
  i->set(int64_t{11});
  EXPECT_EQ(callbacks, 2);
  EXPECT_EQ(bound, 10.0);
}

TEST_F(ModuleParamTest, ClampTextsAndTheDefaultMessage) {
  LogCapture log;
  std::shared_ptr<ModuleParamDouble> rate;
  std::shared_ptr<ModuleParamInt> x;
  // The first text serves the lower limit and the second the upper one. Placeholder 3 is the limit
  // that was hit: 500 gives "200.0" and 0 gives "0.1", both through %3$.1f.
  factory().makeParam(rate, "refreshrate", 5.0,
                      ParamLimits<double>(0.1, 200.0, "A refresh rate smaller than %3$.1f Hz is not beneficial.",
                                          "A refresh rate larger than %3$.1f Hz is not beneficial."),
                      ModuleParamTraits::Normal);
  // Spells out the arguments of a clamp text: 1 is the path, 2 the value asked for and 3 the
  // limit, so setting 0 with a minimum of 1 yields "/x 0 1".
  factory().makeParam(x, "x", int64_t{5}, ParamLimits<int64_t>(1, 9, "%1$s %2$s %3$s %4$s"), ModuleParamTraits::Normal);
  rate->set(500.0);
  rate->set(0.0);
  x->set(int64_t{0});
  const std::string text = log.text();
  EXPECT_NE(text.find("A refresh rate larger than 200.0 Hz is not beneficial."), std::string::npos);
  EXPECT_NE(text.find("A refresh rate smaller than 0.1 Hz is not beneficial."), std::string::npos);
  EXPECT_NE(text.find("/x 0 1"), std::string::npos);  // a surplus placeholder is no error
}

// The default clamp text writes a double in its shortest exact form: a limit of 599999999.99 never reads as 6e+08,
// nor 1e-15 as 0.
TEST_F(ModuleParamTest, TheDefaultClampTextWritesDoublesExactly) {
  struct Case {
    double min, max, set;
    const char* text;
  };
  // The limits and values need more digits than the six a stream writes by default: 1234567890.125
  // would come out as 1.23457e+09. The rows with 1e30 show that the exponent form is still used
  // where it is shorter.
  const Case cases[] = {
      {0.01, 599999999.99, 1e30, "Module parameter /d clamped from 1e+30 to 599999999.99"},
      {0.01, 599999999.99, -1e30, "Module parameter /d clamped from -1e+30 to 0.01"},
      {1e-15, 0.1, 0.0, "Module parameter /d clamped from 0 to 1e-15"},
      {0.0, 141006541.2, 1234567890.125, "Module parameter /d clamped from 1234567890.125 to 141006541.2"},
  };
  for (const Case& c : cases) {
    std::shared_ptr<ModuleParamDouble> d;
    // Each row declares "/d" afresh, starting at its minimum. In the second and third rows the set
    // is thus clamped to the value already held, and the warning must come even so.
    factory().makeParam(d, "d", c.min, ParamLimits<double>(c.min, c.max), ModuleParamTraits::Normal);
    ::testing::internal::CaptureStderr();
    d->set(c.set);
    // No log capture exists in this test, so the warning goes to the standard error stream.
    // Comparing the whole output also rules out a second line.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string("Warning: ") + c.text + "\n") << c.text;
  }
}

TEST_F(ModuleParamTest, DoublesTakeNaNAndClampInfinities) {
  std::shared_ptr<ModuleParamDouble> d;
  factory().makeParam(d, "d", 1.0, ParamLimits<double>(), ModuleParamTraits::Normal);
  CoreNodeTree tree;
  d->update(tree);
  d->set(std::nan(""));
  EXPECT_TRUE(std::isnan(d->getDouble()));
  // Clears the mark set by the first NaN, so that the next check shows that NaN after NaN is no
  // change, although NaN never equals itself under ==.
  d->update(tree);
  d->set(std::nan(""));
  EXPECT_FALSE(d->hasChanged());
  // Limits left at their default still bound the value to the finite doubles, so an infinity
  // becomes the largest or the lowest one.
  d->set(std::numeric_limits<double>::infinity());
  EXPECT_EQ(d->getDouble(), std::numeric_limits<double>::max());
  d->set(-std::numeric_limits<double>::infinity());
  EXPECT_EQ(d->getDouble(), std::numeric_limits<double>::lowest());
  // The lowest double is far below the integer range, so reading it as an integer saturates
  // instead of overflowing.
  EXPECT_EQ(d->getInt(), std::numeric_limits<int64_t>::min());
}

TEST_F(ModuleParamTest, IntegersFromDoublesTruncateSaturateAndRefuseNaN) {
  LogCapture log;
  std::shared_ptr<ModuleParamInt> i;
  std::shared_ptr<ModuleParamInt> limited;
  factory().makeParam(i, "i", int64_t{7}, ParamLimits<int64_t>(), ModuleParamTraits::Normal);
  factory().makeParam(limited, "l", int64_t{0}, ParamLimits<int64_t>(-5, 5), ModuleParamTraits::Normal);
  // Fractions are cut toward zero, so -2.9 gives -2 and not -3. The value 9.3e18 lies just above
  // the largest 64-bit integer, about 9.22e18, and tests saturation close to the edge.
  const struct {
    double in;
    int64_t out;
  } cases[] = {{2.9, 2},
               {-2.9, -2},
               {1e300, std::numeric_limits<int64_t>::max()},
               {-std::numeric_limits<double>::infinity(), std::numeric_limits<int64_t>::min()},
               {9.3e18, std::numeric_limits<int64_t>::max()}};
  for (const auto& c : cases) {
    i->setImpl(c.in, false);
    EXPECT_EQ(i->getInt(), c.out) << c.in;
  }
  i->setImpl(std::nan(""), false);
  // The refused NaN leaves the value of the last row in place. That row must therefore stay last,
  // or this expectation has to change with it.
  EXPECT_EQ(i->getInt(), std::numeric_limits<int64_t>::max());
  EXPECT_NE(log.text().find("cannot take NaN"), std::string::npos);
  // Infinity is first brought into the integer range and then to the parameter's own limit of 5.
  limited->setImpl(std::numeric_limits<double>::infinity(), false);
  EXPECT_EQ(limited->getInt(), 5);
}

// A value the parameter stores otherwise than it was set (clamped, truncated, NaN refused) is told to the user:
// in the log while logging is on, on the standard error stream while it is off (as it is until a caller starts
// it), never lost.
TEST_F(ModuleParamTest, ValueChangesOnSetReachTheUserWithLoggingOnOrOff) {
  std::shared_ptr<ModuleParamInt> count;
  std::shared_ptr<ModuleParamInt> mapping;
  factory().makeParam(count, "samplecount", int64_t{100}, ParamLimits<int64_t>(2, 100000),
                      ModuleParamTraits::Normal);
  factory().makeParam(mapping, "xmapping", int64_t{0}, ParamLimits<int64_t>(0, 1), ModuleParamTraits::Normal);
  // Five sets give four warnings. 10.7 is cut to 10; -3.0 is a whole number, so it is clamped to 2
  // without a word on truncation; 7 becomes 1; NaN leaves the 2 in place; and 5.0 is stored
  // exactly, in silence.
  const auto setAll = [&] {
    count->setImpl(10.7, false);
    count->setImpl(-3.0, false);
    mapping->setImpl(int64_t{7}, false);
    count->setImpl(std::nan(""), false);
    count->setImpl(5.0, false);
  };
  const char* expected[] = {"Module parameter /samplecount truncated from 10.7 to 10\n",
                            "Module parameter /samplecount clamped from -3 to 2\n",
                            "Module parameter /xmapping clamped from 7 to 1\n",
                            "Module parameter /samplecount is an integer and cannot take NaN. The value is not "
                            "changed.\n"};

  ::testing::internal::CaptureStderr();
  setAll();
  const std::string console = ::testing::internal::GetCapturedStderr();
  std::string warned;
  for (const char* text : expected) warned += std::string("Warning: ") + text;
  EXPECT_EQ(console, warned);
  EXPECT_EQ(count->getInt(), 5);
  EXPECT_EQ(mapping->getInt(), 1);

  // Puts both parameters back to their declared values, so that the second pass starts where the
  // first did. Both values are within the limits and give no warning.
  count->setImpl(int64_t{100}, false);
  mapping->setImpl(int64_t{0}, false);
  // Logging is on from here to the end of the test, which moves the same warnings from the
  // standard error stream to the log.
  LogCapture log;
  ::testing::internal::CaptureStderr();
  setAll();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  for (const char* text : expected) {
    // The expected texts end in a line break for the console comparison; it is cut off here so
    // that the search does not depend on how the log ends its lines.
    EXPECT_NE(log.text().find(std::string(text, std::strlen(text) - 1)), std::string::npos) << text;
  }
}

// The warning of a clamp comes once the change callback has run and names the value then held, with the reasons
// the module gives for moving it further; a move of another parameter on the way is told at once, before it. A
// callback that fails leaves the value stored and the clamp told all the same.
TEST_F(ModuleParamTest, AClampIsToldWithTheValueHeldOnceTheCallbackHasRun) {
  bool fail = false;
  std::shared_ptr<ModuleParamInt> cols;
  std::shared_ptr<ModuleParamDouble> span;
  // Both parameters are built without the factory, so they are not in the map and their callbacks
  // can be lambdas. The callback of cols reads cols itself, which works because building a
  // parameter does not run its callback.
  span = std::make_shared<ModuleParamDouble>(valueMutex, "span", 512.0, nullptr, nullptr, ParamLimits<double>(),
                                             ModuleParamTraits::Normal);
  cols = std::make_shared<ModuleParamInt>(
      valueMutex, "cols", int64_t{512}, nullptr,
      [&] {
        // A set of 0 is clamped to 1 first, and this branch then lifts it to 2. The move is told
        // before the set because its text needs the value held until then; its reason ends up in
        // the one clamp warning of cols.
        if (cols->getInt() < 2) {
          tellParameterMove(*cols, cols->getDouble(), 2, ": a grid has 2 columns or more");
          cols->set(int64_t{2});
        }
        // Names another parameter than the one being set, so its line appears at once and precedes
        // the warning for cols. When both values are equal, as in the second case, no line is
        // written.
        tellParameterMove(*span, span->getDouble(), cols->getDouble(), ": the span follows the columns");
        span->set(cols->getDouble());
        // Throws after both moves are done, so the failing case can still expect 2 to be held.
        if (fail) {
          throw std::runtime_error("the callback failed");
        }
      },
      ParamLimits<int64_t>(1, 1000), ModuleParamTraits::Normal);
  struct Case {
    int64_t set;
    bool fail;
    int64_t held;
    std::string told;
  };
  // The cases build on each other: span goes from 512 to 2, stays at 2, goes to 1000 and returns
  // to 2. Reordering them or adding one changes the "moved from" texts of those that follow.
  const Case cases[] = {
      // clamped to 1, then moved to 2: one warning with what is held and why
      {0, false, 2,
       "Warning: Module parameter /span moved from 512 to 2: the span follows the columns\n"
       "Warning: Module parameter /cols clamped from 0 to 2: a grid has 2 columns or more\n"},
      // moved only, and back where the span already is
      {1, false, 2, "Warning: Module parameter /cols clamped from 1 to 2: a grid has 2 columns or more\n"},
      // clamped only: the limit it holds
      {5000, false, 1000,
       "Warning: Module parameter /span moved from 2 to 1000: the span follows the columns\n"
       "Warning: Module parameter /cols clamped from 5000 to 1000\n"},
      {-7, true, 2,
       "Warning: Module parameter /span moved from 1000 to 2: the span follows the columns\n"
       "Warning: Module parameter /cols clamped from -7 to 2: a grid has 2 columns or more\n"},
  };
  for (const Case& c : cases) {
    fail = c.fail;
    ::testing::internal::CaptureStderr();
    if (c.fail) {
      // The callback's exception passes through set to the caller, and the warning must already
      // have been written by then.
      EXPECT_THROW(cols->set(c.set), std::runtime_error);
    } else {
      cols->set(c.set);
    }
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(cols->getInt(), c.held) << c.set;
    EXPECT_EQ(told, c.told) << c.set;
  }
}

TEST_F(ModuleParamTest, TextsTakeNumbersInStreamForm) {
  std::shared_ptr<ModuleParamString> s;
  factory().makeParam(s, "s", std::string(), ParamLimits<std::string>{}, ModuleParamTraits::Normal);
  s->setImpl(0.1, false);
  EXPECT_EQ(s->getString(), "0.1");
  s->setImpl(0.0000001, false);
  EXPECT_EQ(s->getString(), "1e-07");
  // Texts get six significant digits, so 1234567 is rounded to 1.23457e+06 and cannot be read back
  // exactly, unlike the doubles in the default clamp text.
  s->setImpl(1234567.0, false);
  EXPECT_EQ(s->getString(), "1.23457e+06");
  s->setImpl(int64_t{42}, false);
  EXPECT_EQ(s->getString(), "42");
}

TEST_F(ModuleParamTest, VectorsCompareElementwiseAndFillSaturating) {
  auto v = std::make_shared<ModuleParamVector<uint8_t>>(valueMutex, "v", std::vector<uint8_t>{1, 2}, nullptr,
                                                        [this] { ++callbacks; }, ParamLimits<std::vector<uint8_t>>{},
                                                        ModuleParamTraits::Normal);
  v->setImpl(std::vector<uint8_t>{1, 2}, false);
  EXPECT_EQ(callbacks, 0);
  // A single number fills the existing elements and keeps the length of two. It saturates to the
  // element type, 300 to 255 and -1.5 to 0, and such a fill runs no callback even though the
  // contents change.
  v->setImpl(int64_t{300}, false);
  EXPECT_EQ(v->getVector(), (std::vector<uint8_t>{255, 255}));
  v->setImpl(-1.5, false);
  EXPECT_EQ(v->getVector(), (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(callbacks, 0);

  auto d = std::make_shared<ModuleParamVector<double>>(valueMutex, "d", std::vector<double>{std::nan("")}, nullptr,
                                                       [this] { ++callbacks; }, ParamLimits<std::vector<double>>{},
                                                       ModuleParamTraits::Normal);
  CoreNodeTree tree;
  // Unlike a parameter from the factory, one built directly has to be subscribed before an update
  // hands it out and clears its first mark.
  d->subscribe();
  d->update(tree);
  // Elements are compared without the special rule for single doubles, so a vector holding NaN
  // differs from an identical one: the set runs the callback and raises the mark.
  d->setImpl(std::vector<double>{std::nan("")}, false);
  EXPECT_EQ(callbacks, 1);
  EXPECT_TRUE(d->hasChanged());
}

TEST_F(ModuleParamTest, AdvisorWavesAreAlwaysReadOnlyAndMarkEverySet) {
  std::shared_ptr<ModuleParamCoreAdvisorWave> wave;
  // Declared with the Normal trait and still read-only. That does not stop set() below, through
  // which a new wave is stored.
  factory().makeParam(wave, "bode", ModuleParamTraits::Normal);
  EXPECT_TRUE(wave->isReadOnly());
  CoreNodeTree tree;
  // Takes away the mark of the declaration, so the one seen next comes from the set.
  wave->update(tree);
  wave->set(CoreAdvisorWave());
  EXPECT_TRUE(wave->hasChanged());
  auto node = wave->get();
  ASSERT_TRUE(node);
  EXPECT_TRUE(node->hasTimestamp());
  EXPECT_NE(node->lastChunkHeader()->flags & 16u, 0u);
}

TEST_F(ModuleParamTest, DeprecatedSetsWarnAndReadOnlyTemplateSetsAreThrottled) {
  LogCapture log;
  std::shared_ptr<ModuleParamDouble> old;
  factory().makeParam(old, "old", 1.0, ParamLimits<double>(), ModuleParamTraits::Deprecated);
  old->set(2.0);
  old->setWithoutCallback(3.0);
  auto readOnly = std::make_shared<ModuleParamReadOnly<double>>(valueMutex, "r", 0.0, nullptr, nullptr,
                                                                ParamLimits<double>(), ModuleParamTraits::ReadOnly);
  readOnly->set(1.0);
  readOnly->set(2.0);
  const std::string text = log.text();
  size_t deprecated = 0;
  const std::string warning = "Module parameter /old is deprecated. See the Kestro Programming Manual";
  // Counts every occurrence by searching on from one character past the last hit. The two sets
  // above, one of them without callback, must give one warning between them.
  for (size_t at = text.find(warning); at != std::string::npos; at = text.find(warning, at + 1)) {
    ++deprecated;
  }
  EXPECT_EQ(deprecated, 1u);
  // The first and the last position of the text coincide, so two sets do not log it twice.
  EXPECT_EQ(text.find("ModuleParamReadOnly::setImpl is not supported."),
            text.rfind("ModuleParamReadOnly::setImpl is not supported."));
  CoreNodeTree tree;
  readOnly->subscribe();
  readOnly->update(tree);  // no read callback: no node, no failure
  EXPECT_TRUE(tree.empty());
  // This kind of parameter gets its node from the read callback, so the tree stays empty until one
  // is installed.
  readOnly->setReadCallback([] { return std::make_shared<VxData<CoreDouble>>(false, CoreDouble(4.0)); });
  readOnly->forceRefresh();
  readOnly->update(tree);
  EXPECT_EQ(tree.size(), 1u);
}

TEST(ModuleParamFunctions, SignificantDifference) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // Together with the next line this places the tolerance at 1.0 between 1e-13 and 1e-11.
  EXPECT_FALSE(significantDifference(1.0, 1.0 + 1e-13));
  EXPECT_TRUE(significantDifference(1.0, 1.0 + 1e-11));
  EXPECT_FALSE(significantDifference(nan, nan));
  EXPECT_TRUE(significantDifference(nan, 1.0));
  // Two infinities count as equal whatever their signs; against a finite value an infinity does
  // differ.
  EXPECT_FALSE(significantDifference(inf, -inf));
  EXPECT_TRUE(significantDifference(inf, 1.0));
}

TEST(ModuleParamFunctions, LocalPaths) {
  // The module's name is removed as a path segment, also behind a device as in "/dev1/m/x", and
  // the rest is put in lower case with a leading slash. The name is matched before the case is
  // changed, so "/M/start" keeps its first segment and becomes "/m/start".
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"m/start", "/start"}, {"/m/Start", "/start"}, {"Start", "/start"},
               {"", "/"},             {"/M/start", "/m/start"}, {"/dev1/m/x", "/dev1/x"}};
  for (const auto& c : cases) {
    EXPECT_EQ(getLocalPath("m", c.in), c.out) << c.in;
  }
}

// ---- declarations and bindings ----

TEST_F(ModuleParamTest, IntegerBindingsClampSilentlyAndBoolsKeepTheInteger) {
  LogCapture log;
  bool flag = false;
  int small = 0;
  unsigned int count = 0;
  unsigned long big = 0;
  std::shared_ptr<ModuleParamInt> b, s, c, u;
  factory().makeParam(b, "b", int64_t{1}, &flag, this, &ModuleParamTest::count, ParamLimits<int64_t>(),
                      ModuleParamTraits::Normal);
  // Declaring the parameter already writes its default, 1, into the bound variable.
  EXPECT_TRUE(flag);
  // Going from 1 to 2 raises the mark but runs no callback. The parameter keeps the 2 instead of
  // reducing it to a truth value, and getBool reads false for it.
  b->set(int64_t{2});
  EXPECT_EQ(b->getInt(), 2);
  EXPECT_FALSE(b->getBool());
  EXPECT_TRUE(b->hasChanged());
  EXPECT_EQ(callbacks, 0);

  factory().makeParam(s, "s", &small, ParamLimits<int64_t>(), ModuleParamTraits::Normal);
  // The bound variable's type narrows the range although the limits are left at their default:
  // 3000000000 does not fit an int and becomes 2147483647, in the parameter and the variable
  // alike.
  s->set(int64_t{3000000000});
  EXPECT_EQ(s->getInt(), 2147483647);
  EXPECT_EQ(small, 2147483647);
  factory().makeParam(c, "c", &count, ParamLimits<int64_t>(), ModuleParamTraits::Normal);
  c->set(int64_t{-5});
  EXPECT_EQ(c->getInt(), 0);
  factory().makeParam(u, "u", &big, ParamLimits<int64_t>(), ModuleParamTraits::Normal);
  u->set(int64_t{-7});
  EXPECT_EQ(u->getInt(), 0);
  // Limits that come from the type of a bound variable act without a warning, in contrast to those
  // given in a declaration.
  EXPECT_EQ(log.text().find("clamped"), std::string::npos);
}

TEST_F(ModuleParamTest, RedeclaringReplacesTheMapEntryAndBuildersBindTheirDefault) {
  std::shared_ptr<ModuleParamDouble> first, second;
  factory().makeParam(first, "x", 1.0, ParamLimits<double>(), ModuleParamTraits::Normal);
  factory().makeParam(second, "x", 2.0, ParamLimits<double>(), ModuleParamTraits::Normal);
  // The second declaration takes over the path in the map. The first parameter lives on through
  // its own pointer with its own value, no longer reachable by path.
  EXPECT_EQ(params.at("/x"), second);
  EXPECT_EQ(first->getDouble(), 1.0);

  std::string variable = "old";
  ModuleParamFactory f = factory();
  // Binding works from the parameter to the variable: the default "new" overwrites "old" on
  // registration, and later sets are written through.
  auto built = ModuleParamBuilder<ModuleParamString>(f, "name", "new").bindReference(variable).makeAndRegister();
  EXPECT_EQ(variable, "new");
  EXPECT_TRUE(built->hasSubscribers());
  built->set(std::string("newer"));
  EXPECT_EQ(variable, "newer");
}

TEST_F(ModuleParamTest, TransferModuleParamRefusesValuesOutsideTheRange) {
  std::shared_ptr<ModuleParamDouble> p;
  factory().makeParam(p, "p", 5.0, ParamLimits<double>(), ModuleParamTraits::Normal);
  double variable = 1.0;
  EXPECT_TRUE(transferModuleParam(variable, p, 0.0, 10.0));
  EXPECT_EQ(variable, 5.0);
  p->set(20.0);
  // The parameter accepted 20 because it has no narrow limits of its own; the range is checked in
  // the transfer. On refusal the variable keeps 5 and the parameter is set back to it, so the two
  // agree again.
  EXPECT_FALSE(transferModuleParam(variable, p, 0.0, 10.0));
  EXPECT_EQ(variable, 5.0);
  EXPECT_EQ(p->getDouble(), 5.0);
}

}  // namespace
}  // namespace oxmira
