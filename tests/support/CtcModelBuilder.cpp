/*
 * Builds small operator graphs and files that imitate a CTC keyword-spotting pair, plus audio that
 * drives them to chosen tokens. The mel graph averages each 1,000-sample run of audio into one
 * level per frame. The encoder scores every frame against every token's code level by negative
 * squared distance, so the token whose code equals the level wins. ctcCode is the one mapping used
 * by the encoder's constants and by both audio generators. ctcPieces feeds both vocab.json and the
 * tokenizer, so their ids agree. writeCtcFolder puts all four artefacts into one folder.
 */
#include "tests/support/CtcModelBuilder.h"

#include <cmath>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace testsupport {
namespace {

constexpr std::int64_t kSamples = 240000;
constexpr std::int64_t kFrames = 240;
// 240,000 / 240 = 1,000 samples per frame; the mel graph's Reshape shape and both audio generators
// depend on this exact division.
constexpr std::int64_t kCtcSamplesPerFrame = kSamples / kFrames;
// Spacing between neighbouring codes: with the default sharpness, a token one step away from the
// level scores -25000 · 0.02² = -10.
constexpr float kCodeStep = 0.02f;

// Exposes `value` as graph output `name`. Because the output's name differs from `value`, a node
// must produce it: Identity for float32, otherwise a Cast whose `to` is ElementType's integer
// value.
void declareOutput(ModelBuilder& model, const std::string& value, const std::string& name, std::vector<int64_t> dims,
                   ElementType type) {
  model.output(name, type, std::move(dims));
  if (type == ElementType::float32) {
    model.node("Identity", {value}, {name});
  } else {
    model.node("Cast", {value}, {name}, {Attribute("to", static_cast<int64_t>(type))});
  }
}

// `value` [1, T, V] in the layout the options ask for, as `name`.
void declareHead(ModelBuilder& model, const std::string& value, const std::string& name, const CtcStandIns& options) {
  // flatOutput is tested first, so it wins when both layout flags are set.
  const std::int64_t v = options.vocabularySize;
  if (options.flatOutput) {
    // Reshape to a single dimension of 240 · V values, e.g. 9,840 with V = 41.
    model.initializer(name + "Flat", TensorValue::int64s({kFrames * v})).node("Reshape", {value, name + "Flat"}, {name + "Laid"});
    declareOutput(model, name + "Laid", name, {kFrames * v}, options.outputType);
  } else if (options.rank4Output) {
    // Transpose turns [1, T, V] into [1, V, T], and Unsqueeze on axis 2 makes it [1, V, 1, T].
    model.initializer(name + "Axes", TensorValue::int64s({2}))
        .node("Transpose", {value}, {name + "Swapped"}, {Attribute("perm", std::vector<int64_t>{0, 2, 1})})
        .node("Unsqueeze", {name + "Swapped", name + "Axes"}, {name + "Laid"});
    declareOutput(model, name + "Laid", name, {1, v, 1, kFrames}, options.outputType);
  } else {
    declareOutput(model, value, name, {1, kFrames, v}, options.outputType);
  }
}

}  // namespace

float ctcCode(std::int64_t id, const CtcStandIns& options) {
  // Only ids 0 … V - 2 get a code; the blank V - 1 and any out-of-range id map to 0. With V = 41:
  // id 0 → 0.02, id 39 → 0.80, id 40 → 0.
  if (id < 0 || id >= options.vocabularySize - 1) return 0;
  return static_cast<float>(id + 1) * kCodeStep;
}

std::vector<std::string> ctcPieces(const CtcStandIns& options) {
  // The fixed pieces take ids 0 … 31: two specials, 26 letters and four merged pieces.
  std::vector<std::string> pieces = {"<unk>", "\u2581"};
  for (char c = 'a'; c <= 'z'; ++c) pieces.emplace_back(1, c);
  for (const char* merged : {"te", "ss", "el", "\u2581t"}) pieces.emplace_back(merged);
  // Fillers named by their own index pad the list up to V - 1 pieces: with V = 41 these are
  // "<f32>" … "<f39>".
  while (static_cast<std::int64_t>(pieces.size()) < options.vocabularySize - 1) {
    pieces.push_back("<f" + std::to_string(pieces.size()) + ">");
  }
  // Truncates when V - 1 is below 32, so a small vocabulary keeps only its first pieces; the blank
  // id never gets a piece.
  pieces.resize(static_cast<std::size_t>(options.vocabularySize - 1));
  return pieces;
}

