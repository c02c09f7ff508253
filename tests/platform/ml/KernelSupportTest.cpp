// The checked size arithmetic every kernel derives its sizes with: exact within int64, and a refusal
// naming node, operator and quantity beyond it.

#include <cstdint>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/ml/Graph.h"
#include "platform/ml/KernelSupport.h"
#include "platform/ml/MLModelError.h"
#include "tests/support/ThrownDescription.h"

namespace platform::ml {
namespace {

using testsupport::thrownDescription;
using ::testing::AllOf;
using ::testing::HasSubstr;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The Tile node named "bad" is what every refusal must quote as "Tile 'bad'".
class KernelSupportTest : public ::testing::Test {
 protected:
  KernelSupportTest() {
    node_.opType = "Tile";
    node_.name = "bad";
  }

  // The window test adds its attribute to node_ before calling this.
  KernelContext context() const { return KernelContext{node_, {}, {}, 17}; }

  // What the helper throws, "" when it returns.
  std::string refusal(const std::function<void(const KernelContext&)>& body) const {
    const KernelContext c = context();
    return thrownDescription<MLModelError>([&] { body(c); });
  }

  Node node_;
};

TEST_F(KernelSupportTest, ArithmeticWithinInt64IsExact) {
  const KernelContext c = context();
  EXPECT_EQ(checkedAdd(c, kMax - 1, 1, "size"), kMax);
  // kMin + kMax is -1, exact, with no overflow along the way.
  EXPECT_EQ(checkedAdd(c, kMin, kMax, "size"), -1);
  EXPECT_EQ(checkedSub(c, kMin + 1, 1, "size"), kMin);
  EXPECT_EQ(checkedMul(c, int64_t{1} << 31, int64_t{1} << 31, "size"), int64_t{1} << 62);
  // -2^31 × 2^32 = -2^63, exactly kMin, so it is accepted even though 2^63 itself does not fit.
  EXPECT_EQ(checkedMul(c, -(int64_t{1} << 31), int64_t{1} << 32, "size"), kMin);
  // A zero dimension makes the product 0, even with 2^31 and kMax beside it.
  EXPECT_EQ(checkedProduct(c, Shape{int64_t{1} << 31, 0, kMax}, "count"), 0);
  // The range runs from 1 up to but not including 3, so only 5 × 7 = 35 is taken.
  EXPECT_EQ(checkedProduct(c, Shape{3, 5, 7}, 1, 3, "count"), 35);
  // An empty shape has a product of 1, the count for a scalar.
  EXPECT_EQ(checkedProduct(c, Shape{}, "count"), 1);
  EXPECT_EQ(checkedInteger(c, -9223372036854775808.0, "start"), kMin);
  // -2.9 becomes -2, rounded toward zero. -2^63 is exact as a double and maps to kMin.
  EXPECT_EQ(checkedInteger(c, -2.9, "start"), -2);
}

TEST_F(KernelSupportTest, OverflowIsRefusedNamingNodeOperatorAndQuantity) {
  struct Case {
    const char* name;
    std::function<void(const KernelContext&)> body;
  };
  // 2^32 × 2^32 = 2^64, and 2^62 × 2 = 2^63, one past kMax. Negating kMin is 2^63 as well. The
  // range {2^62, 4} overflows even though dimension 0 lies outside it. A negative dimension is
  // refused even when a 0 follows it. -1e19 is below kMin, about -9.22e18.
  const int64_t p31 = int64_t{1} << 31, p32 = int64_t{1} << 32, p62 = int64_t{1} << 62;
  const Case cases[] = {
      {"sum past the top", [](const KernelContext& c) { checkedAdd(c, kMax, 1, "repeat count"); }},
      {"sum past the bottom", [](const KernelContext& c) { checkedAdd(c, kMin, -1, "repeat count"); }},
      {"difference past the bottom", [](const KernelContext& c) { checkedSub(c, kMin, 1, "repeat count"); }},
      {"difference past the top", [](const KernelContext& c) { checkedSub(c, 0, kMin, "repeat count"); }},
      {"two to the 32 squared", [=](const KernelContext& c) { checkedMul(c, p32, p32, "repeat count"); }},
      {"two to the 62 doubled", [=](const KernelContext& c) { checkedMul(c, p62, 2, "repeat count"); }},
      {"lowest negated", [](const KernelContext& c) { checkedMul(c, kMin, -1, "repeat count"); }},
      {"product of dimensions", [=](const KernelContext& c) { checkedProduct(c, Shape{p31, p31, 4}, "repeat count"); }},
      {"product of a range", [=](const KernelContext& c) { checkedProduct(c, Shape{0, p62, 4}, 1, 3, "repeat count"); }},
      {"negative dimension", [](const KernelContext& c) { checkedProduct(c, Shape{2, -1, 0}, "repeat count"); }},
      {"minus infinity", [](const KernelContext& c) { checkedInteger(c, -std::numeric_limits<double>::infinity(), "repeat count"); }},
      {"not a number", [](const KernelContext& c) { checkedInteger(c, std::numeric_limits<double>::quiet_NaN(), "repeat count"); }},
      {"two to the 63", [](const KernelContext& c) { checkedInteger(c, 9223372036854775808.0, "repeat count"); }},
      {"below the lowest", [](const KernelContext& c) { checkedInteger(c, -1e19, "repeat count"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case passes "repeat count", so the message must carry the caller's quantity name as
    // well as the node.
    EXPECT_THAT(refusal(c.body), AllOf(HasSubstr("Tile 'bad'"), HasSubstr("repeat count")));
  }
}

TEST_F(KernelSupportTest, AWindowListOfAnotherLengthIsRefusedNamingTheAttribute) {
  Attribute strides;
  strides.kind = Attribute::Kind::ints;
  strides.ints = {2};
  node_.attributes.emplace("strides", strides);
  const KernelContext c = context();
  // A present attribute returns its values. An absent one returns as many values as asked for,
  // here two ones for "dilations".
  EXPECT_EQ(windowAttribute(c, "strides", 1, 1), Shape{2});
  EXPECT_EQ(windowAttribute(c, "dilations", 2, 1), (Shape{1, 1}));
  // "strides" holds one value where two are asked for, and the message must name the attribute,
  // both counts and the node.
  EXPECT_THAT(refusal([](const KernelContext& k) { windowAttribute(k, "strides", 2, 1); }),
              AllOf(HasSubstr("Tile 'bad'"), HasSubstr("'strides'"), HasSubstr("1 values"), HasSubstr("needs 2")));
}

}  // namespace
}  // namespace platform::ml
