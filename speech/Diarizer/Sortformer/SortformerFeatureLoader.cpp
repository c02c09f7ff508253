#include "speech/Diarizer/Sortformer/SortformerFeatureLoader.h"

#include <algorithm>
#include <utility>

#include "speech/Diarizer/Sortformer/SortformerConfig.h"
#include "speech/Shared/AudioMelSpectrogram.h"

namespace tesselaudio {

namespace {

constexpr int kMelBins = 128;
constexpr int kFFT = 512;
constexpr int kHop = 160;
constexpr int kWindow = 400;
constexpr float kPreemph = 0.97f;

}  // namespace

SortformerFeatureLoader::SortformerFeatureLoader(const SortformerConfig& config,
                                                 std::span<const float> audio)
    : lc_(config.chunkLeftContext * config.subsamplingFactor),
      rc_(config.chunkRightContext * config.subsamplingFactor),
      chunkLen_(config.chunkLen * config.subsamplingFactor),
      melFeatures_(config.melFeatures),
      audio_(audio),
      // The models were trained on this front end, so it stays fixed whatever the configuration
      // says. Pre-emphasis and the centre padding are applied here, per chunk, exactly as the
      // front end applies them to a whole recording.
      extractor_(std::make_unique<AudioMelSpectrogram>(16000, kMelBins, kFFT, kHop, kWindow, 0.0f, 1,
                                                       0x1p-24f, AudioMelSpectrogram::LogFloorMode::additive,
                                                       false)) {
  const auto count = static_cast<std::int64_t>(audio.size());
  // Centred framing, as for the whole recording: empty audio has no feature frame but one
  // (zero) padding frame.
  featLength_ = count == 0 ? 0 : (count + 2 * (kFFT / 2) - kWindow) / kHop + 1;
  featSeqLength_ = count == 0 ? 1 : featLength_;
  numChunks_ = chunkLen_ > 0 ? (featLength_ + chunkLen_ - 1) / chunkLen_ : 0;
}

SortformerFeatureLoader::~SortformerFeatureLoader() = default;
SortformerFeatureLoader::SortformerFeatureLoader(SortformerFeatureLoader&&) noexcept = default;
SortformerFeatureLoader& SortformerFeatureLoader::operator=(SortformerFeatureLoader&&) noexcept = default;

std::vector<float> SortformerFeatureLoader::features(std::int64_t first, std::int64_t end) {
  if (end <= first) return {};
  if (featLength_ == 0) return std::vector<float>(static_cast<std::size_t>((end - first) * kMelBins), 0.0f);
  // Frame f reads padded samples [f·hop, f·hop + nFFT), where padded sample p is the emphasised
  // audio sample p − nFFT/2, and zero outside the audio.
  const auto count = static_cast<std::int64_t>(audio_.size());
  const std::int64_t lead = kFFT / 2;
  const std::int64_t from = first * kHop;
  const std::int64_t length = (end - 1 - first) * kHop + kFFT;
  segment_.assign(static_cast<std::size_t>(length), 0.0f);
  for (std::int64_t p = 0; p < length; ++p) {
    const std::int64_t i = from + p - lead;
    if (i < 0 || i >= count) continue;
    const float previous = i == 0 ? 0.0f : audio_[static_cast<std::size_t>(i - 1)];
    // The same expression as the front end's own pre-emphasis, so the values are identical.
    segment_[static_cast<std::size_t>(p)] =
        i == 0 ? audio_[0] - previous * kPreemph : previous * -kPreemph + audio_[static_cast<std::size_t>(i)];
  }
  auto result = extractor_->computeFlatTransposed(segment_, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded,
                                                  static_cast<int>(end - first));
  return std::move(result.mel);
}

std::optional<SortformerFeatureLoader::Chunk> SortformerFeatureLoader::next() {
  const std::int64_t end = std::min(featLength_, startFeat_ + chunkLen_);
  endFeat_ = end;
  if (startFeat_ >= end) return std::nullopt;

  Chunk chunk;
  chunk.leftOffset = std::min(lc_, startFeat_);
  chunk.rightOffset = std::min(rc_, featLength_ - end);
  const std::int64_t first = startFeat_ - chunk.leftOffset;
  const std::int64_t sliceFrames = end + chunk.rightOffset - first;
  // Clamped so that a configuration claiming other than 128 mel bins cannot read past the features.
  const std::int64_t size = featSeqLength_ * kMelBins;
  const std::int64_t begin = std::min(first * melFeatures_, size);
  const std::int64_t stop = std::max(begin, std::min((first + sliceFrames) * melFeatures_, size));
  const std::int64_t firstFrame = begin / kMelBins;
  const std::int64_t endFrame = (stop + kMelBins - 1) / kMelBins;
  const std::vector<float> frames = features(firstFrame, endFrame);
  const std::int64_t offset = begin - firstFrame * kMelBins;
  chunk.chunkFeatures.assign(frames.begin() + offset, frames.begin() + offset + (stop - begin));
  chunk.chunkLength = std::max<std::int64_t>(0, std::min(sliceFrames, featSeqLength_ - first));
  startFeat_ = end;
  return chunk;
}

}  // namespace tesselaudio
