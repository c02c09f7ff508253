/*
 * Runs the language model as a chain of CoreML stage models, with one key-value state per stage,
 * plus a head that picks the next token. Construction turns each call plan into a Function,
 * loading its stages at once or leaving them pending until prepare or first use. build allocates
 * each function's input arrays once, shares them across its stages and feeds each stage's "h"
 * backing to the next stage as "x". A feed plans chunks over its rows; each chunk writes rows,
 * positions and masks into the shared arrays, then runs the stages in order against states_.
 * Public entries take mutex_ and call only the Locked variants, since std::mutex is not recursive.
 */
#include "speech/ASR/LFM3Audio/LFM3AudioCoreMLBackbone.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "platform/ml/Float16.h"
#include "platform/ml/MLModel.h"
#include "platform/ml/MLMultiArray.h"
#include "platform/ml/MLPredictionOptions.h"
#include "platform/ml/MLState.h"
#include "speech/ASR/LFM3Audio/LFM3AudioError.h"
#include "speech/ASR/LFM3Audio/LFM3AudioInputs.h"
#include "speech/ASR/LFM3Audio/LFM3AudioPrefill.h"
#include "speech/Shared/ModelOutputReads.h"

namespace tesselaudio {

namespace {

using platform::MLMultiArray;

// Mask entries use kAllowed for a column a row may see and kMasked for one it may not; kOne marks
// the write slot in onehot.
const std::uint16_t kAllowed = platform::float16FromFloat(0.0f);
const std::uint16_t kMasked = platform::float16FromFloat(-30000.0f);
const std::uint16_t kOne = platform::float16FromFloat(1.0f);

// Raw half-float view of an array's storage, meaningful only for arrays that passed requireHalves.
std::uint16_t* halves(const MLMultiArray& array) { return static_cast<std::uint16_t*>(array.dataPointer()); }

// The array is written as dense half floats: it must be one, and hold at least `needed` of them.
void requireHalves(const MLMultiArray& array, const std::string& name, std::int64_t needed) {
  if (array.dataType() != platform::MLMultiArrayDataType::float16 || !array.isContiguous())
    throw LFM3AudioError::invalidModel(fmt::format("{} is not a dense half-float array", name));
  if (array.count() < needed)
    throw LFM3AudioError::invalidModel(fmt::format("{} holds {} values, {} needed", name, array.count(), needed));
}

// Gives null rather than throwing, for inputs a stage may leave out.
const MLMultiArray* find(const LFM3AudioArrays::Table& table, const std::string& name) {
  const auto found = table.find(name);
  return found == table.end() ? nullptr : found->second.get();
}

// One loaded stage model with its input wrapper, its prediction options and the output backings
// those options point at.
struct Stage {
  std::shared_ptr<platform::MLModel> model;
  std::unique_ptr<LFM3AudioInputs> inputs;
  platform::MLPredictionOptions options;
  LFM3AudioArrays::Table outputs;
};

}  // namespace

// Until build runs, stages is empty and pending holds the stage sources; afterwards pending is
// empty. shared holds one array per input name across all stages.
struct LFM3AudioCoreMLBackbone::Function {
  int q = 0;
  int span = 0;
  std::vector<Stage> stages;
  LFM3AudioArrays::Table shared;
  std::optional<std::vector<LFM3AudioStageModel>> pending;
};

LFM3AudioCoreMLBackbone::LFM3AudioCoreMLBackbone(const LFM3AudioPackConfig& config,
                                                 const LFM3AudioEmbeddingTable& embedding,
                                                 const std::map<std::string, LFM3AudioStageModel>& stageModels,
                                                 std::shared_ptr<platform::MLModel> head)
    : config_(config), embedding_(embedding) {
  // Both tables are required: the "_g" position inputs take the full table and the "_s" inputs the
  // sliding one.
  const auto full = config_.rope.find("full");
  const auto sliding = config_.rope.find("sliding");
  if (full == config_.rope.end() || sliding == config_.rope.end())
    throw LFM3AudioError::invalidModel("pack config has no RoPE tables");
  ropeFull_ = LFM3AudioRope::make(full->second.theta, full->second.pairs, config_.headDim);
  ropeSliding_ = LFM3AudioRope::make(sliding->second.theta, sliding->second.pairs, config_.headDim);

  for (const auto& plan : config_.callPlans()) {
    std::vector<LFM3AudioStageModel> sources;
    for (size_t i = 0; i < plan.calls.size(); ++i) {
      // Stage i of a plan is looked up under "i:<call name>"; for example, the second call, named
      // c, is key "1:c".
      const auto found = stageModels.find(fmt::format("{}:{}", i, plan.calls[i]));
      if (found == stageModels.end())
        throw LFM3AudioError::modelNotFound(fmt::format("backbone stage {} function {}", i, plan.calls[i]));
      sources.push_back(found->second);
    }
    auto function = std::make_unique<Function>();
    function->q = plan.q;
    function->span = plan.span;
    // One deferred stage keeps the whole function pending, so all its stages are loaded together.
    const bool deferred = std::any_of(sources.begin(), sources.end(), [](const auto& s) { return s.isDeferred(); });
    function->pending = std::move(sources);
    if (!deferred) build(*function);
    functions_[plan.q].push_back(std::move(function));
  }
  // A q = 1 function is required because makeStates builds the states from it.
  if (functions_.find(1) == functions_.end()) throw LFM3AudioError::invalidModel("pack has no decode function");
  // Sorted by span so functionLocked takes the smallest span that still fits; the stable sort
  // keeps plan order for equal spans.
  for (auto& [q, list] : functions_)
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a->span < b->span; });

  // Buckets are kept largest first with duplicates removed, in the form passed to
  // LFM3AudioPrefill::plan.
  buckets_ = config_.prefill.buckets;
  std::sort(buckets_.begin(), buckets_.end(), std::greater<>());
  buckets_.erase(std::unique(buckets_.begin(), buckets_.end()), buckets_.end());

  // Functions built above ran while states_ was empty, so build skipped their state check; the
  // loop below checks them once the states exist.
  makeHead(std::move(head));
  makeStates();
  for (const auto& [q, list] : functions_)
    for (const auto& function : list)
      if (!function->pending) checkStates(*function);
}

