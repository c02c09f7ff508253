// In-graph audio front ends: the Hann, Hamming and Blackman windows, MelWeightMatrix, DFT and STFT.
// Sums run in double precision over a table of twiddle factors; complex values are a trailing
// dimension of 2 (real, imaginary).

#include <cmath>
#include <numbers>

#include "platform/ml/KernelSupport.h"

namespace platform::ml {
namespace {

// A tensor of `type` (a floating-point one) and `shape` holding the values that `fill` writes into
// zeroed scratch of its count. The tensor is made first, so that its bound applies before anything
// is worked out.
template <class Fill>
Tensor floatingTensor(const KernelContext& c, ElementType type, Shape shape, Fill&& fill) {
  // Set inside the dispatched lambda, where the element type T is known.
  Tensor y;
  dispatchFloating(c, type, [&](auto tag) {
    using T = decltype(tag);
    // The count this sets sizes both the scratch and the narrowing loop.
    y = Tensor(type, std::move(shape), Tensor::Uninitialized{});
    auto values = scratchVector<double>(y.count(), "the values");
    fill(values);
    // The values are worked out in double and narrowed to T once per element, so a narrower output
    // type rounds only at this step.
    for (int64_t i = 0; i < y.count(); ++i) y.data<T>()[i] = static_cast<T>(values[static_cast<size_t>(i)]);
  });
  return y;
}

// w[n] = sum_k a_k cos(2 pi k n / N') with N' = size when periodic, size - 1 when symmetric.
template <int Terms>
void cosineWindow(KernelContext& c, const std::array<double, Terms>& coefficients) {
  // Sizes below zero or above kMaxTensorElements are refused before the period is formed. A size
  // of 0 gives an empty tensor, since the fill loop never runs.
  const int64_t size = scalarInput(c, 0, "the window size");
  if (size < 0 || size > kMaxTensorElements) c.fail(fmt::format("has a window size of {}", size));
  const bool periodic = c.node.intAttribute("periodic", 1) != 0;
  // Example: size 4 gives a period of 4 when periodic (Hann 0, 0.5, 1, 0.5) and 3 when symmetric
  // (Hann 0, 0.75, 0.75, 0).
  const double period = periodic ? static_cast<double>(size) : static_cast<double>(size - 1);
  // The attribute holds an ElementType number, 1 (float32) by default; floatingTensor dispatches
  // on it.
  const auto type = static_cast<ElementType>(c.node.intAttribute("output_datatype", 1));
  c.outputs[0] = floatingTensor(c, type, {size}, [&](ScratchVector<double>& w) {
    for (int64_t n = 0; n < size; ++n) {
      // Charged per point before that point's cosines are computed, one transcendental unit per
      // term.
      c.chargeWork(Terms * kTranscendentalWork);
      double v = 0;
      for (int k = 0; k < Terms; ++k) {
        // Inside the loop a period of 0 arises only for a symmetric window of size 1. The cosine
        // factor is then taken as 1, so that single point is the sum of the coefficients and no
        // division by zero happens.
        v += coefficients[static_cast<size_t>(k)] * (period > 0 ? std::cos(2 * std::numbers::pi * k * static_cast<double>(n) / period) : 1.0);
      }
      w[static_cast<size_t>(n)] = v;
    }
  });
}

// The coefficients are a_0, a_1 (and a_2) of the cosine sum, so Hann is w[n] = 0.5 - 0.5 cos(2 pi
// n / N').
void hannWindowKernel(KernelContext& c) { cosineWindow<2>(c, {0.5, -0.5}); }
void hammingWindowKernel(KernelContext& c) { cosineWindow<2>(c, {25.0 / 46, -21.0 / 46}); }
void blackmanWindowKernel(KernelContext& c) { cosineWindow<3>(c, {0.42, -0.5, 0.08}); }

// Triangular filters between mel-spaced bin edges of a one-sided spectrum of dft_length points:
// [dft_length / 2 + 1, num_mel_bins].
void melWeightMatrixKernel(KernelContext& c) {
  const int64_t bins = scalarInput(c, 0, "the number of mel bins");
  const int64_t dftLength = scalarInput(c, 1, "the DFT length");
  const int64_t sampleRate = scalarInput(c, 2, "the sample rate");
  const double lower = scalarNumberInput(c, 3, "the lower edge"), upper = scalarNumberInput(c, 4, "the upper edge");
  // The weights are made in full before they become a tensor: more than the tensor bound is refused first.
  if (bins <= 0 || dftLength <= 0 || sampleRate <= 0 || bins > (int64_t{1} << 20) || dftLength > (int64_t{1} << 30) ||
      (dftLength / 2 + 1) > kMaxTensorElements / bins) {
    c.fail(fmt::format("cannot make {} mel bins over {} points at {} Hz", bins, dftLength, sampleRate));
  }
  // Written as a negation so that a NaN edge, which fails every comparison, is refused as well.
  if (!(lower >= 0 && upper > lower)) c.fail(fmt::format("has edges {} and {} Hz", lower, upper));
  const int64_t spectrum = dftLength / 2 + 1;
  // Hertz to mel: 0 Hz maps to 0 mel and 1000 Hz to about 1000 mel.
  auto mel = [](double hertz) { return 2595 * std::log10(1 + hertz / 700); };
  // The mel range is cut into bins + 2 equal steps, and edge i sits at low + i * step for i from 0
  // to bins + 1, so the last edge lies one step below the upper edge.
  const double low = mel(lower), step = (mel(upper) - low) / static_cast<double>(bins + 2);
  std::vector<int64_t> edges;
  for (int64_t i = 0; i < bins + 2; ++i) {
    // The inverse of mel, so edge 0 is the lower edge in hertz. Because upper > lower, step is
    // positive and the edges never decrease, which keeps left <= centre <= right below.
    const double hertz = 700 * (std::pow(10.0, (static_cast<double>(i) * step + low) / 2595) - 1);
    // Hertz to a bin of the one-sided spectrum: with dftLength 512 at 16000 Hz, 4000 Hz lands on
    // floor(513 * 0.25) = bin 128.
    const int64_t edge = checkedInteger(c, std::floor(static_cast<double>(dftLength + 1) * hertz / static_cast<double>(sampleRate)), "mel edge");
    // Each edge must index a row of the [spectrum, bins] matrix, because the ramps below write
    // rows up to their edges.
    if (edge < 0 || edge >= spectrum) c.fail(fmt::format("puts a mel edge at bin {} of a spectrum of {}", edge, spectrum));
    edges.push_back(edge);
  }
  if (spectrum * bins > kMaxTensorElements) c.fail(fmt::format("would make {} x {} weights", spectrum, bins));
  const auto type = static_cast<ElementType>(c.node.intAttribute("output_datatype", 1));
  c.outputs[0] = floatingTensor(c, type, {spectrum, bins}, [&](ScratchVector<double>& weights) {
    // Row j is spectrum bin j and column i is mel filter i. Entries that no ramp writes keep the
    // scratch's zero.
    auto at = [&](int64_t j, int64_t i) -> double& { return weights[static_cast<size_t>(j * bins + i)]; };
    for (int64_t i = 0; i < bins; ++i) {
      const int64_t left = edges[static_cast<size_t>(i)], centre = edges[static_cast<size_t>(i) + 1], right = edges[static_cast<size_t>(i) + 2];
      // When left equals centre there is no rising ramp, so the filter gets a weight of 1 at its
      // centre alone and nothing is divided by zero.
      if (centre == left) {
        at(centre, i) = 1;
      } else {
        // Rising ramp: with left 10 and centre 14, bins 10 to 14 get 0, 0.25, 0.5, 0.75, 1.
        for (int64_t j = left; j <= centre; ++j) at(j, i) = static_cast<double>(j - left) / static_cast<double>(centre - left);
      }
      // The falling ramp starts at the centre again and rewrites its weight with (right - centre)
      // / (right - centre) = 1. It stops before right, and when centre equals right it writes
      // nothing.
      for (int64_t j = centre; j < right; ++j) at(j, i) = static_cast<double>(right - j) / static_cast<double>(right - centre);
    }
  });
}

// One transform of `length` complex points read with `stride` (complex elements) from `in`, whose
// first `available` points exist (the rest count as zeros); `bins` outputs written with `stride`.
struct Transform {
  int64_t length = 0;
  bool inverse = false;
  // cos and signed sin of 2 pi k / length for k in [0, length), built once and indexed by n * k
  // modulo length.
  ScratchVector<double> cosines, sines;

