/*
 * Checks matrixMultiply and the element-wise multiply, scale and scaleAdd against plain loops. The
 * matrix product is checked on fixed numbers, on random shapes against a double-precision
 * reference, and with empty dimensions. The element-wise routines are checked for exact equality
 * with scalar float steps, also when the output is one of the inputs.
 */
#include "platform/dsp/VectorOps.h"

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace platform::dsp {
namespace {

// The product computed the plain way, in double precision.
std::vector<float> reference(const std::vector<float>& a, const std::vector<float>& b, int rows, int inner,
                             int columns) {
  // a is rows × inner and b is inner × columns, both row-major. Each sum is accumulated in double
  // and rounded to float once.
  std::vector<float> c(static_cast<size_t>(rows * columns));
  for (int r = 0; r < rows; ++r) {
    for (int col = 0; col < columns; ++col) {
      double sum = 0;
      for (int i = 0; i < inner; ++i) sum += double(a[size_t(r * inner + i)]) * double(b[size_t(i * columns + col)]);
      c[size_t(r * columns + col)] = static_cast<float>(sum);
    }
  }
  return c;
}

TEST(VectorOpsTest, MatrixMultiplyIsTheRowMajorProduct) {
  const std::vector<float> a = {1, 2, 3, 4, 5, 6};        // 2 x 3
  const std::vector<float> b = {7, 8, 9, 10, 11, 12};     // 3 x 2
  std::vector<float> c(4, 99.0f);                         // overwritten, not added to
  matrixMultiply(a, b, c, 2, 3, 2);
  // For example, 1·7 + 2·9 + 3·11 = 58 and 4·8 + 5·10 + 6·12 = 154.
  EXPECT_EQ(c, (std::vector<float>{58, 64, 139, 154}));
}

TEST(VectorOpsTest, MatrixMultiplyMatchesThePlainProductOverShapes) {
  struct Case {
    int rows, inner, columns;
  };
  // The seed is fixed and printed in the trace, so any failure can be reproduced.
  const unsigned seed = 7;
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(-1, 1);
  for (const auto& [rows, inner, columns] : {Case{1, 1, 1}, Case{1, 1024, 512}, Case{13, 1024, 512},
                                               Case{5, 3, 1}, Case{1, 7, 9}, Case{17, 33, 65}}) {
    SCOPED_TRACE(testing::Message() << rows << "x" << inner << "x" << columns << " seed " << seed);
    std::vector<float> a(size_t(rows * inner)), b(size_t(inner * columns)), c(size_t(rows * columns), 1.0f);
    for (auto& v : a) v = value(random);
    for (auto& v : b) v = value(random);
    matrixMultiply(a, b, c, rows, inner, columns);
    const auto expected = reference(a, b, rows, inner, columns);
    // The tolerance of 1e-4 allows for float accumulation against the double reference.
    for (size_t i = 0; i < c.size(); ++i) ASSERT_NEAR(c[i], expected[i], 1e-4f) << "element " << i;
  }
}

TEST(VectorOpsTest, MatrixMultiplyWithEmptyInnerDimensionGivesZeros) {
  std::vector<float> c(6, 5.0f);
  // With inner 0, every sum is empty, so all six prefilled 5s must become 0.
  matrixMultiply({}, {}, c, 2, 0, 3);
  EXPECT_EQ(c, std::vector<float>(6, 0.0f));
  std::vector<float> none;
  // With 0 rows, an empty output is valid and must stay empty.
  matrixMultiply({}, std::vector<float>(4, 1.0f), none, 0, 2, 2);
  EXPECT_TRUE(none.empty());
}

// The element-wise routines go several values at a time: every length around the block size,
// and the result written over an input, gives each value exactly as one scalar step does.
TEST(VectorOpsTest, ElementWiseRoutinesMatchTheScalarStepAtEveryLengthAndInPlace) {
  std::mt19937 random(11);
  std::uniform_real_distribution<float> value(-3, 3);
  for (const size_t size : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{5}, size_t{8}, size_t{13}, size_t{80}}) {
    SCOPED_TRACE(testing::Message() << "size " << size);
    std::vector<float> a(size), b(size);
    for (auto& v : a) v = value(random);
    for (auto& v : b) v = value(random);
    const float scalar = value(random);
    std::vector<float> product(size), scaled(size), sum(size);
    for (size_t i = 0; i < size; ++i) {
      product[i] = a[i] * b[i];
      scaled[i] = a[i] * scalar;
      sum[i] = a[i] * scalar + b[i];
    }
    std::vector<float> out(size, 99.0f);
    multiply(a, b, out);
    // The check is exact equality, not a tolerance: each value must equal the scalar float step
    // bit for bit.
    EXPECT_EQ(out, product);
    scale(a, scalar, out);
    EXPECT_EQ(out, scaled);
    scaleAdd(a, scalar, b, out);
    EXPECT_EQ(out, sum);

    std::vector<float> inPlace = a;
    // Output and input are the same vector here. Below, the same holds for scaleAdd's addend and
    // multiply's second operand.
    scale(inPlace, scalar, inPlace);
    EXPECT_EQ(inPlace, scaled);
    inPlace = b;
    scaleAdd(a, scalar, inPlace, inPlace);
    EXPECT_EQ(inPlace, sum);
    inPlace = b;
    multiply(a, inPlace, inPlace);
    EXPECT_EQ(inPlace, product);
  }
}

}  // namespace
}  // namespace platform::dsp
