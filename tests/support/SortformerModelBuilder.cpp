/*
 * Builds small models with ModelBuilder that have a Sortformer diarization model's inputs, outputs
 * and metadata, plus audio that puts energy in chosen mel bands. The band oracles pool mel frames,
 * average each speaker slot's band, and turn the distance from a threshold into a sigmoid
 * probability. A test therefore controls which slot is active by which band its audio fills. The
 * streaming oracle also packs cache, FIFO and chunk rows into one prediction tensor. The probe and
 * contract models return fixed or input-derived values, exercising how callers read names, shapes
 * and types.
 */
#include "tests/support/SortformerModelBuilder.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>

namespace testsupport {
namespace {

// Values 0 to count-1 as int32; count must equal the product of dims, which the caller passes
// separately.
TensorValue iota32(std::vector<int64_t> dims, int64_t count) {
  TensorValue value{ElementType::int32, std::move(dims), {}};
  for (int64_t i = 0; i < count; ++i) value.values.push_back(static_cast<double>(i));
  return value;
}

TensorValue scalar32(double v) { return {ElementType::int32, {1}, {v}}; }

// Empty dims give one element.
TensorValue filled(ElementType type, std::vector<int64_t> dims, double v) {
  int64_t count = 1;
  for (auto d : dims) count *= d;
  return {type, std::move(dims), std::vector<double>(static_cast<std::size_t>(count), v)};
}

void declareInputs(ModelBuilder& model, const SortformerModelSizes& sizes) {
  model.input("chunk", ElementType::float32, {1, sizes.chunkMelFrames(), sizes.melFeatures})
      .input("chunk_lengths", ElementType::int32, {1})
      .input("spkcache", ElementType::float32, {1, sizes.spkcacheLen, sizes.preEncoderDims})
      .input("spkcache_lengths", ElementType::int32, {1})
      .input("fifo", ElementType::float32, {1, sizes.fifoLen, sizes.preEncoderDims})
      .input("fifo_lengths", ElementType::int32, {1});
}

// Each size is stored as string metadata under its key.
void writeMetadata(ModelBuilder& model, const SortformerModelSizes& sizes) {
  model.creatorDefined("chunk_len", std::to_string(sizes.chunkLen))
      .creatorDefined("chunk_left_context", std::to_string(sizes.chunkLeftContext))
      .creatorDefined("chunk_right_context", std::to_string(sizes.chunkRightContext))
      .creatorDefined("fifo_len", std::to_string(sizes.fifoLen))
      .creatorDefined("spkcache_len", std::to_string(sizes.spkcacheLen));
}

// Frequency range of each slot's chord, inside its quarter of the mel axis.
constexpr double kBandEdges[4][2] = {{100, 680}, {820, 1580}, {1850, 3400}, {3900, 7500}};

// A chord of tones 10 Hz apart from `low` to `high` Hz, about 0.1 RMS whatever the number of tones.
std::vector<float> chordAudio(double low, double high, std::size_t samples, unsigned seed, double sampleRate) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> phase(0, 2 * std::numbers::pi);
  std::vector<double> mix(samples, 0.0);
  int tones = 0;
  // Each tone gets a random start phase drawn from seed, so equal seeds give equal audio. Example:
  // 100 to 680 Hz gives 59 tones.
  for (double f = low; f <= high; f += 10, ++tones) {
    const double step = 2 * std::numbers::pi * f / sampleRate;
    const double start = phase(random);
    for (std::size_t t = 0; t < samples; ++t) mix[t] += std::sin(start + step * static_cast<double>(t));
  }
  // Unit sines with independent phases sum to an RMS near sqrt(tones/2), so this scale brings the
  // mix to about 0.1; 59 tones give an amplitude of about 0.0184. If low exceeds high there are no
  // tones: the max avoids dividing by zero and the audio is silent.
  const double amplitude = 0.1 * std::sqrt(2.0 / std::max(tones, 1));
  std::vector<float> audio(samples);
  for (std::size_t t = 0; t < samples; ++t) audio[t] = static_cast<float>(mix[t] * amplitude);
  return audio;
}

// The Slaney mel scale: linear below 1 kHz, logarithmic above.
constexpr double kSlaneyLogStep = 0.06875177742094912;  // ln(6.4) / 27

// 1 kHz maps to 15 mel from either side, and 8 kHz to about 45.25 mel.
double slaneyMel(double hz) { return hz < 1000 ? hz * 3 / 200 : 15 + std::log(hz / 1000) / kSlaneyLogStep; }

// Inverse of slaneyMel, with the same break at 15 mel.
double slaneyHz(double mel) { return mel < 15 ? mel * 200 / 3 : 1000 * std::exp(kSlaneyLogStep * (mel - 15)); }

}  // namespace

