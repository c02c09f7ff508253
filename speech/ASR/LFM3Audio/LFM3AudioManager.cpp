/*
 * Runs offline and live recognition over one shared encoder, language model and tokenizer.
 * Offline, each audio segment becomes log-mel frames, then encoder rows, then prompt ids with one
 * placeholder slot per row; the model then decodes greedily until an end id. Live, start stores a
 * LiveState; append takes a copy, turns every 96 mel frames into a chunk, decodes it and stores
 * the copy back only if the same session still exists; finish takes the state out and decodes the
 * rest as a final chunk. All model work runs under a first-come ticket built from nextTicket_,
 * serving_ and turn_, while live_ and generation_ sit under mutex_.
 */
#include "speech/ASR/LFM3Audio/LFM3AudioManager.h"

#include <chrono>
#include <utility>

#include "platform/text/Whitespace.h"
#include "speech/ASR/LFM3Audio/LFM3AudioConfig.h"
#include "speech/ASR/LFM3Audio/LFM3AudioCoreMLBackbone.h"
#include "speech/ASR/LFM3Audio/LFM3AudioCoreMLEncoder.h"
#include "speech/ASR/LFM3Audio/LFM3AudioError.h"
#include "speech/ASR/LFM3Audio/LFM3AudioLanguageModel.h"
#include "speech/ASR/LFM3Audio/LFM3AudioTokenizer.h"
#include "speech/Shared/AudioConverter.h"

namespace tesselaudio {
namespace {

constexpr int kSampleRate = 16000;

// Built on first use, then shared; C++ guarantees that this static is initialised only once even
// when threads race. It holds the config's placeholder ids plus two more, and is used for offline
// decoding.
const std::set<std::int32_t>& offlineSuppress() {
  static const std::set<std::int32_t> ids = [] {
    auto all = LFM3AudioConfig::Token::placeholders();
    all.insert({125015, 125012});
    return all;
  }();
  return ids;
}

// These are the ids suppressed while decoding a live chunk that is not final.
const std::set<std::int32_t>& chunkSuppress() {
  static const std::set<std::int32_t> ids = {125031, 125032, 125012, 125015, 124900, 125016, 124895};
  return ids;
}

// On a final chunk, any of these ids ends decoding without being added to the transcript.
const std::set<std::int32_t> kFinalStops = {124900, 124895, 124899};

// Returns null for any language model that is not the Core ML kind.
std::shared_ptr<LFM3AudioLanguageModel> backboneOf(const LFM3AudioModels& models) {
  const auto* coreML = std::get_if<LFM3AudioModels::CoreMLLanguageModel>(&models.languageModel);
  if (!coreML) return nullptr;
  return std::make_shared<LFM3AudioCoreMLBackbone>(models.config, models.embedding, coreML->stages, coreML->head);
}

}  // namespace

// Holds the busy ticket for a scope.
class LFM3AudioManager::Ticket {
 public:
  // acquire() blocks until this ticket is served. The destructor always releases, even when the
  // scope exits by an exception, so a failed call never stalls the queue.
  explicit Ticket(LFM3AudioManager& owner) : owner_(owner) { owner_.acquire(); }
  ~Ticket() { owner_.release(); }
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;