LFM3AudioCoreMLBackbone::~LFM3AudioCoreMLBackbone() = default;

void LFM3AudioCoreMLBackbone::makeHead(std::shared_ptr<platform::MLModel> model) {
  head_ = std::move(model);
  const auto& description = head_->modelDescription();
  // zeroInputs gives one array per declared input. "h" must exist and hold hiddenSize halves, and
  // "rp" is replaced by a 1 × 1 × vocab zero array.
  auto inputs = LFM3AudioArrays::zeroInputs(description);
  headHidden_ = LFM3AudioArrays::require(inputs, "h");
  requireHalves(*headHidden_, "h", config_.hiddenSize);
  inputs["rp"] = LFM3AudioArrays::float16({1, 1, config_.vocabSize}, 0.0f);
  headInputs_ = std::make_unique<LFM3AudioInputs>(inputs);
  headOutputs_ = LFM3AudioArrays::outputBackings(description);
  headOptions_ = std::make_unique<platform::MLPredictionOptions>();
  // The head writes topk_v and topk_i into headOutputs_, which greedyLocked reads after each
  // prediction.
  headOptions_->outputBackings = {headOutputs_.begin(), headOutputs_.end()};
}

void LFM3AudioCoreMLBackbone::build(Function& function) {
  std::vector<std::shared_ptr<platform::MLModel>> models;
  // An exception anywhere before the end leaves pending set, so the next use of this function
  // builds again.
  for (const auto& source : *function.pending) models.push_back(source.load());

  // emplace keeps the first array for each name, so an input declared by several stages gets one
  // array that all of them share.
  for (const auto& model : models)
    for (auto& [name, array] : LFM3AudioArrays::zeroInputs(model->modelDescription()))
      function.shared.emplace(name, std::move(array));
  std::vector<Stage> stages;
  for (const auto& model : models) {
    Stage stage;
    stage.model = model;
    LFM3AudioArrays::Table inputs;
    // Each stage's inputs point at the shared arrays, so a value written once reaches every stage
    // that declares that input.
    for (const auto& entry : LFM3AudioArrays::zeroInputs(model->modelDescription()))
      inputs[entry.first] = function.shared.at(entry.first);
    stage.inputs = std::make_unique<LFM3AudioInputs>(inputs);
    stage.outputs = LFM3AudioArrays::outputBackings(model->modelDescription());
    stage.options.outputBackings = {stage.outputs.begin(), stage.outputs.end()};
    stages.push_back(std::move(stage));
  }

  // Every array is written in place on every call: check once that each is large enough.
  const int q = function.q;
  const auto& shared = function.shared;
  // "x" holds q rows of hiddenSize halves; for example, with a hidden size of 1024, q = 16 needs
  // 16384.
  requireHalves(*LFM3AudioArrays::require(shared, "x"), "x", static_cast<std::int64_t>(q) * config_.hiddenSize);
  for (const auto& [names, rope] : {std::pair{std::pair{"cos_g", "sin_g"}, &ropeFull_},
                                    std::pair{std::pair{"cos_s", "sin_s"}, &ropeSliding_}}) {
    for (const char* name : {names.first, names.second})
      if (const auto* array = find(shared, name)) requireHalves(*array, name, static_cast<std::int64_t>(q) * rope->headDim);
  }
  if (const auto* mask = find(shared, "mask_g")) {
    if (mask->shape().size() < 4)
      throw LFM3AudioError::invalidModel(fmt::format("mask_g has {} dimensions, 4 needed", mask->shape().size()));
    // mask_g rows are as wide as its last dimension, which writeMasks also uses as the row width.
    requireHalves(*mask, "mask_g", q * mask->shape()[3]);
  }
  // Each mask_s row covers the fifoLen earlier slots plus the q slots of the chunk.
  if (const auto* mask = find(shared, "mask_s"))
    requireHalves(*mask, "mask_s", static_cast<std::int64_t>(q) * (config_.fifoLen + q));
  // writePositions sets the onehot element at the chunk's first slot.
  if (const auto* onehot = find(shared, "onehot")) requireHalves(*onehot, "onehot", function.span);
  if (const auto* position = find(shared, "write_pos"); position && position->count() < 1)
    throw LFM3AudioError::invalidModel("write_pos holds no value");
  for (size_t i = 0; i < stages.size(); ++i) {
    // The runtime writes "h" into this backing of its declared shape, so one check here serves
    // every call's read of it.
    const auto& h = LFM3AudioArrays::require(stages[i].outputs, "h");
    (void)checkOutputShape(*h, "h", {platform::MLMultiArrayDataType::float16}, OutputRead::linear,
                           {q, config_.hiddenSize}, outputFailure<&LFM3AudioError::invalidModel>);
    requireHalves(*h, "h", 0);
    // Stages chain through their output backings: nothing is copied between them.
    if (i + 1 < stages.size()) stages[i + 1].inputs->set(h, "x");
  }
  function.stages = std::move(stages);
  function.pending.reset();
  // Functions built before the states exist are checked once the states are made.
  if (!states_.empty()) checkStates(function);
}

