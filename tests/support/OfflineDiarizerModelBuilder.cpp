/*
 * Builds small graphs through ModelBuilder that use the offline diarizer models' input and output
 * names and shapes but compute simple, predictable values: per-frame audio means, linear class
 * scores, slices echoed back from the audio, weighted averages and fixed projections. frameLevels
 * is shared by the segmentation and FBank graphs, so both see the same frame levels. The PLDA psi
 * vector becomes JSON by passing its float32 bytes through base64. writeOfflineDiarizerFiles
 * writes four bundles and that JSON into a folder. loadOfflineStandIns writes the same four
 * bundles and loads each one as a platform::MLModel.
 */
#include "tests/support/OfflineDiarizerModelBuilder.h"

#include <cassert>
#include <cstring>
#include <fstream>
#include <memory>

#include "platform/ml/MLModel.h"

namespace testsupport {
namespace {

// Values are given as doubles and tagged float32; `dims` must multiply out to the number of
// values.
TensorValue floats(std::vector<int64_t> dims, std::vector<double> values) {
  return {ElementType::float32, std::move(dims), std::move(values)};
}

// 589 × 271 = 159,619, so the Slice below drops the last 381 samples of a 160,000-sample window
// before the Reshape.
constexpr int64_t kFramedSamples = kOfflineFrames * kOfflineSamplesPerFrame;

// Adds "levels" [B, 589, 1]: the mean of each frame's 271 samples of "audio" [B, 1, 160000].
void frameLevels(ModelBuilder& model) {
  // The Reshape's -1 keeps the batch free. ReduceMean over axis 2 with keepdims gives one level
  // per frame.
  model.initializer("framedStarts", TensorValue::int64s({0}))
      .initializer("framedEnds", TensorValue::int64s({kFramedSamples}))
      .initializer("framedAxes", TensorValue::int64s({2}))
      .initializer("framedShape", TensorValue::int64s({-1, kOfflineFrames, kOfflineSamplesPerFrame}))
      .node("Slice", {"audio", "framedStarts", "framedEnds", "framedAxes"}, {"framed"})
      .node("Reshape", {"framed", "framedShape"}, {"frames"})
      .node("ReduceMean", {"frames"}, {"levels"}, {Attribute("axes", std::vector<int64_t>{2}), Attribute("keepdims", 1)});
}

}  // namespace

ModelBuilder offlineDcSegmentationModel() {
  ModelBuilder model("Segmentation");
  model.input("audio", ElementType::float32, {-1, 1, kOfflineWindowSamples})
      .output("segments", ElementType::float32, {-1, kOfflineFrames, 7});
  frameLevels(model);
  // The [7] weights and biases broadcast over [B, 589, 1] to give [B, 589, 7]. Class 1 beats class
  // 0 only when 10·m > 0.5, that is m > 0.05; a level of 0.02 scores 0.5 against 0.2, so it still
  // counts as silence.
  model.initializer("classWeights", floats({7}, {0, 10, -10, 0, 0, 0, 0}))
      .initializer("classBiases", floats({7}, {0.5, 0, 0, -1, -1, -1, -1}))
      .node("Mul", {"levels", "classWeights"}, {"weighted"})
      .node("Add", {"weighted", "classBiases"}, {"segments"});
  return model;
}

ModelBuilder echoOfflineSegmentationModel(std::int64_t offset, std::int64_t classes, EchoOutput output,
                                          std::optional<std::int64_t> fixedBatch) {
  // These two layouts read only batch item 0, so their slice also cuts axis 0 to [0, 1).
  const bool firstWindowOnly = output == EchoOutput::twoDimensional || output == EchoOutput::rankFour;
  // A rank-four result holds two windows' worth of scores, but both come from the first window's
  // samples.
  const int64_t windows = output == EchoOutput::rankFour ? 2 : 1;
  // With 7 classes this is 589 × 7 = 4,123 values, or 8,246 for rankFour.
  const int64_t count = windows * kOfflineFrames * classes;
  // The assert disappears under NDEBUG; the range must then fit by the caller's care.
  assert(offset >= 0 && offset + count <= kOfflineWindowSamples);
  std::string name = "segments";
  std::vector<int64_t> shape = {-1, kOfflineFrames, classes};
  if (output == EchoOutput::logProbs) name = "log_probs";
  if (output == EchoOutput::otherName) name = "scores";
  if (output == EchoOutput::twoDimensional) shape = {kOfflineFrames, classes};
  if (output == EchoOutput::rankFour) shape = {1, 2, kOfflineFrames, classes};

  ModelBuilder model("Segmentation");
  // -1 marks a free batch dimension, as in the other builders here.
  model.input("audio", ElementType::float32, {fixedBatch.value_or(-1), 1, kOfflineWindowSamples})
      .output(name, ElementType::float32, shape);
  if (firstWindowOnly) {
    // Starts {0, offset} and ends {1, offset + count} on axes {0, 2}: only window 0, samples
    // [offset, offset + count).
    model.initializer("echoStarts", TensorValue::int64s({0, offset}))
        .initializer("echoEnds", TensorValue::int64s({1, offset + count}))
        .initializer("echoAxes", TensorValue::int64s({0, 2}));
  } else {
    // Only the sample axis is cut, so every window in the batch keeps its own echo and the
    // Reshape's -1 carries the batch.
    model.initializer("echoStarts", TensorValue::int64s({offset}))
        .initializer("echoEnds", TensorValue::int64s({offset + count}))
        .initializer("echoAxes", TensorValue::int64s({2}));
  }
  // Values are laid out frame after frame and class after class: score (f, c) is sample offset +
  // f·C + c, with rankFour's second window following the first.
  model.initializer("echoShape", TensorValue::int64s(shape))
      .node("Slice", {"audio", "echoStarts", "echoEnds", "echoAxes"}, {"echo"})
      .node("Reshape", {"echo", "echoShape"}, {name});
  return model;
}

ModelBuilder fbankModel() {
  ModelBuilder model("FBank");
  model.input("audio", ElementType::float32, {1, 1, kOfflineWindowSamples})
      .output("fbank_features", ElementType::float32, {1, 1, 1, kOfflineFrames});
  // The [1, 589, 1] levels are only reshaped, so feature f is the mean of samples [271 f, 271 (f +
  // 1)).
  frameLevels(model);
  model.initializer("featureShape", TensorValue::int64s({1, 1, 1, kOfflineFrames}))
      .node("Reshape", {"levels", "featureShape"}, {"fbank_features"});
  return model;
}

ModelBuilder embeddingModel() {
  // A one-hot row at index 0: the scalar average ends up in the first dimension and every other
  // dimension is 0.
  std::vector<double> first(kEmbeddingDimension, 0.0);
  first[0] = 1.0;
  ModelBuilder model("Embedding");
  // ReduceSum over axis 1 keeps a [1, 1] result, so Div gives Σ wᵢfᵢ / Σ wᵢ. For example, weight 2
  // on one frame of level 0.5 and 0 elsewhere gives 0.5. All-zero weights make this 0/0.
  model.input("fbank_features", ElementType::float32, {1, 1, 1, kOfflineFrames})
      .input("weights", ElementType::float32, {1, kOfflineFrames})
      .output("embedding", ElementType::float32, {1, kEmbeddingDimension})
      .initializer("rowShape", TensorValue::int64s({1, kOfflineFrames}))
      .initializer("frameAxis", TensorValue::int64s({1}))
      .initializer("firstAxis", floats({1, kEmbeddingDimension}, first))
      .node("Reshape", {"fbank_features", "rowShape"}, {"featureRow"})
      .node("Mul", {"featureRow", "weights"}, {"weightedFeatures"})
      .node("ReduceSum", {"weightedFeatures", "frameAxis"}, {"weightedSum"})
      .node("ReduceSum", {"weights", "frameAxis"}, {"weightSum"})
      .node("Div", {"weightedSum", "weightSum"}, {"average"})
      .node("Mul", {"average", "firstAxis"}, {"embedding"});
  return model;
}

ModelBuilder probeFbankModel(const std::vector<std::int64_t>& positions) {
  // Each index must also lie below 160,000; nothing here checks that.
  assert(positions.size() <= static_cast<std::size_t>(kOfflineFrames));
  std::vector<std::int64_t> indices(positions);
  // Padding with index 0 keeps exactly 589 indices, so Gather always yields 589 values. Positions
  // {10, 20} give audio[10], audio[20], then audio[0] 587 times.
  indices.resize(static_cast<std::size_t>(kOfflineFrames), 0);
  ModelBuilder model("FBank");
  model.input("audio", ElementType::float32, {1, 1, kOfflineWindowSamples})
      .output("fbank_features", ElementType::float32, {1, 1, 1, kOfflineFrames})
      .initializer("probePositions", TensorValue::int64s(indices))
      .initializer("featureShape", TensorValue::int64s({1, 1, 1, kOfflineFrames}))
      .node("Gather", {"audio", "probePositions"}, {"probes"}, {Attribute("axis", 2)})
      .node("Reshape", {"probes", "featureShape"}, {"fbank_features"});
  return model;
}

ModelBuilder echoEmbeddingModel() {
  ModelBuilder model("Embedding");
  // The features are flattened to [1, 589] and the first 256 are kept; "weights" is declared but
  // no node reads it.
  model.input("fbank_features", ElementType::float32, {1, 1, 1, kOfflineFrames})
      .input("weights", ElementType::float32, {1, kOfflineFrames})
      .output("embedding", ElementType::float32, {1, kEmbeddingDimension})
      .initializer("rowShape", TensorValue::int64s({1, kOfflineFrames}))
      .initializer("echoStarts", TensorValue::int64s({0}))
      .initializer("echoEnds", TensorValue::int64s({kEmbeddingDimension}))
      .initializer("echoAxes", TensorValue::int64s({1}))
      .node("Reshape", {"fbank_features", "rowShape"}, {"featureRow"})
      .node("Slice", {"featureRow", "echoStarts", "echoEnds", "echoAxes"}, {"embedding"});
  return model;
}

ModelBuilder pldaRhoModel() {
  // Row-major [256, 128]: index i·128 + i is row i, column i. Embedding dimensions 128 to 255 hit
  // zero rows and are ignored. An embedding (s, 0, …, 0) gives rho (40 s, 0, …, 0).
  std::vector<double> projection(static_cast<std::size_t>(kEmbeddingDimension * kRhoDimension), 0.0);
  for (int64_t i = 0; i < kRhoDimension; ++i) projection[static_cast<std::size_t>(i * kRhoDimension + i)] = 40.0;
  ModelBuilder model("PldaRho");
  model.input("embeddings", ElementType::float32, {-1, kEmbeddingDimension})
      .output("rho", ElementType::float32, {-1, kRhoDimension})
      .initializer("projection", floats({kEmbeddingDimension, kRhoDimension}, projection))
      .node("MatMul", {"embeddings", "projection"}, {"rho"});
  return model;
}

ModelBuilder pairDifferencePldaRhoModel(std::optional<std::int64_t> fixedBatch) {
  std::vector<double> projection(static_cast<std::size_t>(kEmbeddingDimension * kRhoDimension), 0.0);
  // Column i takes +1 from row 2i and −1 from row 2i + 1 for i up to 126, which uses rows 0 to
  // 253. Rows 254 and 255 and column 127 stay zero, leaving column 127 free for the count.
  for (int64_t i = 0; i + 1 < kRhoDimension; ++i) {
    projection[static_cast<std::size_t>(2 * i * kRhoDimension + i)] = 1.0;
    projection[static_cast<std::size_t>((2 * i + 1) * kRhoDimension + i)] = -1.0;
  }
  // One-hot at column 127, so the scalar row count lands only there when broadcast onto [B, 128].
  std::vector<double> last(kRhoDimension, 0.0);
  last.back() = 1.0;
  // -1 leaves the batch free, as in the segmentation builder.
  const int64_t batch = fixedBatch.value_or(-1);
  ModelBuilder model("PldaRho");
  model.input("embeddings", ElementType::float32, {batch, kEmbeddingDimension})
      .output("rho", ElementType::float32, {batch, kRhoDimension})
      .initializer("projection", floats({kEmbeddingDimension, kRhoDimension}, projection))
      .initializer("columnStarts", TensorValue::int64s({0}))
      .initializer("columnEnds", TensorValue::int64s({1}))
      .initializer("columnAxes", TensorValue::int64s({1}))
      .initializer("zero", floats({1}, {0.0}))
      .initializer("one", floats({1}, {1.0}))
      .initializer("rowAxis", TensorValue::int64s({0}))
      .initializer("lastColumn", floats({1, kRhoDimension}, last))
      .node("MatMul", {"embeddings", "projection"}, {"differences"})
      // One per row, summed over the rows: the batch size, put in the last column.
      .node("Slice", {"embeddings", "columnStarts", "columnEnds", "columnAxes"}, {"firstColumn"})
      .node("Mul", {"firstColumn", "zero"}, {"zeros"})
      .node("Add", {"zeros", "one"}, {"ones"})
      .node("ReduceSum", {"ones", "rowAxis"}, {"rows"})
      .node("Mul", {"rows", "lastColumn"}, {"rowCount"})
      .node("Add", {"differences", "rowCount"}, {"rho"});
  return model;
}

// Each 3-byte group becomes 24 bits, zero-filled past the end. n real bytes emit n + 1 alphabet
// characters, and '=' fills the rest of the four. One byte gives two characters plus "==", and
// empty input gives an empty string.
std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - at);
    uint32_t group = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      group = (group << 8) | (i < n ? static_cast<unsigned char>(bytes[at + i]) : 0u);
    }
    for (std::size_t i = 0; i < 4; ++i) {
      text.push_back(i <= n ? kAlphabet[(group >> (18 - 6 * i)) & 0x3F] : '=');
    }
  }
  return text;
}