std::string ctcVocabularyJson(const CtcStandIns& options) {
  nlohmann::json json = nlohmann::json::object();
  const std::vector<std::string> pieces = ctcPieces(options);
  // Keys are decimal ids. nlohmann's default object keeps keys sorted as strings, so the dump
  // lists "0", "1", "10", … rather than numeric order.
  for (std::size_t i = 0; i < pieces.size(); ++i) json[std::to_string(i)] = pieces[i];
  return json.dump();
}

TokenizerFileBuilder ctcTokenizer(const CtcStandIns& options) {
  TokenizerFileBuilder tokenizer;
  tokenizer.pieces = ctcPieces(options);
  // Each merge joins the two halves of one of the merged pieces in ctcPieces.
  tokenizer.merges = {"t e", "s s", "e l", "\u2581 t"};
  return tokenizer;
}

ModelBuilder ctcMelSpectrogram(const CtcStandIns& options) {
  ModelBuilder model("MelSpectrogram");
  // Either rank reshapes to the same [1, 1, 240, 1000] below, since the Reshape target is fixed.
  const std::vector<int64_t> audioDims = options.rank1Audio ? std::vector<int64_t>{kSamples}
                                                            : std::vector<int64_t>{1, kSamples};
  model.input("audio", options.float16Audio ? ElementType::float16 : ElementType::float32, audioDims)
      .input("audio_length", ElementType::int32, {1})
      .initializer("frameShape", TensorValue::int64s({1, 1, kFrames, kCtcSamplesPerFrame}));
  std::string audio = "audio";
  if (options.float16Audio) {
    // float16 audio is cast first, so ReduceMean and the declared float32 output see float32.
    model.node("Cast", {"audio"}, {"audio32"}, {Attribute("to", static_cast<int64_t>(ElementType::float32))});
    audio = "audio32";
  }
  // Splits the window into 240 frames of 1,000 samples and averages axis 3. keepdims 1 leaves [1,
  // 1, 240, 1] for rank4Mel; keepdims 0 leaves [1, 1, 240].
  model.node("Reshape", {audio, "frameShape"}, {"frames"})
      .node("ReduceMean", {"frames"}, {"levels"},
            {Attribute("axes", std::vector<int64_t>{3}), Attribute("keepdims", int64_t{options.rank4Mel ? 1 : 0})});
  // The output takes melFeaturesName; a name other than the encoder's "melspectrogram_features"
  // input leaves the two graphs' names unmatched.
  declareOutput(model, "levels", options.melFeaturesName,
                options.rank4Mel ? std::vector<int64_t>{1, 1, kFrames, 1} : std::vector<int64_t>{1, 1, kFrames},
                ElementType::float32);
  // mel_length is a constant from melLengthValue, not derived from the audio.
  if (options.melLength) {
    model.output("mel_length", ElementType::int32, {1})
        .node("Constant", {}, {"mel_length"}, {Attribute("value", TensorValue{ElementType::int32, {1}, {static_cast<double>(options.melLengthValue)}})});
  }
  return model;
}