void LFM3AudioCoreMLBackbone::checkStates(const Function& function) const {
  // Stages beyond the count of states have no state to run with, and the first such stage is
  // reported. For example, states made from a two-stage decode function fail a three-stage
  // function at stage 2.
  if (function.stages.size() <= states_.size()) return;
  const auto& stage = function.stages[states_.size()];
  const auto& states = stage.model->modelDescription().stateDescriptionsByName;
  // Names the stage's first declared state, or "kv" when it declares none.
  throw LFM3AudioError::invalidModel(fmt::format("no state {} for stage {} of function q {} span {}",
                                                 states.empty() ? std::string("kv") : states.begin()->first,
                                                 states_.size(), function.q, function.span));
}

void LFM3AudioCoreMLBackbone::makeStates() {
  // States come from the first, smallest-span q = 1 function, which is built here if still
  // pending; there is one state per stage of it.
  const auto decode = functions_.find(1);
  if (decode == functions_.end() || decode->second.empty()) throw LFM3AudioError::invalidModel("no decode function");
  Function& function = *decode->second.front();
  if (function.pending) build(function);
  std::vector<std::shared_ptr<platform::MLState>> states;
  for (const auto& stage : function.stages) states.push_back(stage.model->makeState());
  // Assigned only after every makeState has returned, so a throw leaves the previous states in
  // place.
  states_ = std::move(states);
}

void LFM3AudioCoreMLBackbone::prepare(int rows) {
  std::scoped_lock lock(mutex_);
  const auto found = functions_.find(rows);
  // A q with no function is ignored.
  if (found == functions_.end()) return;
  for (auto& function : found->second)
    if (function->pending) build(*function);
}

void LFM3AudioCoreMLBackbone::reset() {
  std::scoped_lock lock(mutex_);
  // Replaces every state with a new one from the decode function and restarts the slot and padding
  // counts at zero.
  makeStates();
  slot_ = 0;
  nPad_ = 0;
}

