// Float products above the blocking size run in tiles with a look at the stop between them; the tiles
// must give the product itself, transposed operands, a bias and a split inner dimension included.

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/Graph.h"
#include "platform/ml/KernelSupport.h"
#include "tests/support/ModelBuilder.h"

namespace platform {
namespace {

using testsupport::ElementType;
using testsupport::ModelBuilder;

// Small whole numbers, so that every sum is exact in float whatever order the tiles add in.
ml::Tensor smallIntegers(std::vector<int64_t> shape, std::mt19937& random) {
  ml::Tensor t(ml::ElementType::float32, ml::Shape(shape));
  std::uniform_int_distribution<int> value(-1, 1);
  for (int64_t i = 0; i < t.count(); ++i) t.data<float>()[i] = static_cast<float>(value(random));
  return t;
}

struct Product {
  const char* name;
  bool transA, transB;
  int64_t m, n, k;
  bool bias;
};

TEST(ProductTilingTest, TiledProductsGiveTheProduct) {
  const Product products[] = {
      // Rows and columns in tiles of 2,048, both operands transposed.
      {"Gemm of transposed operands", true, true, 4096, 4096, 512, false},
      // The inner dimension in blocks of 2^14 and a short last one; the bias scaled once.
      {"Gemm over a long inner dimension with a bias", false, false, 256, 257, 65536 + 5, true},
  };
  const uint32_t seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  for (const Product& p : products) {
    SCOPED_TRACE(p.name);
    ASSERT_GT(p.m * p.n * p.k, ml::kBlockedProductWork);
    ModelBuilder builder("Gemm");
    builder.input("a", ElementType::float32, {-1, -1}).input("b", ElementType::float32, {-1, -1}).outputWithoutShape("y", ElementType::float32);
    std::vector<std::string> inputs{"a", "b"};
    if (p.bias) {
      builder.input("c", ElementType::float32, {-1});
      inputs.push_back("c");
    }
    builder.node("Gemm", inputs, {"y"}, {{"transA", p.transA ? 1 : 0}, {"transB", p.transB ? 1 : 0}, {"beta", 3.0f}});
    std::map<std::string, ml::Tensor> feeds{{"a", smallIntegers(p.transA ? std::vector<int64_t>{p.k, p.m} : std::vector<int64_t>{p.m, p.k}, random)},
                                            {"b", smallIntegers(p.transB ? std::vector<int64_t>{p.n, p.k} : std::vector<int64_t>{p.k, p.n}, random)}};
    if (p.bias) feeds.emplace("c", smallIntegers({p.n}, random));
    const auto y = ml::Graph::load(builder.serialize(), {})->run(feeds).at("y");
    ASSERT_EQ(y.shape(), ml::Shape({p.m, p.n}));

    const float* a = feeds.at("a").data<float>();
    const float* b = feeds.at("b").data<float>();
    auto expected = [&](int64_t i, int64_t j) {
      double sum = p.bias ? 3.0 * feeds.at("c").data<float>()[j] : 0.0;
      for (int64_t q = 0; q < p.k; ++q) sum += static_cast<double>(p.transA ? a[q * p.m + i] : a[i * p.k + q]) * (p.transB ? b[j * p.k + q] : b[q * p.n + j]);
      return sum;
    };
    // Both sides of every tile edge, and elements anywhere.
    std::set<int64_t> rows{0, p.m - 1}, columns{0, p.n - 1};
    for (int64_t edge = 2048; edge < p.m; edge += 2048) rows.insert({edge - 1, edge});
    for (int64_t edge = 2048; edge < p.n; edge += 2048) columns.insert({edge - 1, edge});
    std::uniform_int_distribution<int64_t> row(0, p.m - 1), column(0, p.n - 1);
    for (int s = 0; s < 16; ++s) {
      rows.insert(row(random));
      columns.insert(column(random));
    }
    for (int64_t i : rows) {
      for (int64_t j : columns) ASSERT_EQ(y.data<float>()[i * p.n + j], expected(i, j)) << "at " << i << ", " << j;
    }
  }
}

}  // namespace
}  // namespace platform