std::vector<float> sortformerBandAudio(int slot, std::size_t samples, unsigned seed, double sampleRate) {
  // slot must be 0 to 3 to index kBandEdges.
  return chordAudio(kBandEdges[slot][0], kBandEdges[slot][1], samples, seed, sampleRate);
}

std::vector<float> melBinsAudio(int firstBin, int lastBin, std::size_t samples, unsigned seed) {
  // Bin b of the filterbank peaks at mel point b + 1 of 130 evenly spaced points.
  const double top = slaneyMel(8000);
  // Point 0 is 0 mel and point 129 is the 8 kHz top. Example: bin 0 centres near 23 Hz and bin 127
  // near 7.8 kHz. The chord covers every 10 Hz from the first bin's centre to the last bin's
  // centre.
  auto centre = [&](int bin) { return slaneyHz(top * (bin + 1) / 129.0); };
  return chordAudio(centre(firstBin), centre(lastBin), samples, seed, 16000);
}

std::filesystem::path installSortformerBundle(const ModelBuilder& model,
                                              const std::filesystem::path& modelsRoot) {
  // The bundle always goes to this fixed relative path under modelsRoot, whatever the model's
  // name.
  return model.installBundle(modelsRoot / "sortformer" / "v3" / "fp16" / "SortformerNvidiaLow_v2.1.mlmodelc");
}