 private:
  LFM3AudioManager& owner_;
};

LFM3AudioManager::LFM3AudioManager(const LFM3AudioModels& models) : LFM3AudioManager(models, nullptr) {}

LFM3AudioManager::LFM3AudioManager(const LFM3AudioModels& models, std::shared_ptr<LFM3AudioLanguageModel> languageModel)
    : backend_(models.backend), includesSpeech_(models.includesSpeech) {
  // The tokenizer is built before the Core AI check, so its errors come first. The live prompt at
  // the end needs it.
  tokenizer_ = std::make_unique<LFM3AudioTokenizer>(models.tokenizerURL);
  if (std::holds_alternative<LFM3AudioModels::CoreAILanguageModel>(models.languageModel))
    throw LFM3AudioError::unsupportedPlatform(LFM3AudioModels::kCoreAIMessage);
  // An injected model takes precedence over the one built from the set.
  languageModel_ = languageModel ? std::move(languageModel) : backboneOf(models);
  encoder_ = std::make_unique<LFM3AudioCoreMLEncoder>(models.encoder);
  livePrompt_ = tokenizer_->encode(kLivePrompt);
}

LFM3AudioManager::~LFM3AudioManager() = default;

std::unique_ptr<LFM3AudioManager> LFM3AudioManager::downloadAndLoad(LFM3AudioBackend backend, bool includeSpeech,
                                                                    const LFM3AudioComputeUnits& computeUnits,
                                                                    const ProgressHandler& progressHandler,
                                                                    std::stop_token stop) {
  const auto models = LFM3AudioModels::downloadAndLoad(backend, includeSpeech, computeUnits, progressHandler,
                                                       std::move(stop));
  return std::make_unique<LFM3AudioManager>(models);
}

void LFM3AudioManager::acquire() {
  std::unique_lock lock(mutex_);
  // The number is taken under the mutex, so each caller gets a distinct one. Because the wait
  // admits only serving_ == ticket, callers run strictly in arrival order. The wait takes no stop
  // token.
  const std::uint64_t ticket = nextTicket_++;
  turn_.wait(lock, [&] { return serving_ == ticket; });
}

void LFM3AudioManager::release() {
  {
    std::lock_guard lock(mutex_);
    ++serving_;
  }
  // Every waiter must check its own number, so notify_one could wake a caller whose turn has not
  // come.
  turn_.notify_all();
}

LFM3AudioTranscription LFM3AudioManager::transcribe(std::span<const float> samples,
                                                    const std::optional<std::string>& language) {
  {
    // The check runs before taking a ticket, so the call fails at once instead of after queueing.
    std::lock_guard lock(mutex_);
    if (live_) throw LFM3AudioError::liveSessionActive();
  }
  Ticket ticket(*this);
  const auto start = std::chrono::steady_clock::now();
  const auto segments = LFM3AudioConfig::splitLongAudio(samples, 30, 40, 5, kSampleRate);
  LFM3AudioTranscription result;
  for (const auto& segment : segments) {
    // tokenCount counts every decoded id, including those from segments whose text trims to empty.
    const auto ids = transcribeSegment(samples.subspan(segment.start, segment.count()), language);
    result.tokenCount += static_cast<int>(ids.size());
    const std::string text = platform::text::trimWhitespaceAndNewlines(tokenizer_->decode(ids, true));
    // Skipping empty texts keeps the separator to exactly one space between non-empty segments.
    if (text.empty()) continue;
    if (!result.text.empty()) result.text += ' ';
    result.text += text;
  }
  // For example, 48000 samples give 3.0 s.
  result.audioDuration = static_cast<double>(samples.size()) / kSampleRate;
  result.processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

LFM3AudioTranscription LFM3AudioManager::transcribe(const std::filesystem::path& url,
                                                    const std::optional<std::string>& language) {
  const auto samples = AudioConverter().resampleAudioFile(url);
  return transcribe(std::span<const float>(samples), language);
}

std::vector<std::int32_t> LFM3AudioManager::transcribeSegment(std::span<const float> samples,
                                                              const std::optional<std::string>& language) {
  // mel_ pads the end of the segment. The encoder returns its rows flattened, kRowWidth values per
  // row, so n is the row count.
  auto rows = encoder_->encode(mel_(samples));
  const std::size_t n = rows.size() / LFM3AudioCoreMLEncoder::kRowWidth;
  const auto prompt = LFM3AudioConfig::asrPrompt(language);
  std::vector<std::int32_t> ids = tokenizer_->encode(prompt.prefix);
  // The ids hold one kPlaceholder slot per encoder row, between the prompt prefix and suffix. They
  // are handed to interleaved together with the rows.
  ids.insert(ids.end(), n, kPlaceholder);
  const auto suffix = tokenizer_->encode(prompt.suffix);
  ids.insert(ids.end(), suffix.begin(), suffix.end());

  const auto want = LFM3AudioWant::token(offlineSuppress());
  // The context is cleared for each segment, so segments never see each other's text.
  languageModel_->reset();
  std::int32_t next =
      languageModel_->feed(LFM3AudioRows::interleaved(std::move(ids), std::move(rows), kPlaceholder), want).token;
  std::vector<std::int32_t> output;
  const auto& eos = LFM3AudioConfig::Token::eos();
  // Each chosen id is fed back as the next input. The end id is never added, and the loop stops
  // after 1024 ids if no end id comes.
  while (!eos.count(next) && output.size() < kMaxSegmentTokens) {
    output.push_back(next);
    next = languageModel_->feed(LFM3AudioRows::tokens({next}), want).token;
  }
  return output;
}

void LFM3AudioManager::startLiveTranscription() {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (live_) throw LFM3AudioError::liveSessionActive();
    // The encoder is reset by the session's first chunk, under the busy ticket: an offline run
    // may still be using it.
    live_.emplace(LiveState{LFM3AudioMelStream(mel_), {}, {}, {}, true, 0, {}});
    // generation_ counts sessions. The value taken here lets a failed prepare remove only the
    // session this call created.
    generation = ++generation_;
  }
  try {
    // prepare runs outside the mutex, so cancel and liveTranscript stay responsive. If a cancel
    // and a new start happen meanwhile, the generations differ and the newer session is left
    // alone.
    languageModel_->prepare(kLiveTokensPerCall + 1);
  } catch (...) {
    std::lock_guard lock(mutex_);
    if (generation_ == generation) live_.reset();
    throw;
  }
}

std::string LFM3AudioManager::appendLiveAudio(std::span<const float> samples) {
  // The ticket is taken before copying, so a queued append copies the state its predecessor
  // stored.
  Ticket ticket(*this);
  LiveState state;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (!live_) throw LFM3AudioError::noLiveSession();
    // All work runs on this copy without the mutex, so cancel never waits for model work.
    state = *live_;
    generation = generation_;
  }
  try {
    state.melBuffer.append(state.melStream.push(samples, false));
    // For example, 250 buffered frames give two chunks and leave 54 frames for later appends.
    while (state.melBuffer.frames >= kChunkFrames) {
      const auto chunk = state.melBuffer.columns(0, kChunkFrames);
      state.melBuffer = state.melBuffer.columns(kChunkFrames, state.melBuffer.frames);
      transcribeLiveChunk(chunk, false, state);
    }
  } catch (...) {
    // The encoder and the model context are where the failed chunk left them: restart both with
    // the next chunk rather than let them disagree with the stored planner.
    encoder_->resetState();
    // The stored session is marked for a restart only if it is still the one this append copied.
    std::lock_guard lock(mutex_);
    if (live_ && generation_ == generation) {
      live_->planner = LFM3AudioEncoderPlanner{};
      live_->fresh = true;
    }
    throw;
  }
  std::lock_guard lock(mutex_);
  // A session cancelled (or replaced) meanwhile keeps what it has.
  if (live_ && generation_ == generation) *live_ = state;
  // This returns the copy's transcript even when a cancelled session kept it from being stored.
  return tokenizer_->decode(state.tokens, true);
}

