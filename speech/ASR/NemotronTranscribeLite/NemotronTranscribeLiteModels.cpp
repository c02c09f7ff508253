/*
 * Loads a Transcribe Lite model set from disk: both networks, the token vocabulary and both mel
 * tables, each checked against sizes fixed by the configuration. downloadAndLoad hands ModelHub
 * the models root and a callback that runs load on the repository folder inside it, so a failed
 * load can be retried after a fresh download. load reads every file before it checks any size.
 */
#include "speech/ASR/NemotronTranscribeLite/NemotronTranscribeLiteModels.h"

#include <bit>
#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/ml/MLModel.h"
#include "platform/ml/MLModelConfiguration.h"
#include "platform/sys/FileIO.h"
#include "platform/sys/JsonCodingError.h"
#include "speech/ASR/NemotronTranscribeLite/NemotronTranscribeLiteConfig.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadConfig.h"
#include "speech/Shared/Download/ModelHub.h"
#include "speech/Shared/MLModelConfigurationUtils.h"
#include "speech/Shared/ModelNames.h"
#include "speech/Shared/Repo.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
namespace Names = ModelNames::NemotronTranscribeLite;

// The blank id equals the vocabulary size, so the blank lies one past the last token and never
// indexes the vocabulary; load requires exactly this many tokens.
constexpr std::size_t kVocabularySize = NemotronTranscribeLiteConfig::blankId;
constexpr std::size_t kWindowValues = NemotronTranscribeLiteConfig::winLength;
// One row per mel band of nFFT / 2 + 1 frequency bins: 128 × 257 = 32896 values.
constexpr std::size_t kFilterbankValues =
    std::size_t{NemotronTranscribeLiteConfig::nMels} * (NemotronTranscribeLiteConfig::nFFT / 2 + 1);

const AppLogger& logger() {
  static const AppLogger instance("NemotronTranscribeLiteModels");
  return instance;
}

fs::path modelsRootDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

// The compiled bundle at `relative`, else its ".mlpackage" compiled for this load only.
std::shared_ptr<const platform::MLModel> loadModel(std::string_view relative, const fs::path& from,
                                                   const platform::MLModelConfiguration& configuration) {
  // A compiled bundle wins over a package: for coreml/lite_encoder_w48.mlmodelc the fallback is
  // coreml/lite_encoder_w48.mlpackage.
  const fs::path compiled = from / relative;
  if (fs::exists(compiled)) return ModelHub::openCompiledModel(compiled, configuration);
  const fs::path package = fs::path(compiled).replace_extension(".mlpackage");
  if (fs::exists(package)) return platform::MLModel::compileAndLoad(package, configuration);
  throw ASRError::processingFailed("Nemotron 3.5 Transcribe Lite model not found: " + std::string(relative));
}

std::vector<std::string> loadVocabulary(const fs::path& file) {
  const std::string text = platform::readFile(file);
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // A parse failure becomes a JsonCodingError prefixed with the file name, so the caller sees
    // which asset is corrupt.
    throw platform::JsonCodingError::dataCorrupted(file.filename().string() + ": " + e.what());
  }
  const std::string refusal = "Failed to parse " + file.filename().string() + " (expected a JSON array)";
  // A non-array and any non-string element raise the same message; an empty array passes here and
  // is rejected by the size check in load.
  if (!json.is_array()) throw ASRError::processingFailed(refusal);
  std::vector<std::string> tokens;
  tokens.reserve(json.size());
  for (const auto& token : json) {
    if (!token.is_string()) throw ASRError::processingFailed(refusal);
    tokens.push_back(token.get<std::string>());
  }
  return tokens;
}

std::vector<float> loadFloats(const fs::path& file) {
  const std::string bytes = platform::readFile(file);
  // Each value takes 4 bytes, so a 1601-byte file is refused rather than truncated.
  if (bytes.size() % 4 != 0) throw ASRError::processingFailed(file.filename().string() + " is not a float32 table");
  std::vector<float> values(bytes.size() / 4);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + 4 * i);
    // The bytes are assembled little-endian by hand, so the result does not depend on the host's
    // byte order: 00 00 80 3F gives 0x3F800000, which bit_cast reads as 1.0f.
    const std::uint32_t bits = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                               std::uint32_t{b[3]} << 24;
    values[i] = std::bit_cast<float>(bits);
  }
  return values;
}

}  // namespace

NemotronTranscribeLiteModels NemotronTranscribeLiteModels::downloadAndLoad(platform::MLComputeUnits computeUnits,
                                                                           const ProgressHandler& progressHandler,
                                                                           std::stop_token stop) {
  const fs::path root = modelsRootDirectory();
  // The callback built from this folder runs inside loadWithRecovery, and runs again when the
  // first load fails and the cache is fetched again.
  const fs::path folder = root / Repo(Repo::nemotron35TranscribeLite).folderName();
  // Model delivery appends the repository's folder to the root it is given.
  return ModelHub::loadWithRecovery<NemotronTranscribeLiteModels>(
      Repo::nemotron35TranscribeLite, root, Names::requiredModels(), std::nullopt, DownloadConfig::default_(),
      progressHandler, [&] { return load(folder, computeUnits); }, std::move(stop));
}

NemotronTranscribeLiteModels NemotronTranscribeLiteModels::load(const fs::path& from,
                                                                platform::MLComputeUnits computeUnits) {
  platform::MLModelConfiguration configuration;
  // Both networks are loaded with this one configuration, so they run on the same compute units.
  configuration.computeUnits = computeUnits;

  NemotronTranscribeLiteModels models;
  models.encoder = loadModel(Names::encoderFile, from, configuration);
  models.ctcHead = loadModel(Names::ctcHeadFile, from, configuration);
  models.vocabulary = loadVocabulary(from / Names::vocabularyFile);
  models.melWindow = loadFloats(from / Names::melWindowFile);
  models.melFilterbank = loadFloats(from / Names::melFilterbankFile);
  // A missing or unreadable file is reported before any wrong size; when both the mel tables and
  // the vocabulary are wrong, only the mel error is thrown.
  if (models.melWindow.size() != kWindowValues || models.melFilterbank.size() != kFilterbankValues) {
    throw ASRError::processingFailed(fmt::format("Unexpected mel table sizes: window {}, filterbank {}",
                                                 models.melWindow.size(), models.melFilterbank.size()));
  }
  if (models.vocabulary.size() != kVocabularySize) {
    throw ASRError::processingFailed(
        fmt::format("Unexpected vocabulary size {}, expected {}", models.vocabulary.size(), kVocabularySize));
  }
  logger().info(fmt::format("Loaded Nemotron 3.5 Transcribe Lite (vocab {})", models.vocabulary.size()));
  return models;
}

}  // namespace tesselaudio
