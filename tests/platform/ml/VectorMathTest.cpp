// The vectorised exponential functions against the C library in double, over the whole float range
// and its special values, in both builds of the loops this CPU can run.

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "platform/ml/VectorMath.h"

namespace platform::ml {
namespace {

using detail::VectorFunction;

// A sweep across every range the functions treat apart, then the values that break naive code.
std::vector<float> probeValues() {
  std::vector<float> values;
  for (float v = -130.0f; v < 130.0f; v += 0.0371f) values.push_back(v);
  for (float v = -1.0f; v < 1.0f; v += 0.00173f) values.push_back(v);
  const float tiny = std::numeric_limits<float>::denorm_min(), smallest = std::numeric_limits<float>::min();
  for (float v : {0.0f, -0.0f, tiny, -tiny, 1e-40f, -1e-40f, smallest, -smallest, 1e-30f, 0.625f, -0.625f, 88.72f, 88.73f,
                  -87.3f, -103.9f, -104.0f, 1e30f, -1e30f, std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest(),
                  std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                  std::numeric_limits<float>::quiet_NaN()}) {
    values.push_back(v);
  }
  return values;
}

double sigmoidOf(double v) { return 1 / (1 + std::exp(-v)); }
// The product the separate Sigmoid and Mul nodes give: the sigmoid rounded to float first, so that
// infinity times a sigmoid that rounds to 0 is NaN there too.
double timesSigmoidOf(double a, double gate) { return a * static_cast<float>(sigmoidOf(gate)); }

// NaN where the exact value is NaN, the same infinity where it overflows float, else within 1e-6
// relative plus 1e-37 absolute.
void expectNear(float actual, double exact, float input) {
  if (std::isnan(exact)) {
    EXPECT_TRUE(std::isnan(actual)) << "input " << input << " gives " << actual;
  } else if (std::abs(exact) > std::numeric_limits<float>::max()) {
    EXPECT_EQ(actual, exact > 0 ? INFINITY : -INFINITY) << "input " << input;
  } else {
    EXPECT_NEAR(actual, exact, 1e-6 * std::abs(exact) + 1e-37) << "input " << input;
  }
}

const char* nameOf(detail::VectorBuild build) {
  switch (build) {
    case detail::VectorBuild::sse2: return "SSE2";
    case detail::VectorBuild::avx2: return "AVX2";
    case detail::VectorBuild::avx512: return "AVX-512";
  }
  return "";
}

TEST(VectorMathTest, FunctionsMatchTheLibraryOverTheWholeRange) {
  const struct {
    const char* name;
    VectorFunction function;
    std::function<double(double)> exact;
  } functions[] = {
      {"exp", VectorFunction::exp, [](double v) { return std::exp(v); }},
      {"sigmoid", VectorFunction::sigmoid, sigmoidOf},
      {"tanh", VectorFunction::tanh, [](double v) { return std::tanh(v); }},
      {"swish", VectorFunction::swish, [](double v) { return timesSigmoidOf(v, v); }},
  };
  const std::vector<float> x = probeValues();
  for (detail::VectorBuild build : detail::buildsOfThisCpu()) {
    for (const auto& f : functions) {
      SCOPED_TRACE(fmt::format("{} ({})", f.name, nameOf(build)));
      std::vector<float> y(x.size());
      detail::mapFloats(f.function, build, x.data(), y.data(), x.size());
      for (size_t i = 0; i < x.size(); ++i) expectNear(y[i], f.exact(x[i]), x[i]);
      // In place, as the kernels call them, and over counts that leave a remainder after the vectors.
      std::vector<float> inPlace(x.begin(), x.begin() + 13);
      detail::mapFloats(f.function, build, inPlace.data(), inPlace.data(), inPlace.size());
      for (size_t i = 0; i < inPlace.size(); ++i) expectNear(inPlace[i], f.exact(x[i]), x[i]);
    }
  }
}

TEST(VectorMathTest, GatedUnitMultipliesEachValueByTheSigmoidOfItsGate) {
  const std::vector<float> gate = probeValues();
  std::vector<float> a(gate.size());
  for (size_t i = 0; i < a.size(); ++i) a[i] = i % 3 == 0 ? -2.5f : 0.75f;
  a[0] = std::numeric_limits<float>::infinity();
  a[1] = std::numeric_limits<float>::quiet_NaN();
  for (detail::VectorBuild build : detail::buildsOfThisCpu()) {
    SCOPED_TRACE(nameOf(build));
    std::vector<float> y(a.size());
    detail::gatedFloats(build, a.data(), gate.data(), y.data(), a.size());
    for (size_t i = 0; i < a.size(); ++i) expectNear(y[i], timesSigmoidOf(a[i], gate[i]), gate[i]);
  }
}

}  // namespace
}  // namespace platform::ml