std::string LFM3AudioManager::finishLiveTranscription() {
  Ticket ticket(*this);
  LiveState state;
  {
    std::lock_guard lock(mutex_);
    if (!live_) throw LFM3AudioError::noLiveSession();
    // Moving the session out first ends it even if a chunk below throws, and a new session can
    // start meanwhile.
    state = std::move(*live_);
    live_.reset();
  }
  state.melBuffer.append(state.melStream.push({}, true));
  // The strict > always leaves 1 to 96 frames for the final chunk when any exist. For example, 150
  // frames give one 96-frame chunk and a final chunk of 54; exactly 96 frames go entirely to the
  // final chunk.
  while (state.melBuffer.frames > kChunkFrames) {
    const auto chunk = state.melBuffer.columns(0, kChunkFrames);
    state.melBuffer = state.melBuffer.columns(kChunkFrames, state.melBuffer.frames);
    transcribeLiveChunk(chunk, false, state);
  }
  transcribeLiveChunk(state.melBuffer, true, state);
  // Unlike appendLiveAudio, the result is trimmed.
  return platform::text::trimWhitespaceAndNewlines(tokenizer_->decode(state.tokens, true));
}

void LFM3AudioManager::cancelLiveTranscription() {
  std::lock_guard lock(mutex_);
  // This needs no ticket. A running append finds live_ empty and does not store its copy.
  live_.reset();
}

