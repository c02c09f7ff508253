// Resize and Upsample: each output coordinate maps back to an input coordinate by the node's
// coordinate transformation, and is interpolated from its nearest neighbours along every axis in
// turn (nearest, linear or cubic weights), the last axis first.

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "platform/ml/KernelSupport.h"

namespace platform::ml {
namespace {

// Along one axis, for one output index: the input indices and weights that make it (at most four,
// for cubic weights), or `outside` when the coordinate falls outside a crop and the output takes the
// extrapolation value. Fixed in size: an axis has one per output index.
struct Taps {
  bool outside = false;
  int count = 0;
  std::array<std::pair<int64_t, double>, 4> points{};

  const std::pair<int64_t, double>* begin() const { return points.data(); }
  const std::pair<int64_t, double>* end() const { return points.data() + count; }
};

struct Interpolation {
  std::string mode = "nearest", transform = "half_pixel", nearestMode = "round_prefer_floor";
  double cubicA = -0.75;
  bool excludeOutside = false;
};

std::vector<double> weights(const KernelContext& c, const Interpolation& p, double ratio) {
  if (p.mode == "nearest") {
    if (ratio == 1) return {0, 1};
    if (p.nearestMode == "round_prefer_floor") return {ratio <= 0.5 ? 1.0 : 0.0, ratio > 0.5 ? 1.0 : 0.0};
    if (p.nearestMode == "round_prefer_ceil") return {ratio < 0.5 ? 1.0 : 0.0, ratio >= 0.5 ? 1.0 : 0.0};
    if (p.nearestMode == "floor") return {1, 0};
    if (p.nearestMode == "ceil") return {0, 1};
    c.fail(fmt::format("has an unknown nearest mode '{}'", p.nearestMode));
  }
  if (p.mode == "linear") return {1 - ratio, ratio};
  if (p.mode == "cubic") {
    const double a = p.cubicA;
    auto far = [a](double t) { return ((a * t - 5 * a) * t + 8 * a) * t - 4 * a; };  // 1 < t < 2
    auto near = [a](double t) { return ((a + 2) * t - (a + 3)) * t * t + 1; };     // t <= 1
    return {far(ratio + 1), near(ratio), near(1 - ratio), far(2 - ratio)};
  }
  c.fail(fmt::format("has an unknown mode '{}'", p.mode));
}

Taps tapsFor(const KernelContext& c, const Interpolation& p, int64_t x, int64_t in, double scale, double roiStart, double roiEnd) {
  const double outWidth = scale * static_cast<double>(in);
  const double xd = static_cast<double>(x);
  double original = 0;
  if (p.transform == "align_corners") {
    original = outWidth == 1 ? 0.0 : xd * static_cast<double>(in - 1) / (outWidth - 1);
  } else if (p.transform == "asymmetric") {
    original = xd / scale;
  } else if (p.transform == "tf_crop_and_resize") {
    original = outWidth == 1 ? (roiEnd - roiStart) * static_cast<double>(in - 1) / 2
                             : xd * (roiEnd - roiStart) * static_cast<double>(in - 1) / (outWidth - 1);
    original += roiStart * static_cast<double>(in - 1);
    // A region of NaN or infinities gives no coordinate inside it: all of it is outside.
    if (!(original >= 0 && original <= static_cast<double>(in - 1))) return {true};
  } else if (p.transform == "pytorch_half_pixel") {
    original = outWidth == 1 ? -0.5 : (xd + 0.5) / scale - 0.5;
  } else if (p.transform == "half_pixel") {
    original = (xd + 0.5) / scale - 0.5;
  } else if (p.transform == "tf_half_pixel_for_nn") {
    original = (xd + 0.5) / scale;
  } else {
    c.fail(fmt::format("has an unknown coordinate transformation '{}'", p.transform));
  }
  // The neighbours are the n nearest indices, the smaller ones first on a tie: at a whole coordinate
  // the point itself comes last of the lower half, with a ratio of 1.
  auto base = static_cast<int64_t>(std::floor(original));
  double ratio = original - static_cast<double>(base);
  if (ratio == 0) {
    --base;
    ratio = 1;
  }
  auto w = weights(c, p, ratio);
  const auto n = static_cast<int64_t>(w.size());
  Taps taps;
  double total = 0;
  for (int64_t j = 0; j < n; ++j) {
    const int64_t index = base - (n / 2 - 1) + j;
    if (p.excludeOutside && (index < 0 || index >= in)) continue;
    taps.points[static_cast<size_t>(taps.count++)] = {std::clamp<int64_t>(index, 0, in - 1), w[static_cast<size_t>(j)]};
    total += w[static_cast<size_t>(j)];
  }
  if (p.excludeOutside && total != 0) {
    for (int j = 0; j < taps.count; ++j) taps.points[static_cast<size_t>(j)].second /= total;
  }
  return taps;
}

// Working out one entry of a table costs about as much as this many multiply-adds.
constexpr int64_t kTapsWork = 64;

void resize(KernelContext& c, const Interpolation& p, const Tensor* scalesTensor, const Tensor* sizesTensor, const Tensor* roi) {
  const Tensor& x = c.input(0);
  const auto rank = static_cast<size_t>(x.rank());
  std::vector<double> scales(rank, 1.0);
  Shape out = x.shape();
  if (sizesTensor) {
    if (sizesTensor->count() != x.rank()) c.fail(fmt::format("has {} sizes for rank {}", sizesTensor->count(), x.rank()));
    for (size_t d = 0; d < rank; ++d) {
      out[d] = sizesTensor->integerAt(static_cast<int64_t>(d));
      if (out[d] <= 0) c.fail(fmt::format("resizes dimension {} to a size of {}", d, out[d]));
      if (x.shape()[d] == 0) c.fail(fmt::format("cannot resize the empty dimension {}", d));
      scales[d] = static_cast<double>(out[d]) / static_cast<double>(x.shape()[d]);
    }
  } else if (scalesTensor) {
    if (scalesTensor->count() != x.rank()) c.fail(fmt::format("has {} scales for rank {}", scalesTensor->count(), x.rank()));
    for (size_t d = 0; d < rank; ++d) {
      scales[d] = scalesTensor->doubleAt(static_cast<int64_t>(d));
      if (!(scales[d] > 0) || !std::isfinite(scales[d])) c.fail(fmt::format("has a scale of {}", scales[d]));
      const double size = std::floor(scales[d] * static_cast<double>(x.shape()[d]));
      if (size < 1 || size > 1e12) c.fail(fmt::format("resizes dimension {} to a size of {}", d, size));
      out[d] = static_cast<int64_t>(size);
    }
  } else {
    c.fail("needs scales or sizes");
  }
  if (p.transform == "tf_crop_and_resize" && (roi == nullptr || roi->count() != 2 * x.rank())) c.fail("needs a region of interest of 2 x rank values");
  const double extrapolation = c.node.floatAttribute("extrapolation_value", 0.0f);
  const auto strides = denseStrides(x.shape());
  dispatchFloating(c, x.type(), [&](auto tag) {
    using T = decltype(tag);
    // The output first: its bound holds every size below, and so the tables' too.
    Tensor y(x.type(), out, Tensor::Uninitialized{});
    int64_t entries = 0;
    for (int64_t size : out) entries += size;
    PredictionMemory::chargeScratchForNode(entries * static_cast<int64_t>(sizeof(Taps)), "the interpolation tables");
    std::vector<PoolVector<Taps>> taps(rank);
    for (size_t d = 0; d < rank; ++d) {
      const double start = roi && roi->count() == 2 * x.rank() ? roi->doubleAt(static_cast<int64_t>(d)) : 0.0;
      const double end = roi && roi->count() == 2 * x.rank() ? roi->doubleAt(static_cast<int64_t>(d + rank)) : 1.0;
      taps[d].resize(static_cast<size_t>(out[d]));
      for (int64_t o = 0; o < out[d]; ++o) {
        c.chargeWork(kTapsWork);
        taps[d][static_cast<size_t>(o)] = tapsFor(c, p, o, x.shape()[d], scales[d], start, end);
      }
    }
    const T* in = x.data<T>();
    std::vector<int64_t> coordinate(rank, 0);
    // The value at the current output coordinate from axis d on, at input offset `offset`.
    auto value = [&](auto&& self, size_t d, int64_t offset) -> double {
      if (d == rank) return in[offset];
      const Taps& t = taps[d][static_cast<size_t>(coordinate[d])];
      if (t.outside) return extrapolation;
      // Taps multiply from axis to axis: the work per output element grows with the rank.
      if (d + 1 == rank) c.chargeWork(t.count);
      double sum = 0;
      for (const auto& [index, weight] : t) {
        if (weight != 0) sum += weight * self(self, d + 1, offset + index * strides[d]);
      }
      return sum;
    };
    for (int64_t i = 0; i < y.count(); ++i) {
      y.data<T>()[i] = static_cast<T>(value(value, 0, 0));
      for (size_t d = rank; d-- > 0;) {
        if (++coordinate[d] < out[d]) break;
        coordinate[d] = 0;
      }
    }
    c.outputs[0] = std::move(y);
  });
}

Interpolation interpolationOf(const KernelContext& c) {
  Interpolation p;
  p.mode = c.node.stringAttribute("mode", "nearest");
  p.transform = c.node.stringAttribute("coordinate_transformation_mode", "half_pixel");
  p.nearestMode = c.node.stringAttribute("nearest_mode", "round_prefer_floor");
  p.cubicA = c.node.floatAttribute("cubic_coeff_a", -0.75f);
  p.excludeOutside = c.node.intAttribute("exclude_outside", 0) != 0;
  return p;
}

// An optional input that may also be given as an empty tensor.
const Tensor* presentInput(const KernelContext& c, size_t index) {
  return c.hasInput(index) && c.input(index).count() > 0 ? &c.input(index) : nullptr;
}

// Coordinate transformations by the sets that have them, and the roundings of nearest: the names are
// checked at load, so that a misspelt or out-of-set one is refused before any run.
void checkResize(const Node& node) {
  if (node.hasAttribute("mode")) {
    const std::string mode = node.stringAttribute("mode", "");
    if (mode != "nearest" && mode != "linear" && mode != "cubic") {
      throw MLModelError::invalidModel(fmt::format("{}: operator Resize at operator set {} has no mode '{}'.", node.label(), node.opset, mode));
    }
  }
  if (node.hasAttribute("nearest_mode")) {
    const std::string rounding = node.stringAttribute("nearest_mode", "");
    if (rounding != "round_prefer_floor" && rounding != "round_prefer_ceil" && rounding != "floor" && rounding != "ceil") {
      throw MLModelError::invalidModel(fmt::format("{}: operator Resize at operator set {} has no nearest mode '{}'.", node.label(), node.opset, rounding));
    }
  }
  if (!node.hasAttribute("coordinate_transformation_mode")) return;
  const std::string mode = node.stringAttribute("coordinate_transformation_mode", "");
  if (mode == "half_pixel_symmetric" && node.opset >= 19) {
    throw MLModelError::unsupportedOperator(fmt::format("{}: operator Resize at operator set {} with coordinate transformation '{}' is not supported.",
                                                        node.label(), node.opset, mode));
  }
  const bool known = mode == "half_pixel" || mode == "pytorch_half_pixel" || mode == "align_corners" || mode == "asymmetric" ||
                     mode == "tf_crop_and_resize" || (mode == "tf_half_pixel_for_nn" && node.opset == 11);
  if (!known) {
    throw MLModelError::invalidModel(fmt::format("{}: operator Resize at operator set {} has no coordinate transformation '{}'.",
                                                 node.label(), node.opset, mode));
  }
}

void resizeKernel(KernelContext& c) {
  Interpolation p = interpolationOf(c);
  if (c.opset < 11) {
    // The first form: scales as the second input, coordinates as Upsample maps them.
    p.transform = "asymmetric";
    p.nearestMode = "floor";
    resize(c, p, &c.input(1), nullptr, nullptr);
    return;
  }
  resize(c, p, presentInput(c, 2), presentInput(c, 3), presentInput(c, 1));
}

void upsampleKernel(KernelContext& c) {
  Interpolation p;
  p.mode = c.node.stringAttribute("mode", "nearest");
  if (p.mode == "bilinear") p.mode = "linear";
  if (p.mode != "nearest" && p.mode != "linear") c.fail(fmt::format("has an unknown mode '{}'", p.mode));
  p.transform = "asymmetric";
  p.nearestMode = "floor";
  if (c.hasInput(1)) {
    resize(c, p, &c.input(1), nullptr, nullptr);
    return;
  }
  const auto* scales = c.node.floatsAttribute("scales");
  if (!scales) c.fail("needs scales");
  Tensor t(ElementType::float32, {static_cast<int64_t>(scales->size())});
  std::copy(scales->begin(), scales->end(), t.data<float>());
  resize(c, p, &t, nullptr, nullptr);
}

// Every axis is resized, to the sizes given, without antialiasing.
constexpr HandledValues kResizeHandles[] = {{"antialias", "0"}, {"axes"}, {"keep_aspect_ratio_policy", "stretch"}};
// The first form's two scales are not read: sets from 7 on give a list.
constexpr HandledValues kUpsampleHandles[] = {{"height_scale"}, {"width_scale"}};

}  // namespace

void addResizeOperators(OperatorTable& table) {
  table.insert(table.end(), {
      {"Resize", {.kernel = resizeKernel, .check = checkResize, .handles = kResizeHandles}},
      {"Upsample", {.kernel = upsampleKernel, .handles = kUpsampleHandles}},
  });
}

}  // namespace platform::ml