ModelBuilder sortformerBandOracleModel(const SortformerModelSizes& sizes,
                                       const SortformerBandOracle& oracle, bool withMetadata) {
  const int64_t melFrames = sizes.chunkMelFrames();
  // Integer division. The later Reshape to poolShape needs chunkMelFrames to be an exact multiple
  // of subsamplingFactor.
  const int64_t frames = melFrames / sizes.subsamplingFactor;
  const int64_t mels = sizes.melFeatures;
  const int64_t dims = sizes.preEncoderDims;
  const int64_t speakers = sizes.numSpeakers;
  // The concatenated probabilities hold the full cache and FIFO capacity, followed by this chunk's
  // frames.
  const int64_t rows = sizes.spkcacheLen + sizes.fifoLen + frames;
  const int64_t bandWidth = mels / speakers;

  TensorValue expand = filled(ElementType::float32, {mels, dims}, 0);
  // Identity on the first mels columns: embedding column m is pooled mel m, and columns from mels
  // up to dims stay zero. dims must be at least mels for these indices to stay inside the tensor.
  for (int64_t m = 0; m < mels; ++m) expand.values[static_cast<std::size_t>(m * dims + m)] = 1;
  TensorValue band = filled(ElementType::float32, {dims, speakers}, 0);
  // Row m feeds slot m / bandWidth with weight 1/bandWidth, so a slot's score is the mean of its
  // band. Example: 80 mels and 4 slots give bands 0-19, 20-39, 40-59 and 60-79. Rows past
  // bandWidth * speakers weigh nothing.
  for (int64_t m = 0; m < bandWidth * speakers; ++m) {
    band.values[static_cast<std::size_t>(m * speakers + m / bandWidth)] = 1.0 / static_cast<double>(bandWidth);
  }
  TensorValue thresholds{ElementType::float32, {speakers}, {}};
  // Slots beyond four reuse the thresholds cyclically.
  for (int64_t s = 0; s < speakers; ++s) thresholds.values.push_back(oracle.thresholds[static_cast<std::size_t>(s % 4)]);

  ModelBuilder model("SortformerBandOracle");
  declareInputs(model, sizes);
  model.output("speaker_preds_out", ElementType::float32, {1, rows, speakers})
      .output("chunk_pre_encoder_lengths_out", ElementType::int32, {1})
      .output("chunk_pre_encoder_embs_out", ElementType::float32, {1, frames, dims})
      .initializer("melIndex", iota32({1, melFrames, 1}, melFrames))
      .initializer("silentMel", {ElementType::float32, {1}, {kSortformerSilentMel}})
      .initializer("poolShape", {ElementType::int64, {4}, {1, static_cast<double>(frames),
                                                            static_cast<double>(sizes.subsamplingFactor),
                                                            static_cast<double>(mels)}})
      .initializer("expand", expand)
      .initializer("band", band)
      .initializer("thresholds", thresholds)
      .initializer("alpha", {ElementType::float32, {1}, {oracle.alpha}})
      .initializer("rowIndex", iota32({rows}, rows))
      .initializer("cacheCapacity", scalar32(static_cast<double>(sizes.spkcacheLen)))
      .initializer("cacheFifoCapacity", scalar32(static_cast<double>(sizes.spkcacheLen + sizes.fifoLen)))
      .initializer("lastRow", scalar32(static_cast<double>(rows - 1)))
      .initializer("roundUp", scalar32(static_cast<double>(sizes.subsamplingFactor - 1)))
      .initializer("subsampling", scalar32(static_cast<double>(sizes.subsamplingFactor)))
      // Padding after the valid mel frames reads as silence.
      .node("Less", {"melIndex", "chunk_lengths"}, {"melValid"})
      .node("Where", {"melValid", "chunk", "silentMel"}, {"melMasked"})
      .node("Reshape", {"melMasked", "poolShape"}, {"melGroups"})
      .node("ReduceMean", {"melGroups"}, {"pooled"}, {Attribute("axes", std::vector<int64_t>{2}),
                                                      Attribute("keepdims", 0)})
      .node("MatMul", {"pooled", "expand"}, {"chunk_pre_encoder_embs_out"});
  // Cache, FIFO and chunk embeddings are scored with the same band, thresholds and alpha.
  // Embeddings passed back in as cache or FIFO rows therefore score as they did when they were
  // produced.
  const std::pair<const char*, const char*> sources[] = {
      {"spkcache", "cacheProbs"}, {"fifo", "fifoProbs"}, {"chunk_pre_encoder_embs_out", "chunkProbs"}};
  for (const auto& [embeddings, probs] : sources) {
    const std::string name = probs;
    // logit = alpha * (band mean - threshold): a band at its threshold gives 0.5, and alpha sets
    // how steeply the probability moves away from it.
    model.node("MatMul", {embeddings, "band"}, {name + "Score"})
        .node("Sub", {name + "Score", "thresholds"}, {name + "Margin"})
        .node("Mul", {name + "Margin", "alpha"}, {name + "Logit"})
        .node("Sigmoid", {name + "Logit"}, {name});
  }
  // allProbs holds rows by capacity: C cache rows, then F FIFO rows, then the chunk's frames.
  // Example with C = 4, F = 3 and 2 chunk frames (9 rows), cache length 2 and FIFO length 1: rows
  // 0 and 1 read 0 and 1, and row 2 reads 4. Rows 3 and 4 read 7 and 8. Rows 5 to 8 compute 9 to
  // 12 and are clamped to 8, repeating the last chunk row.
  model.node("Concat", {"cacheProbs", "fifoProbs", "chunkProbs"}, {"allProbs"}, {Attribute("axis", 1)})
      // Row r of the packed output: cache row r, FIFO row r − C, or chunk row r − C − F.
      .node("Less", {"rowIndex", "spkcache_lengths"}, {"inCache"})
      .node("Add", {"spkcache_lengths", "fifo_lengths"}, {"validCacheFifo"})
      .node("Less", {"rowIndex", "validCacheFifo"}, {"inFifo"})
      .node("Sub", {"rowIndex", "spkcache_lengths"}, {"afterCache"})
      .node("Add", {"afterCache", "cacheCapacity"}, {"fifoSource"})
      .node("Sub", {"afterCache", "fifo_lengths"}, {"afterFifo"})
      .node("Add", {"afterFifo", "cacheFifoCapacity"}, {"chunkSource"})
      .node("Where", {"inFifo", "fifoSource", "chunkSource"}, {"laterSource"})
      .node("Where", {"inCache", "rowIndex", "laterSource"}, {"source"})
      .node("Min", {"source", "lastRow"}, {"sourceClamped"});
  std::string gatherIndex = "sourceClamped";
  if (oracle.failAboveCoreMel) {
    // The core is the chunkLen * subsamplingFactor mel frames after the left context. The raw
    // chunk is sliced, so padding past chunk_lengths counts here too.
    const double coreStart = static_cast<double>(sizes.chunkLeftContext * sizes.subsamplingFactor);
    const double coreEnd = coreStart + static_cast<double>(sizes.chunkLen * sizes.subsamplingFactor);
    // If any core mel value exceeds failAbove, every index rises by rows, past the end of
    // allProbs. The Gather then gets out-of-range indices, which the ONNX Gather operator treats
    // as an error. Otherwise 0 is added and the indices stay as they were.
    model.initializer("coreStart", {ElementType::int64, {1}, {coreStart}})
        .initializer("coreEnd", {ElementType::int64, {1}, {coreEnd}})
        .initializer("melAxis", {ElementType::int64, {1}, {1}})
        .initializer("failAbove", {ElementType::float32, {1}, {*oracle.failAboveCoreMel}})
        .initializer("outOfRange", scalar32(static_cast<double>(rows)))
        .initializer("inRange", scalar32(0))
        .node("Slice", {"chunk", "coreStart", "coreEnd", "melAxis"}, {"coreMel"})
        .node("ReduceMax", {"coreMel"}, {"coreMax"}, {Attribute("keepdims", 0)})
        .node("Greater", {"coreMax", "failAbove"}, {"tooLoud"})
        .node("Where", {"tooLoud", "outOfRange", "inRange"}, {"failOffset"})
        .node("Add", {"sourceClamped", "failOffset"}, {"sourceChecked"});
    gatherIndex = "sourceChecked";
  }
  // The lengths output is the chunk length rounded up to whole subsampled frames: 17 mel frames at
  // a factor of 8 give (17 + 7) / 8 = 3 by integer division.
  model.node("Gather", {"allProbs", gatherIndex}, {"speaker_preds_out"}, {Attribute("axis", 1)})
      .node("Add", {"chunk_lengths", "roundUp"}, {"lengthRounded"})
      .node("Div", {"lengthRounded", "subsampling"}, {"chunk_pre_encoder_lengths_out"});
  if (withMetadata) writeMetadata(model, sizes);
  return model;
}