// The shifts take the low byte first whatever the host order, so 1.0f (bits 0x3F800000) becomes
// bytes 00 00 80 3F.
std::string float32Bytes(const std::vector<float>& values) {
  std::string bytes;
  for (float value : values) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((bits >> shift) & 0xFF));
  }
  return bytes;
}

std::string pldaParametersJson(const std::vector<float>& psi) {
  // The raw strings close and reopen around the base64 text; base64 output needs no JSON escaping.
  return R"({"tensors": {"psi": {"data_base64": ")" + base64(float32Bytes(psi)) + R"("}}})";
}

std::filesystem::path writeOfflineDiarizerFiles(const std::filesystem::path& folder) {
  // create_directories is a no-op when the folder already exists.
  std::filesystem::create_directories(folder);
  for (const auto& model : {offlineDcSegmentationModel(), fbankModel(), embeddingModel(), pldaRhoModel()}) {
    model.writeBundle(folder);
  }
  // The temporary stream writes the whole text and closes at the end of the statement; a failed
  // write is not reported.
  std::ofstream(folder / "plda-parameters.json", std::ios::binary)
      << pldaParametersJson(std::vector<float>(kRhoDimension, 1.0f));
  return folder;
}

tesselaudio::OfflineDiarizerModels loadOfflineStandIns(const std::filesystem::path& folder) {
  // Each bundle is written into `folder` again, and whatever writeBundle returns is handed to the
  // MLModel constructor.
  const auto load = [&](const ModelBuilder& builder) {
    return std::make_shared<platform::MLModel>(builder.writeBundle(folder));
  };
  tesselaudio::OfflineDiarizerModels models;
  models.segmentationModel = load(offlineDcSegmentationModel());
  models.fbankModel = load(fbankModel());
  models.embeddingModel = load(embeddingModel());
  models.pldaRhoModel = load(pldaRhoModel());
  // psi is filled directly with the same 128 ones that writeOfflineDiarizerFiles puts in JSON; no
  // file is read for it.
  models.pldaPsi.assign(kRhoDimension, 1.0);
  return models;
}

}  // namespace testsupport