std::string LFM3AudioManager::liveTranscript() const {
  std::lock_guard lock(mutex_);
  return live_ ? tokenizer_->decode(live_->tokens, true) : std::string();
}

std::uint64_t LFM3AudioManager::waiting() const {
  std::lock_guard lock(mutex_);
  // The served ticket is counted in the difference but is not waiting. For example, nextTicket_ 3
  // and serving_ 1 give 3 − 1 − 1 = 1 waiter.
  return nextTicket_ - serving_ - (nextTicket_ > serving_ ? 1 : 0);
}

void LFM3AudioManager::transcribeLiveChunk(const LFM3AudioMelBuffer& chunk, bool isFinal, LiveState& state) {
  // fresh is set by a new session and by a failed append; either way the encoder restarts with
  // this chunk.
  if (state.fresh) encoder_->resetState();
  std::vector<std::uint16_t> rows;
  encoder_->run(state.planner.push(chunk, isFinal), kLiveTokensPerCall, rows);

  // The context restarts on the session's first chunk and then whenever 31, 62, … chunks have
  // already run. The live prompt is fed again, while the transcript keeps everything decoded so
  // far.
  if (state.fresh || (state.chunks > 0 && state.chunks % kRestartPeriod == 0)) {
    languageModel_->reset();
    state.pendingIds = livePrompt_;
    state.fresh = false;
  }
  ++state.chunks;

  const std::size_t n = rows.size() / LFM3AudioCoreMLEncoder::kRowWidth;
  // With nothing to feed, pendingIds is left in place for the next chunk.
  if (n == 0 && (!isFinal || state.pendingIds.empty())) return;
  std::vector<std::int32_t> ids = std::move(state.pendingIds);
  // A moved-from vector has an unspecified state, so it is cleared explicitly.
  state.pendingIds.clear();
  ids.insert(ids.end(), n, kPlaceholder);

  // A final chunk suppresses only the placeholders, which lets the ids in kFinalStops through.
  const auto want = LFM3AudioWant::token(isFinal ? LFM3AudioConfig::Token::placeholders() : chunkSuppress());
  std::int32_t next =
      languageModel_->feed(LFM3AudioRows::interleaved(std::move(ids), std::move(rows), kPlaceholder), want).token;
  const int limit = isFinal ? kFinalChunkTokens : kChunkTokens;
  // At most 48 ids are added per chunk, or 96 for the final one. kEndOfChunk stops decoding
  // without being added.
  for (int appended = 0; appended < limit;) {
    if (next == kEndOfChunk) break;
    if (isFinal && kFinalStops.count(next)) return;
    state.tokens.push_back(next);
    ++appended;
    // The candidate after the last allowed id is never used, but the model still sees the id.
    next = languageModel_->feed(LFM3AudioRows::tokens({next}), want).token;
  }
  // The next chunk's input then begins with kEndOfChunk, closing this chunk in the model's
  // context.
  if (!isFinal) state.pendingIds = {kEndOfChunk};
}

}  // namespace tesselaudio
