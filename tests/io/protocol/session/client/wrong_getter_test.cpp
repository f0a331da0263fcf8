/*
 * Pins the wording of the error a caller gets when a getter is used on a node that holds something
 * else. A value type is first reduced to what the node holds, and the text then joins the path,
 * what the getter wanted and which call reads the data instead. One suite varies the held type
 * with a fixed getter; the last test varies the getter with a fixed held type and goes through the
 * throwing function.
 */
#include "io/protocol/session/client/wrong_getter.h"

#include <gtest/gtest.h>

#include "api/common/vx_event.h"
#include "errors/client_exceptions.h"

namespace oxmira {
namespace {

// What a binary-message value type holds, as the refusal of a getter tells it. (value type, what follows "it holds")
struct HeldCase {
  // Kept as a plain integer so that a case can also pass a number without a named type, such as
  // 0xFFFF.
  uint16_t valueType;
  const char* holds;
};

class WrongGetterOfValueType : public testing::TestWithParam<HeldCase> {};

TEST_P(WrongGetterOfValueType, TellsWhatTheNodeHoldsAndWhatReadsIt) {
  const auto& c = GetParam();
  // The function only words the refusal and does not judge it. For the double case it therefore
  // yields "cannot be read as a number: it holds a number, which getDouble and getInt read."
  EXPECT_EQ(wrongGetterText("/dev1/a", GetterReads::number, nodeHoldsOfValueType(c.valueType)),
            std::string("Node /dev1/a cannot be read as a number: it holds ") + c.holds + ".");
}

// Shared by the types that have no wording of their own but can still be reached by polling.
const char* const kStreamed = "streamed data, which poll reads after subscribe";

// Several value types fall together into one description, for example a double with timestamp and
// a plain integer. A new value type without its own branch should be expected to land in the
// "another kind" text, as the last two cases do.
INSTANTIATE_TEST_SUITE_P(
    ValueTypes, WrongGetterOfValueType,
    testing::Values(HeldCase{VX_VALUE_TYPE_DOUBLE_DATA_TS, "a number, which getDouble and getInt read"},
                    HeldCase{VX_VALUE_TYPE_INTEGER_DATA, "a number, which getDouble and getInt read"},
                    HeldCase{VX_VALUE_TYPE_COMPLEX_DATA, "a complex number, which getComplex reads"},
                    HeldCase{VX_VALUE_TYPE_BYTE_ARRAY_TS, "bytes or text, which getByte and getString read"},
                    HeldCase{VX_VALUE_TYPE_VECTOR_DATA, "a vector, which get reads (or poll after subscribe)"},
                    HeldCase{VX_VALUE_TYPE_DEMOD_SAMPLE, "demodulator samples, which poll reads after subscribe"},
                    HeldCase{VX_VALUE_TYPE_DEMOD_VECTOR, "demodulator samples, which poll reads after subscribe"},
                    HeldCase{VX_VALUE_TYPE_DIO_SAMPLE, "digital I/O samples, which poll reads after subscribe"},
                    HeldCase{VX_VALUE_TYPE_AUXIN_SAMPLE,
                             "auxiliary input samples, which poll reads after subscribe"},
                    HeldCase{VX_VALUE_TYPE_SCOPE_WAVE, kStreamed}, HeldCase{VX_VALUE_TYPE_TRIG_SAMPLE, kStreamed},
                    HeldCase{VX_VALUE_TYPE_BOXCAR_VECTOR, kStreamed},
                    HeldCase{VX_VALUE_TYPE_NONE, "no value, which no getter reads"},
                    HeldCase{VX_VALUE_TYPE_ERROR, "an error of its data stream, which poll reports after subscribe"},
                    // A value type no getter knows: its number means nothing to the caller.
                    HeldCase{VX_VALUE_TYPE_UNSIGNED_INTEGER_DATA,
                             "data of another kind, which get reads (or poll after subscribe)"},
                    HeldCase{0xFFFF, "data of another kind, which get reads (or poll after subscribe)"}));

TEST(WrongGetter, NamesWhatEachGetterReadsAndRaisesATypeMismatch) {
  // Each text completes "cannot be read as", so it includes the article where one is needed.
  const std::pair<GetterReads, const char*> reads[] = {
      {GetterReads::number, "a number"},
      {GetterReads::complexValue, "a complex number"},
      {GetterReads::bytes, "bytes or text"},
      {GetterReads::demodSample, "a demodulator sample"},
      {GetterReads::dioSample, "a digital I/O sample"},
      {GetterReads::auxInSample, "an auxiliary input sample"},
  };
  for (const auto& [getter, text] : reads) {
    try {
      // An empty path is shown as two quotes, whereas the path in the suite above appears bare.
      // Without the quotes the sentence would have a gap.
      throwWrongGetter("", getter, NodeHolds::vector);
      // Records the failure and goes on, so the remaining getters are still checked.
      ADD_FAILURE() << text;
    } catch (const ApiTypeMismatchException& e) {
      EXPECT_EQ(e.code().value(), VX_ERROR_NOT_SUPPORTED);
      EXPECT_EQ(e.descriptionText(), std::string("Node '' cannot be read as ") + text +
                                         ": it holds a vector, which get reads (or poll after subscribe).");
    }
  }
}

}  // namespace
}  // namespace oxmira