int LFM3AudioCoreMLBackbone::slot() const {
  std::scoped_lock lock(mutex_);
  return slot_;
}

int LFM3AudioCoreMLBackbone::nPad() const {
  std::scoped_lock lock(mutex_);
  return nPad_;
}

std::vector<std::shared_ptr<platform::MLState>> LFM3AudioCoreMLBackbone::states() const {
  std::scoped_lock lock(mutex_);
  return states_;
}

const LFM3AudioArrays::Table& LFM3AudioCoreMLBackbone::shared(const Function& function) { return function.shared; }

int LFM3AudioCoreMLBackbone::span(const Function& function) { return function.span; }

// The reference outlives the lock: Functions are never removed from functions_, though later calls
// rewrite their arrays.
const LFM3AudioCoreMLBackbone::Function& LFM3AudioCoreMLBackbone::function(int q) {
  std::scoped_lock lock(mutex_);
  return functionLocked(q);
}

LFM3AudioCoreMLBackbone::Function& LFM3AudioCoreMLBackbone::functionLocked(int q) {
  const auto found = functions_.find(q);
  if (found != functions_.end()) {
    for (auto& function : found->second) {
      // Skips spans that cannot hold the slots written so far plus this chunk; for example, slot_
      // 90 and q 16 need a span of at least 106.
      if (function->span < slot_ + q) continue;
      if (function->pending) build(*function);
      return *function;
    }
  }
  // The list is sorted, so this is the largest span for this q, or 0 when q has no function.
  const int available = found == functions_.end() || found->second.empty() ? 0 : found->second.back()->span;
  throw LFM3AudioError::contextFull(slot_ + q, available);
}

std::shared_ptr<MLMultiArray> LFM3AudioCoreMLBackbone::call(const LFM3AudioChunk& chunk,
                                                            const std::function<void(std::uint16_t*)>& fill) {
  std::scoped_lock lock(mutex_);
  return callLocked(chunk, fill);
}

std::shared_ptr<MLMultiArray> LFM3AudioCoreMLBackbone::callLocked(const LFM3AudioChunk& chunk,
                                                                  const std::function<void(std::uint16_t*)>& fill) {
  Function& function = functionLocked(chunk.q);
  // Padding is accepted only at the start of the cache. nPad_ then stays for every later chunk
  // until reset, shifting positions and masks.
  if (chunk.nPad > 0) {
    if (chunk.slotStart != 0) throw LFM3AudioError::processingFailed("padding after slot 0");
    nPad_ = chunk.nPad;
  }
  if (function.stages.empty()) throw LFM3AudioError::invalidModel("function has no stages");

  const auto& x = LFM3AudioArrays::require(function.shared, "x");
  const size_t padValues = static_cast<size_t>(chunk.nPad) * config_.hiddenSize;
  // The first nPad rows of "x" are zeroed and fill writes the data rows right after them. For
  // example, with nPad 3 and a hidden size of 1024, fill starts at half 3072.
  std::memset(halves(*x), 0, padValues * sizeof(std::uint16_t));
  fill(halves(*x) + padValues);
  // Positions and masks read nPad_, so they are written after it is set above.
  writePositions(function, chunk);
  writeMasks(function, chunk);

  for (size_t i = 0; i < function.stages.size(); ++i) {
    const Stage& stage = function.stages[i];
    // Stage i runs against states_[i].
    stage.model->prediction(*stage.inputs, *states_[i], stage.options);
  }
  // The cache position moves to the end of this chunk; a throwing prediction leaves it unchanged.
  slot_ = chunk.slotStart + chunk.q;
  // This is the last stage's output backing, which the next call of the same function overwrites.
  return LFM3AudioArrays::require(function.stages.back().outputs, "h");
}

