#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "speech/ASR/Parakeet/Unified/NemotronUnifiedLanguage.h"
#include "speech/ASR/Parakeet/Unified/UnifiedEncoderPrecision.h"
#include "speech/Shared/Repo.h"

namespace tesselaudio {

// A family of unified recogniser models: the English Parakeet set, or the multilingual Nemotron
// set with the language its encoder is prompted with. Names the family's repository and model
// files, all made from the file prefix "parakeet_unified" or "nemotron_unified".
// A plain value; two families are equal when both are English, or both multilingual with the same
// language. Safe from any thread.
class UnifiedModelFamily {
 public:
  static UnifiedModelFamily nemotronMultilingual(NemotronUnifiedLanguage language);
  static UnifiedModelFamily parakeetEnglish();

  // The prompted language of the multilingual family; none for the English one.
  std::optional<NemotronUnifiedLanguage> language() const;

  // "Parakeet Unified 0.6B", or "Nemotron Unified ASR 0.6B (<language raw value>)".
  std::string displayName() const;
  Repo repo() const;
  // <prefix> + "_decoder.mlmodelc".
  std::string decoderFile() const;
  // <prefix> + "_joint_decision_single_step.mlmodelc".
  std::string jointDecisionFile() const;
  std::string vocab() const { return "vocab.json"; }
  std::string metadata() const { return "metadata.json"; }
  // The language's prompt id for the multilingual family; none for the English one.
  std::optional<std::int32_t> promptId() const;
  // 1024 for the English family, 4095 for the multilingual one.
  std::int32_t blankIdx() const;

  // The offline encoder's file: <prefix> + "_encoder_int8.mlmodelc" (int8) or
  // "_encoder.mlmodelc" (fp16).
  std::string offlineEncoderFile(UnifiedEncoderPrecision precision) const;
  // A streaming encoder's file: <prefix> + "_encoder_streaming_" + contextSuffix, then
  // "_int8.mlmodelc" (int8) or ".mlmodelc" (fp16).
  std::string streamingEncoderFile(UnifiedEncoderPrecision precision, std::string_view contextSuffix) const;

  bool operator==(const UnifiedModelFamily&) const = default;

 private:
  enum class Kind { nemotronMultilingual, parakeetEnglish };

  UnifiedModelFamily(Kind kind, NemotronUnifiedLanguage language)
      : kind_(kind), language_(language) {}

  std::string filePrefix() const;

  Kind kind_;
  // Always auto_ for the English family, so that equality ignores it there.
  NemotronUnifiedLanguage language_;
};

}  // namespace tesselaudio
