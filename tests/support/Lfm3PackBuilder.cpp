#include "tests/support/Lfm3PackBuilder.h"

#include <string>

#include "tests/support/ModelBuilder.h"

namespace testsupport {

namespace {

constexpr int64_t kHidden = 2048;
constexpr int64_t kCallColumn = 64;

TensorValue halves(std::vector<int64_t> dims, const std::vector<float>& values) {
  return {ElementType::float16, std::move(dims), {values.begin(), values.end()}};
}

ModelBuilder encoderFunction(int64_t n, const std::vector<float>& row, bool shortEmb) {
  const int64_t embRows = shortEmb ? n - 1 : n;
  ModelBuilder function("n" + std::to_string(n));
  function.input("mel", ElementType::float16, {128, 8 * n + 8})
      .input("m1", ElementType::float16, {4 * n + 4})
      .input("m2", ElementType::float16, {2 * n + 2})
      .input("mask", ElementType::float16, {n, 31 + n})
      .input("conv", ElementType::float16, {1, 4})
      .input("k", ElementType::float16, {1, 8})
      .input("v", ElementType::float16, {1, 8})
      .output("conv_out", ElementType::float16, {1, 4})
      .output("k_out", ElementType::float16, {1, 8})
      .output("v_out", ElementType::float16, {1, 8})
      .output("emb", ElementType::float16, {embRows, kHidden})
      .initializer("one", halves({1}, {1}))
      .initializer("left", halves({1, kCallColumn}, {row.begin(), row.begin() + kCallColumn}))
      .initializer("right", halves({1, kHidden - kCallColumn - 1}, {row.begin() + kCallColumn + 1, row.end()}))
      .initializer("zero", TensorValue::int64s({0}))
      .initializer("oneIndex", TensorValue::int64s({1}))
      .initializer("embShape", TensorValue::int64s({embRows, kHidden}))
      .node("Add", {"conv", "one"}, {"conv_out"})
      .node("Identity", {"k"}, {"k_out"})
      .node("Identity", {"v"}, {"v_out"})
      .node("Slice", {"conv", "zero", "oneIndex", "oneIndex"}, {"calls"})
      .node("Concat", {"left", "calls", "right"}, {"embRow"}, {{"axis", 1}})
      .node("Expand", {"embRow", "embShape"}, {"emb"});
  return function;
}

}  // namespace

std::filesystem::path Lfm3PackBuilder::writeEncoder(const std::vector<int>& keys, const std::vector<float>& row,
                                                    bool shortEmb) const {
  // The bundle's own network is the first function again, so that loading without a name works too.
  ModelBuilder main = encoderFunction(keys.front(), row, shortEmb);
  for (int key : keys) main.function("n" + std::to_string(key), encoderFunction(key, row, shortEmb));
  main.defaultFunction("n" + std::to_string(keys.front()));
  std::filesystem::create_directories(root_ / "coreml");
  return main.installBundle(root_ / "coreml" / "AudioEncoder-fp16.mlmodelc");
}

}  // namespace testsupport