void LFM3AudioCoreMLBackbone::writePositions(Function& function, const LFM3AudioChunk& chunk) {
  for (const auto& [cosName, sinName, rope] : {std::tuple{"cos_g", "sin_g", &ropeFull_},
                                               std::tuple{"cos_s", "sin_s", &ropeSliding_}}) {
    const auto* cosines = find(function.shared, cosName);
    const auto* sines = find(function.shared, sinName);
    if (!cosines || !sines) continue;
    const int width = rope->headDim;
    // Column j and column j + pairs hold the same angle. For example, with headDim 64, columns 5
    // and 37 both get invFreq[5] × position.
    const int pairs = width / 2;
    // For example, with nPad_ 3 and slotStart 0, rows 0 to 2 get positions −3 to −1 and row 3 gets
    // 0.
    for (int i = 0; i < chunk.q; ++i) {
      // Padding rows sit before position 0.
      const float position = static_cast<float>(chunk.slotStart + i - nPad_);
      std::uint16_t* cosRow = halves(*cosines) + static_cast<size_t>(i) * width;
      std::uint16_t* sinRow = halves(*sines) + static_cast<size_t>(i) * width;
      for (int j = 0; j < pairs; ++j) {
        const float angle = rope->invFreq[j] * position;
        cosRow[j] = cosRow[j + pairs] = platform::float16FromFloat(std::cos(angle));
        sinRow[j] = sinRow[j + pairs] = platform::float16FromFloat(std::sin(angle));
      }
    }
  }
  // write_pos receives the chunk's first slot.
  if (const auto& position = function.shared.find("write_pos"); position != function.shared.end())
    position->second->set(0, chunk.slotStart);
  if (const auto* onehot = find(function.shared, "onehot")) {
    // Only the element at slotStart is one, and every other element is zero.
    std::memset(halves(*onehot), 0, static_cast<size_t>(onehot->count()) * sizeof(std::uint16_t));
    halves(*onehot)[chunk.slotStart] = kOne;
  }
}

void LFM3AudioCoreMLBackbone::writeMasks(Function& function, const LFM3AudioChunk& chunk) {
  const int s = chunk.slotStart;
  if (const auto* mask = find(function.shared, "mask_g")) {
    // The row width is the mask's last dimension, not the function's span field.
    const int span = static_cast<int>(mask->shape()[3]);
    for (int i = 0; i < chunk.q; ++i) {
      const int w = s + i;
      std::uint16_t* row = halves(*mask) + static_cast<size_t>(i) * span;
      // Seen: columns up to w, less the padding columns when w is past them. A row is at most
      // three runs.
      const int seenEnd = std::clamp(w + 1, 0, span);
      // For example, with nPad_ 2 and span 8, the row at w 4 masks columns 0–1, allows 2–4 and
      // masks 5–7, while the padding row at w 1 allows columns 0–1.
      const int padEnd = nPad_ == 0 || w < nPad_ ? 0 : std::min(nPad_, seenEnd);
      std::fill(row, row + padEnd, kMasked);
      std::fill(row + padEnd, row + seenEnd, kAllowed);
      std::fill(row + seenEnd, row + span, kMasked);
    }
  }
  if (const auto* mask = find(function.shared, "mask_s")) {
    const int fifo = config_.fifoLen;
    // Column k of a row stands for slot s − fifoLen + k: first the fifoLen slots before the chunk,
    // then its own q slots.
    const int width = fifo + chunk.q;
    for (int i = 0; i < chunk.q; ++i) {
      const int w = s + i;
      std::uint16_t* row = halves(*mask) + static_cast<size_t>(i) * width;
      for (int k = 0; k < width; ++k) {
        const int e = s - fifo + k;
        // A row sees a slot that is not negative, not after itself, within the last slidingWindow
        // slots and on its own side of the padding boundary. For example, with fifoLen 4, s 10 and
        // slidingWindow 3, row w 10 sees slots 8–10, which are columns 2–4.
        const bool seen = e >= 0 && e <= w && e > w - config_.slidingWindow &&
                          (nPad_ == 0 || (w < nPad_) == (e < nPad_));
        row[k] = seen ? kAllowed : kMasked;
      }
    }
  }
}

LFM3AudioFeedResult LFM3AudioCoreMLBackbone::feed(const LFM3AudioRows& rows, const LFM3AudioWant& want) {
  std::scoped_lock lock(mutex_);
  const int count = rows.count(config_.hiddenSize);
  if (count <= 0) throw LFM3AudioError::processingFailed("empty feed");
  // Only a feed into an empty cache may pad, and only when the pack's prefill config sets
  // padFirst.
  const auto plan = LFM3AudioPrefill::plan(count, buckets_, slot_ == 0 && config_.prefill.padFirst, slot_);
  if (plan.empty()) throw LFM3AudioError::processingFailed("no backbone call");

  LFM3AudioRowWriter writer(rows, embedding_);
  std::shared_ptr<MLMultiArray> h;
  for (const auto& chunk : plan)
    h = callLocked(chunk, [&](std::uint16_t* into) { writer.write(chunk.q - chunk.nPad, into); });
  // Only the last row of the last chunk is used; for example, with q 16 it starts at half 15 ×
  // hiddenSize.
  const std::uint16_t* last = halves(*h) + static_cast<size_t>(plan.back().q - 1) * config_.hiddenSize;
  if (want.kind == LFM3AudioWant::Kind::token) return {greedyLocked(last, want.suppress), {}};
  // Hidden mode returns a copy of that row with token −1, because the output backing is
  // overwritten by the next call.
  return {-1, std::vector<std::uint16_t>(last, last + config_.hiddenSize)};
}

