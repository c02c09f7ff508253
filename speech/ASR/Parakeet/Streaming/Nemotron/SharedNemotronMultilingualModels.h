#pragma once

#include <memory>

#include "platform/ml/MLModelConfiguration.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualStreamingConfig.h"

namespace platform {
class MLModel;
}  // namespace platform

namespace tesselaudio {

class NemotronMultilingualTokenizer;

// One multilingual model folder loaded once, for any number of recognisers at a time: the models
// and the tokenizer are shared, immutable objects; nothing here belongs to one stream. Made only by
// StreamingNemotronMultilingualAsrManager::preloadShared(), which guarantees: an encoder, at most
// one of the three fused step models, a decode path (a fused step model or both bare ones), and
// both bare models whenever the batched joint is there. Copying copies references.
struct SharedNemotronMultilingualModels {
  std::shared_ptr<const platform::MLModel> encoder;
  std::shared_ptr<const platform::MLModel> decoder;
  std::shared_ptr<const platform::MLModel> joint;
  std::shared_ptr<const platform::MLModel> decoderJoint;
  std::shared_ptr<const platform::MLModel> decoderJointArgmax;
  std::shared_ptr<const platform::MLModel> decoderJointNoEncProj;
  std::shared_ptr<const platform::MLModel> jointNoEncProjBatched;
  // The encoder keeps its caches in a model state, so each recogniser makes a state of its own.
  bool encoderIsStateful = false;
  NemotronMultilingualStreamingConfig config;
  std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
  platform::MLModelConfiguration mlConfiguration;
};

}  // namespace tesselaudio
