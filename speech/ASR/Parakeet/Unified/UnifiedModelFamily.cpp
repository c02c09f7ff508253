/*
 * Answers every naming question about a model family from its kind alone: display name,
 * repository, file prefix and the model file names built on it. It also gives the blank token and,
 * for the multilingual kind, the language's prompt id. Each file name is the prefix plus a fixed
 * tail, so changing filePrefix() renames every file at once.
 */
#include "speech/ASR/Parakeet/Unified/UnifiedModelFamily.h"

#include <fmt/format.h>

namespace tesselaudio {

UnifiedModelFamily UnifiedModelFamily::nemotronMultilingual(NemotronUnifiedLanguage language) {
  return UnifiedModelFamily(Kind::nemotronMultilingual, language);
}

UnifiedModelFamily UnifiedModelFamily::parakeetEnglish() {
  return UnifiedModelFamily(Kind::parakeetEnglish, NemotronUnifiedLanguage::auto_);
}

std::optional<NemotronUnifiedLanguage> UnifiedModelFamily::language() const {
  // For the English family the stored language is only filler, so it is hidden here and in
  // promptId().
  if (kind_ == Kind::parakeetEnglish) return std::nullopt;
  return language_;
}

std::string UnifiedModelFamily::displayName() const {
  if (kind_ == Kind::parakeetEnglish) return "Parakeet Unified 0.6B";
  return fmt::format("Nemotron Unified ASR 0.6B ({})", language_.rawValue());
}

Repo UnifiedModelFamily::repo() const {
  return kind_ == Kind::parakeetEnglish ? Repo::parakeetUnified : Repo::nemotronUnified;
}

std::string UnifiedModelFamily::filePrefix() const {
  return kind_ == Kind::parakeetEnglish ? "parakeet_unified" : "nemotron_unified";
}

std::string UnifiedModelFamily::decoderFile() const { return filePrefix() + "_decoder.mlmodelc"; }

std::string UnifiedModelFamily::jointDecisionFile() const {
  return filePrefix() + "_joint_decision_single_step.mlmodelc";
}

std::optional<std::int32_t> UnifiedModelFamily::promptId() const {
  if (kind_ == Kind::parakeetEnglish) return std::nullopt;
  return language_.promptId();
}

std::int32_t UnifiedModelFamily::blankIdx() const { return kind_ == Kind::parakeetEnglish ? 1024 : 4095; }

std::string UnifiedModelFamily::offlineEncoderFile(UnifiedEncoderPrecision precision) const {
  // Any precision other than int8 takes the plain name: nemotron_unified with fp16 gives
  // nemotron_unified_encoder.mlmodelc.
  return filePrefix() +
         (precision == UnifiedEncoderPrecision::int8 ? "_encoder_int8.mlmodelc" : "_encoder.mlmodelc");
}

std::string UnifiedModelFamily::streamingEncoderFile(UnifiedEncoderPrecision precision,
                                                     std::string_view contextSuffix) const {
  // English, int8 and suffix 70_13_13 give
  // parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc; fp16 drops the _int8.
  return fmt::format("{}_encoder_streaming_{}{}.mlmodelc", filePrefix(), contextSuffix,
                     precision == UnifiedEncoderPrecision::int8 ? "_int8" : "");
}

}  // namespace tesselaudio