  // A table of n points costs about as much as this many multiply-adds per point.
  static constexpr int64_t kTwiddleWork = 32;

  // Charging kTwiddleWork per entry bills a long transform while its table is being built, before
  // run is reached.
  Transform(const KernelContext& c, int64_t n, bool inv)
      : length(n), inverse(inv), cosines(scratchVector<double>(n, "the transform's cosines")), sines(scratchVector<double>(n, "the transform's sines")) {
    for (int64_t k = 0; k < n; ++k) {
      c.chargeWork(kTwiddleWork);
      const double angle = 2 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
      cosines[static_cast<size_t>(k)] = std::cos(angle);
      // The forward transform uses e^(-i angle) and the inverse e^(+i angle), so the two tables
      // differ only in the sign of the sine.
      sines[static_cast<size_t>(k)] = (inverse ? 1 : -1) * std::sin(angle);
    }
  }

  // Each bin sums over every available point: the work of one transform grows with its length squared.
  void run(const KernelContext& c, const double* re, const double* im, int64_t available, int64_t bins, double* outRe, double* outIm) const {
    // The inverse divides by length, not by the points available, so zero padding counts in the
    // scale.
    const double scale = inverse ? 1.0 / static_cast<double>(length) : 1.0;
    for (int64_t k = 0; k < bins; ++k) {
      // Each bin is charged by the points it sums: 1024 points with 513 one-sided bins cost 513 *
      // 1024 units.
      c.chargeWork(available);
      double sumRe = 0, sumIm = 0;
      // index follows n * k modulo length without a multiply: for length 8 and k 3 it runs 0, 3,
      // 6, 1, 4, 7, 2, 5.
      int64_t index = 0;
      for (int64_t n = 0; n < available; ++n) {
        const double cr = cosines[static_cast<size_t>(index)], ci = sines[static_cast<size_t>(index)];
        // The complex product (re + i im)(cr + i ci), added into the bin's sum.
        sumRe += re[n] * cr - im[n] * ci;
        sumIm += re[n] * ci + im[n] * cr;
        index += k;
        // Both k and index stay below length, since bins never exceed it, so this modulo only ever
        // subtracts length once.
        if (index >= length) index %= length;
      }
      outRe[k] = sumRe * scale;
      outIm[k] = sumIm * scale;
    }
  }
};

void dftKernel(KernelContext& c) {
  const Tensor& x = c.input(0);
  // Dimension 0 is the batch and the last dimension holds one part (real) or two (real,
  // imaginary), so the least rank is 3.
  if (x.rank() < 3 || (x.shape().back() != 1 && x.shape().back() != 2)) {
    c.fail(fmt::format("needs [batch, ..., 1 or 2], not {}", shapeText(x.shape())));
  }
  // From set 20 the axis is an optional input counting -2 by default; before, an attribute.
  const int64_t givenAxis = c.opset >= 20 ? (c.hasInput(2) ? scalarInput(c, 2, "the axis") : -2) : c.node.intAttribute("axis", 1);
  // A negative axis counts from the end: -2 on rank 3 is axis 1.
  const int64_t axis = normalizeAxis(c, givenAxis, x.rank());
  // Axis 0 is the batch and the last axis holds the complex parts, so neither can be transformed.
  if (axis == 0 || axis == x.rank() - 1) c.fail(fmt::format("cannot transform along axis {}", axis));
  const bool inverse = c.node.intAttribute("inverse", 0) != 0;
  const bool onesided = c.node.intAttribute("onesided", 0) != 0;
  const int64_t signal = x.shape()[static_cast<size_t>(axis)];
  // A length that differs from the signal's size truncates it or pads it with zeros, as available
  // below shows.
  const int64_t length = c.hasInput(1) ? scalarInput(c, 1, "the DFT length") : signal;
  if (length <= 0 || length > (int64_t{1} << 24)) c.fail(fmt::format("has a DFT length of {}", length));
  const bool complexIn = x.shape().back() == 2;
  if (onesided && complexIn) c.fail("cannot give one side of a complex signal's transform");
  // One side keeps bins 0 to length / 2: a length of 8 gives 5 bins, and a length of 7 gives 4.
  const int64_t bins = onesided ? length / 2 + 1 : length;
  Shape shape = x.shape();
  shape[static_cast<size_t>(axis)] = bins;
  // The output is complex even for a real input.
  shape.back() = 2;
  // For [2, 100, 3, 1] along axis 1, outer is 2 (the positions before the axis) and inner is 3
  // (those between the axis and the parts).
  const int64_t outer = product(x.shape(), 0, static_cast<size_t>(axis));
  const int64_t inner = product(x.shape(), static_cast<size_t>(axis) + 1, x.shape().size() - 1);
  const int64_t available = std::min(signal, length);
  dispatchFloating(c, x.type(), [&](auto tag) {
    using T = decltype(tag);
    // The output is made before the twiddle table, so its bound check comes first.
    Tensor y(x.type(), shape, Tensor::Uninitialized{});
    // One table serves every signal, so its cost is charged once per call.
    const Transform transform(c, length, inverse);
    const T* in = x.data<T>();
    T* out = y.data<T>();
    const int64_t parts = x.shape().back();
    auto re = scratchVector<double>(available, "the signal"), im = scratchVector<double>(available, "the signal");
    auto outRe = scratchVector<double>(bins, "the spectrum"), outIm = scratchVector<double>(bins, "the spectrum");
    for (int64_t o = 0; o < outer; ++o) {
      for (int64_t i = 0; i < inner; ++i) {
        for (int64_t n = 0; n < available; ++n) {
          // Points along the axis are inner positions apart, each holding parts values: with inner
          // 3 and parts 1, point n of signal (0, 2) sits at 3n + 2.
          const T* p = in + ((o * signal + n) * inner + i) * parts;
          re[static_cast<size_t>(n)] = p[0];
          im[static_cast<size_t>(n)] = complexIn ? p[1] : 0.0;
        }
        transform.run(c, re.data(), im.data(), available, bins, outRe.data(), outIm.data());
        for (int64_t k = 0; k < bins; ++k) {
          // The same layout with bins in place of signal and 2 parts.
          T* q = out + ((o * bins + k) * inner + i) * 2;
          q[0] = static_cast<T>(outRe[static_cast<size_t>(k)]);
          q[1] = static_cast<T>(outIm[static_cast<size_t>(k)]);
        }
      }
    }
    c.outputs[0] = std::move(y);
  });
}

// Frames of frame_length samples every frame_step, windowed, each transformed:
// [batch, frames, bins, 2].
void stftKernel(KernelContext& c) {
  const Tensor& signal = c.input(0);
  if (signal.rank() != 3 || (signal.shape()[2] != 1 && signal.shape()[2] != 2)) {
    c.fail(fmt::format("needs a signal [batch, samples, 1 or 2], not {}", shapeText(signal.shape())));
  }
  const int64_t step = scalarInput(c, 1, "the frame step");
  const Tensor* window = c.hasInput(2) ? &c.input(2) : nullptr;
  // With neither a window nor a frame length, length stays 0 and the check below refuses it.
  int64_t length = window ? window->count() : 0;
  if (c.hasInput(3)) {
    const int64_t given = scalarInput(c, 3, "the frame length");
    if (window && given != length) c.fail(fmt::format("has a window of {} for frames of {}", length, given));
    length = given;
  }
  if (window && window->rank() != 1) c.fail("takes a 1-D window");
  const int64_t batch = signal.shape()[0], samples = signal.shape()[1], parts = signal.shape()[2];
  // A frame longer than the signal is refused, so every frame fits inside it.
  if (step <= 0 || length <= 0 || length > samples) c.fail(fmt::format("cannot cut frames of {} every {} from {} samples", length, step, samples));
  // Unlike DFT, one side is the default here.
  const bool onesided = c.node.intAttribute("onesided", 1) != 0;
  if (onesided && parts == 2) c.fail("cannot give one side of a complex signal's transform");
  // Frames start every step for as long as a whole frame fits: 16000 samples with frames of 400
  // every 160 give 15600 / 160 + 1 = 98 frames, the last one starting at sample 15520.
  const int64_t frames = (samples - length) / step + 1;
  const int64_t bins = onesided ? length / 2 + 1 : length;
  dispatchFloating(c, signal.type(), [&](auto tag) {
    using T = decltype(tag);
    // The window is read as T below, so it must share the signal's element type.
    if (window && window->type() != signal.type()) c.fail("has a window of another type than its signal");
    Tensor y(signal.type(), {batch, frames, bins, 2}, Tensor::Uninitialized{});
    const Transform transform(c, length, false);
    auto re = scratchVector<double>(length, "a frame"), im = scratchVector<double>(length, "a frame");
    auto outRe = scratchVector<double>(bins, "a frame's spectrum"), outIm = scratchVector<double>(bins, "a frame's spectrum");
    for (int64_t b = 0; b < batch; ++b) {
      for (int64_t f = 0; f < frames; ++f) {
        for (int64_t n = 0; n < length; ++n) {
          // Sample n of frame f of batch entry b; frames overlap whenever step is less than
          // length.
          const T* p = signal.data<T>() + (b * samples + f * step + n) * parts;
          // Without a window every sample is weighted 1.
          const double w = window ? static_cast<double>(window->data<T>()[n]) : 1.0;
          re[static_cast<size_t>(n)] = p[0] * w;
          im[static_cast<size_t>(n)] = parts == 2 ? p[1] * w : 0.0;
        }
        // Every point of a frame is present, so the available count equals length.
        transform.run(c, re.data(), im.data(), length, bins, outRe.data(), outIm.data());
        // Frame (b, f) owns bins * 2 contiguous values of the [batch, frames, bins, 2] output.
        T* q = y.data<T>() + (b * frames + f) * bins * 2;
        for (int64_t k = 0; k < bins; ++k) {
          q[2 * k] = static_cast<T>(outRe[static_cast<size_t>(k)]);
          q[2 * k + 1] = static_cast<T>(outIm[static_cast<size_t>(k)]);
        }
      }
    }
    c.outputs[0] = std::move(y);
  });
}

}  // namespace

void addSignalOperators(OperatorTable& table) {
  // Appends these six operators after whatever entries the table already holds.
  table.insert(table.end(), {
      {"HannWindow", {hannWindowKernel, false}},
      {"HammingWindow", {hammingWindowKernel, false}},
      {"BlackmanWindow", {blackmanWindowKernel, false}},
      {"MelWeightMatrix", {melWeightMatrixKernel, false}},
      {"DFT", {dftKernel}},
      {"STFT", {stftKernel}},
  });
}

}  // namespace platform::ml