std::int32_t LFM3AudioCoreMLBackbone::greedy(const std::uint16_t* row, const std::set<std::int32_t>& suppress) {
  std::scoped_lock lock(mutex_);
  return greedyLocked(row, suppress);
}

std::int32_t LFM3AudioCoreMLBackbone::greedyLocked(const std::uint16_t* row, const std::set<std::int32_t>& suppress) {
  // Copies one hidden row into the head's "h" input array.
  std::memcpy(halves(*headHidden_), row, static_cast<size_t>(config_.hiddenSize) * sizeof(std::uint16_t));
  head_->prediction(*headInputs_, *headOptions_);
  const auto& values = *LFM3AudioArrays::require(headOutputs_, "topk_v");
  const auto& indices = *LFM3AudioArrays::require(headOutputs_, "topk_i");
  // [1, chunks, k] each, read by linear index; the indices name their candidates, so they are integers.
  constexpr auto fail = outputFailure<&LFM3AudioError::processingFailed>;
  const auto axes =
      checkOutputShape(values, "topk_v", {platform::MLMultiArrayDataType::float16, platform::MLMultiArrayDataType::float32},
                       OutputRead::linear, {1, kAnyExtent, kAnyExtent}, fail);
  // chunks and perChunk are taken from topk_v's shape, and topk_i must match that shape exactly.
  const std::int64_t chunks = axes.shape[1];
  const std::int64_t perChunk = axes.shape[2];
  (void)checkOutputShape(indices, "topk_i", {platform::MLMultiArrayDataType::int32}, OutputRead::linear, {1, chunks, perChunk},
                   fail);
  // Each chunk's indices are local to this width: the pack's top-k chunk size, or the whole
  // vocabulary when no top-k is configured.
  const std::int64_t width = config_.topk ? config_.topk->chunkSize : config_.vocabSize;

  // The head's own types are read straight from memory; others through the array's element access.
  const bool halfValues = values.dataType() == platform::MLMultiArrayDataType::float16 && values.isContiguous();
  const bool intIndices = indices.dataType() == platform::MLMultiArrayDataType::int32 && indices.isContiguous();
  const auto valueAt = [&](std::int64_t at) {
    return halfValues ? platform::floatFromFloat16(halves(values)[at]) : values[at].floatValue();
  };
  const auto indexAt = [&](std::int64_t at) {
    return intIndices ? static_cast<std::int64_t>(static_cast<const std::int32_t*>(indices.dataPointer())[at])
                      : static_cast<std::int64_t>(indices[at].intValue());
  };

  // best starts as NaN and picked as −1; they change only when a candidate outside suppress ranks
  // above best through ranksAbove.
  float best = std::numeric_limits<float>::quiet_NaN();
  std::int64_t picked = -1;
  bool anyNumber = false;
  for (std::int64_t c = 0; c < chunks; ++c) {
    for (std::int64_t e = 0; e < perChunk; ++e) {
      const float value = valueAt(c * perChunk + e);
      // An index names a place in its own chunk of the vocabulary.
      const std::int64_t id = c * width + checkedTokenId(indexAt(c * perChunk + e), width, "topk_i", fail);
      // value == value is false only for NaN, so anyNumber records whether any value was a number.
      anyNumber = anyNumber || value == value;
      // Ties keep the earlier candidate.
      if (!ranksAbove(value, best) || suppress.count(static_cast<std::int32_t>(id))) continue;
      best = value;
      picked = id;
    }
  }
  // An all-NaN output is reported through failNoNumber before the no-candidate case.
  if (!anyNumber) failNoNumber(static_cast<std::size_t>(chunks * perChunk), "topk_v", fail);
  // Reached when every candidate that is a number is suppressed or none ranked above the starting
  // NaN.
  if (picked < 0) throw LFM3AudioError::processingFailed("head returned no candidate");
  return static_cast<std::int32_t>(picked);
}

}  // namespace tesselaudio