namespace {

// 3072 mel frames pool by 8 into 384 output frames, and 128 mel bands split into four slots of 32.
constexpr int64_t kOfflineMelFrames = 3072;
constexpr int64_t kOfflineFrames = 384;
constexpr int64_t kOfflineBands = 128;

ModelBuilder& declareOfflineInputs(ModelBuilder& model) {
  // Mel is band-first, [1, 128, 3072], unlike the streaming chunk, which is frame-first.
  return model.input("mel", ElementType::float32, {1, kOfflineBands, kOfflineMelFrames})
      .input("mel_length", ElementType::int32, {1});
}

}  // namespace

ModelBuilder sortformerOfflineBandOracleModel(const SortformerBandOracle& oracle, bool swapSlotsInShortWindows,
                                              const std::string& output) {
  constexpr int64_t speakers = 4;
  constexpr int64_t bandWidth = kOfflineBands / speakers;
  TensorValue band = filled(ElementType::float32, {kOfflineBands, speakers}, 0);
  for (int64_t m = 0; m < kOfflineBands; ++m) {
    band.values[static_cast<std::size_t>(m * speakers + m / bandWidth)] = 1.0 / static_cast<double>(bandWidth);
  }
  TensorValue thresholds{ElementType::float32, {speakers}, {}};
  for (const float threshold : oracle.thresholds) thresholds.values.push_back(threshold);

  ModelBuilder model("SortformerOfflineBandOracle");
  // melIndex from Range has shape [3072] and broadcasts along mel's last, frame axis, so frames at
  // or past mel_length become silence in every band. The Transpose puts frames before bands for
  // the MatMul with band.
  declareOfflineInputs(model)
      .output(output, ElementType::float32, {1, kOfflineFrames, speakers})
      .initializer("rangeStart", {ElementType::int32, {}, {0}})
      .initializer("rangeLimit", {ElementType::int32, {}, {static_cast<double>(kOfflineMelFrames)}})
      .initializer("rangeDelta", {ElementType::int32, {}, {1}})
      .initializer("silentMel", {ElementType::float32, {1}, {kSortformerSilentMel}})
      .initializer("poolShape", TensorValue::int64s({1, kOfflineBands, kOfflineFrames, 8}))
      .initializer("band", band)
      .initializer("thresholds", thresholds)
      .initializer("alpha", {ElementType::float32, {1}, {oracle.alpha}})
      .node("Range", {"rangeStart", "rangeLimit", "rangeDelta"}, {"melIndex"})
      // Padding after the valid frames reads as silence.
      .node("Less", {"melIndex", "mel_length"}, {"melValid"})
      .node("Where", {"melValid", "mel", "silentMel"}, {"melMasked"})
      .node("Reshape", {"melMasked", "poolShape"}, {"melGroups"})
      .node("ReduceMean", {"melGroups"}, {"pooled"}, {Attribute("axes", std::vector<int64_t>{3}),
                                                      Attribute("keepdims", 0)})
      .node("Transpose", {"pooled"}, {"frames"}, {Attribute("perm", std::vector<int64_t>{0, 2, 1})})
      .node("MatMul", {"frames", "band"}, {"score"})
      .node("Sub", {"score", "thresholds"}, {"margin"})
      .node("Mul", {"margin", "alpha"}, {"logit"});
  if (!swapSlotsInShortWindows) {
    model.node("Sigmoid", {"logit"}, {output});
    return model;
  }
  TensorValue swap = filled(ElementType::float32, {speakers, speakers}, 0);
  // A permutation matrix: probs times swap exchanges slots 0 and 1 and keeps slots 2 and 3.
  for (const auto& [from, to] : {std::pair{0, 1}, {1, 0}, {2, 2}, {3, 3}}) {
    swap.values[static_cast<std::size_t>(from * speakers + to)] = 1;
  }
  // Only windows whose mel_length is below 3072 are swapped; full windows keep their slot order.
  model.initializer("fullWindow", {ElementType::int32, {1}, {static_cast<double>(kOfflineMelFrames)}})
      .initializer("swap", swap)
      .node("Sigmoid", {"logit"}, {"probs"})
      .node("MatMul", {"probs", "swap"}, {"swapped"})
      .node("Less", {"mel_length", "fullWindow"}, {"shortWindow"})
      .node("Where", {"shortWindow", "swapped", "probs"}, {output});
  return model;
}