ModelBuilder ctcAudioEncoder(const CtcStandIns& options) {
  const std::int64_t v = options.vocabularySize;
  std::vector<double> codes;
  // One code per id, the blank included at 0, so the codes tensor lines up with vocabulary index
  // V.
  for (std::int64_t id = 0; id < v; ++id) codes.push_back(ctcCode(id, options));
  ModelBuilder model("AudioEncoder");
  // The {1, -1, 1} reshape turns either mel layout (240 values) into [1, 240, 1], so Sub
  // broadcasts against the [V] codes to [1, 240, V]. Example at sharpness 25000 with level 0.04:
  // token 1 scores 0, token 0 scores -10, the blank scores -40.
  model.input("melspectrogram_features", ElementType::float32,
              options.rank4Mel ? std::vector<int64_t>{1, 1, kFrames, 1} : std::vector<int64_t>{1, 1, kFrames})
      .input("mel_length", ElementType::int32, {1})
      .input("input_1", ElementType::float16, {1, 1, 1, 1})
      .initializer("column", TensorValue::int64s({1, -1, 1}))
      .initializer("codes", {ElementType::float32, {v}, codes})
      .initializer("negSharpness", {ElementType::float32, {}, {-options.sharpness}})
      .node("Reshape", {"melspectrogram_features", "column"}, {"levels"})
      .node("Sub", {"levels", "codes"}, {"distance"})
      .node("Mul", {"distance", "distance"}, {"squared"})
      .node("Mul", {"squared", "negSharpness"}, {"logits"});
  // The raw and softmax heads are independent, and both use the same layout and type options.
  if (options.rawOutput) declareHead(model, "logits", "ctc_head_raw_output", options);
  if (options.softmaxOutput) {
    // Softmax over the last axis normalises each frame across the vocabulary.
    model.node("Softmax", {"logits"}, {"probabilities"}, {Attribute("axis", int64_t{-1})});
    declareHead(model, "probabilities", "ctc_head_output", options);
  }
  // With both heads off, one float32 [1, 240, V] output under another name keeps the graph with an
  // output, ignoring the layout and type options.
  if (!options.rawOutput && !options.softmaxOutput) {
    model.output("ctc_head_other", ElementType::float32, {1, kFrames, v}).node("Identity", {"logits"}, {"ctc_head_other"});
  }
  return model;
}

void writeCtcFolder(const std::filesystem::path& folder, const CtcStandIns& options) {
  // Creates the folder and any missing parents before the bundles are written into it.
  std::filesystem::create_directories(folder);
  ctcMelSpectrogram(options).writeBundle(folder);
  ctcAudioEncoder(options).writeBundle(folder);
  std::ofstream vocabulary(folder / "vocab.json", std::ios::binary);
  vocabulary << ctcVocabularyJson(options);
  // The flush result is checked, so a failed vocab.json write throws with the full path.
  if (!vocabulary.flush()) throw std::runtime_error("cannot write " + (folder / "vocab.json").string());
  ctcTokenizer(options).write(folder);
}

std::vector<float> ctcSpokenAudio(const std::vector<std::int64_t>& frames, const CtcStandIns& options) {
  std::vector<float> samples;
  samples.reserve(frames.size() * kCtcSamplesPerFrame);
  // Each id becomes exactly 1,000 equal samples: {3, 40} gives 1,000 samples at 0.08, then 1,000
  // at 0 for the blank.
  for (std::int64_t id : frames) samples.insert(samples.end(), kCtcSamplesPerFrame, ctcCode(id, options));
  return samples;
}

void addSmoothCtcSpeech(std::vector<float>& audio, std::size_t from, const std::vector<std::int64_t>& ids,
                        std::size_t runsPerId, const CtcStandIns& options) {
  std::vector<double> levels;
  // Each id's level is repeated runsPerId times. The trailing 0 is only the last run's right
  // neighbour and is never written itself.
  for (std::int64_t id : ids) levels.insert(levels.end(), runsPerId, ctcCode(id, options));
  levels.push_back(0);
  const auto perRun = static_cast<std::size_t>(kCtcSamplesPerFrame);
  double left = 0;
  // Writes ids.size() × runsPerId runs of 1,000 samples, each starting where the previous one
  // ended.
  for (std::size_t run = 0; run + 1 < levels.size(); ++run) {
    // The ramp from left to right over a run averages (left + right) / 2.
    const double right = (levels[run] + levels[run + 1]) / 2;
    // The mean of sin(πt) over [0, 1) is 2/π.
    const double bump = (levels[run] - (left + right) / 2) * M_PI / 2;
    for (std::size_t i = 0; i < perRun; ++i) {
      // Sampling t at sample centres keeps the discrete mean of sin(πt) close to 2/π.
      const double t = (static_cast<double>(i) + 0.5) / static_cast<double>(perRun);
      // Adds onto what is already there, so each run's mean becomes its level plus the existing
      // audio's mean. Indexing uses operator[], so `audio` must already be long enough.
      audio[from + run * perRun + i] += static_cast<float>(left + (right - left) * t + bump * std::sin(M_PI * t));
    }
    // The next run starts at this run's end value, so the signal has no jumps between runs.
    left = right;
  }
}

}  // namespace testsupport
