#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "speech/ASR/LFM3Audio/LFM3AudioArrays.h"
#include "speech/ASR/LFM3Audio/LFM3AudioChunk.h"
#include "speech/ASR/LFM3Audio/LFM3AudioEmbeddingTable.h"
#include "speech/ASR/LFM3Audio/LFM3AudioLanguageModel.h"
#include "speech/ASR/LFM3Audio/LFM3AudioPackConfig.h"
#include "speech/ASR/LFM3Audio/LFM3AudioRope.h"
#include "speech/ASR/LFM3Audio/LFM3AudioStageModel.h"

namespace platform {
class MLModel;
class MLMultiArray;
class MLState;
struct MLPredictionOptions;
}  // namespace platform

namespace tesselaudio {

class LFM3AudioInputs;

// The LFM3 audio language model on the pack's CoreML stage functions and head. Each function
// (q rows per call, a cache span) runs every stage in turn on arrays allocated once and shared by
// its stages; all functions of a stage share one key-value state. Every operation holds one mutex,
// under which deferred loaders run too: safe from any thread.
//
//   LFM3AudioCoreMLBackbone backbone(config, embedding, stageModels, head);
//   backbone.feed(LFM3AudioRows::interleaved(prompt, audioRows, placeholder), LFM3AudioWant::hidden());
//   auto next = backbone.feed(LFM3AudioRows::tokens({id}), LFM3AudioWant::token({})).token;
//
// Stage contract (every input but "x" optional): half-float "x" q × hidden, "cos_g"/"sin_g" and
// "cos_s"/"sin_s" q × headDim, "mask_g" with four dimensions the last being the span, "mask_s"
// q × (fifoLen + q), int32 "write_pos", "onehot" one element per cache slot; one state; output "h"
// q × hidden. Head: "h" (hidden), "rp" (1 × 1 × vocab, zeros); outputs half or float "topk_v" and
// int32 "topk_i", each [1, chunks, k].
class LFM3AudioCoreMLBackbone : public LFM3AudioLanguageModel {
 public:
  // One (q, span) variant across all stages; built (models loaded, arrays made) on first need.
  struct Function;

  // `stageModels` is keyed "<stage index>:<function name>". Builds every function without a
  // deferred stage, the head's arrays and the states.
  // Throws LFM3AudioError: invalidModel("pack config has no RoPE tables"),
  // modelNotFound("backbone stage <i> function <name>"), invalidModel("pack has no decode
  // function"), invalidModel("missing tensor <name>"), invalidModel naming an array smaller than
  // the contract or a stage without a state; loader and array errors.
  LFM3AudioCoreMLBackbone(const LFM3AudioPackConfig& config, const LFM3AudioEmbeddingTable& embedding,
                          const std::map<std::string, LFM3AudioStageModel>& stageModels,
                          std::shared_ptr<platform::MLModel> head);
  ~LFM3AudioCoreMLBackbone() override;
  LFM3AudioCoreMLBackbone(const LFM3AudioCoreMLBackbone&) = delete;
  LFM3AudioCoreMLBackbone& operator=(const LFM3AudioCoreMLBackbone&) = delete;

  // Builds the deferred functions of `rows` rows per call; nothing for a q no plan has.
  void prepare(int rows) override;
  void reset() override;
  // Throws LFM3AudioError::processingFailed("empty feed" / "no backbone call" / "head returned no
  // candidate" and the row errors), contextFull, and what call() throws.
  LFM3AudioFeedResult feed(const LFM3AudioRows& rows, const LFM3AudioWant& want) override;

  // Cache slots written since the last reset, and the padding rows at its start.
  int slot() const;
  int nPad() const;
  // The current key-value states, one per stage.
  std::vector<std::shared_ptr<platform::MLState>> states() const;

  // The steps of a feed, open for tests. call() runs one chunk, `fill` writing its q − nPad data
  // rows from the pointer it gets; it returns the last stage's "h". Throws contextFull,
  // processingFailed("padding after slot 0"), invalidModel, loader and prediction errors.
  const Function& function(int q);
  std::shared_ptr<platform::MLMultiArray> call(const LFM3AudioChunk& chunk,
                                               const std::function<void(std::uint16_t*)>& fill);
  // The best candidate of the head for one hidden row outside `suppress`.
  // Throws invalidModel("missing tensor <name>"), processingFailed naming a head output out of
  // contract and its shape, processingFailed("head returned no candidate").
  std::int32_t greedy(const std::uint16_t* row, const std::set<std::int32_t>& suppress);
  // The input arrays shared by the stages of `function`.
  static const LFM3AudioArrays::Table& shared(const Function& function);
  static int span(const Function& function);

 private:
  Function& functionLocked(int q);
  std::shared_ptr<platform::MLMultiArray> callLocked(const LFM3AudioChunk& chunk,
                                                     const std::function<void(std::uint16_t*)>& fill);
  std::int32_t greedyLocked(const std::uint16_t* row, const std::set<std::int32_t>& suppress);
  void build(Function& function);
  void makeStates();
  // Throws invalidModel naming the state a stage of `function` has no match for.
  void checkStates(const Function& function) const;
  void makeHead(std::shared_ptr<platform::MLModel> model);
  void writePositions(Function& function, const LFM3AudioChunk& chunk);
  void writeMasks(Function& function, const LFM3AudioChunk& chunk);

  // Constant after construction.
  LFM3AudioPackConfig config_;
  LFM3AudioEmbeddingTable embedding_;
  LFM3AudioRope ropeFull_, ropeSliding_;
  std::vector<int> buckets_;
  std::shared_ptr<platform::MLModel> head_;
  std::unique_ptr<LFM3AudioInputs> headInputs_;
  std::unique_ptr<platform::MLPredictionOptions> headOptions_;
  LFM3AudioArrays::Table headOutputs_;
  std::shared_ptr<platform::MLMultiArray> headHidden_;

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::map<int, std::vector<std::unique_ptr<Function>>> functions_;
  std::vector<std::shared_ptr<platform::MLState>> states_;
  int slot_ = 0;
  int nPad_ = 0;
};

}  // namespace tesselaudio