// Slot 0 of every frame reports mel[0, 0, 0] + 20, the first band of the window's first frame, and
// the other slots report 0. Nothing is masked or pooled, so the output is not a probability.
ModelBuilder sortformerOfflineWindowProbeModel() {
  ModelBuilder model("SortformerOfflineWindowProbe");
  declareOfflineInputs(model)
      .output("speaker_preds", ElementType::float32, {1, kOfflineFrames, 4})
      .initializer("firstStart", TensorValue::int64s({0, 0, 0}))
      .initializer("firstEnd", TensorValue::int64s({1, 1, 1}))
      .initializer("lift", {ElementType::float32, {1}, {20}})
      .initializer("slot0", filled(ElementType::float32, {1, kOfflineFrames, 1}, 1))
      .initializer("otherSlots", filled(ElementType::float32, {1, kOfflineFrames, 3}, 0))
      .node("Slice", {"mel", "firstStart", "firstEnd"}, {"first"})
      .node("Add", {"first", "lift"}, {"lifted"})
      .node("Mul", {"slot0", "lifted"}, {"column"})
      .node("Concat", {"column", "otherSlots"}, {"speaker_preds"}, {Attribute("axis", 2)});
  return model;
}

ModelBuilder sortformerContractModel(SortformerContractShape shape, const SortformerModelSizes& sizes) {
  using Shape = SortformerContractShape;
  // Every output is a constant sized from chunkFrames() and the other sizes; no node reads any
  // declared input.
  const int64_t frames = sizes.chunkFrames();
  ModelBuilder model("SortformerContract");
  declareInputs(model, sizes);
  writeMetadata(model, sizes);

  // Each constant is declared as an output and produced by a Constant node, taking its type and
  // dims from the value.
  auto constant = [&](const std::string& name, TensorValue value) {
    model.output(name, value.type, value.dims).node("Constant", {}, {name}, {Attribute("value", value)});
  };
  // outputsWithoutOut names every output without the _out suffix. Every other shape uses the _out
  // names, except the emptyLengthsOutBesidePlain branch, which declares both.
  const bool plain = shape == Shape::outputsWithoutOut;
  if (shape == Shape::float16PredictionsOut) {
    // Predictions are 0.25 everywhere: float16 here, float32 otherwise. noPredictions declares
    // none.
    constant("speaker_preds_out", filled(ElementType::float16, {1, sizes.predictionRows(), sizes.numSpeakers}, 0.25));
  } else if (shape != Shape::noPredictions) {
    constant(plain ? "speaker_preds" : "speaker_preds_out",
             filled(ElementType::float32, {1, sizes.predictionRows(), sizes.numSpeakers}, 0.25));
  }
  if (shape == Shape::emptyLengthsOutBesidePlain) {
    // A zero-element lengths_out sits beside a plain lengths output holding frames.
    constant("chunk_pre_encoder_lengths_out", TensorValue{ElementType::int32, {0}, {}});
    constant("chunk_pre_encoder_lengths", scalar32(static_cast<double>(frames)));
  } else if (shape != Shape::noLengths) {
    constant(plain ? "chunk_pre_encoder_lengths" : "chunk_pre_encoder_lengths_out",
             scalar32(static_cast<double>(frames)));
  }
  const auto embeddings = filled(ElementType::float32, {1, frames, sizes.preEncoderDims}, 0.5);
  if (shape == Shape::float16EmbeddingsOut || shape == Shape::float16EmbeddingsPlain) {
    const std::string name =
        shape == Shape::float16EmbeddingsOut ? "chunk_pre_encoder_embs_out" : "chunk_pre_encoder_embs";
    // The float16 embeddings come from a Cast of a float32 constant of 0.5, and their output is
    // declared as float16.
    model.node("Constant", {}, {"embeddings32"}, {Attribute("value", embeddings)})
        .node("Cast", {"embeddings32"}, {name}, {Attribute("to", static_cast<int>(ElementType::float16))})
        .output(name, ElementType::float16, embeddings.dims);
  } else {
    constant(plain ? "chunk_pre_encoder_embs" : "chunk_pre_encoder_embs_out", embeddings);
  }
  return model;
}

}  // namespace testsupport
