/*
 * Implements the scripted backend and the recognition it prepares. The backend only applies its
 * directive and checks locale and format; prepare() gives each recognition a copy of the script
 * plus the shared input log and running counter. A recognition's run() logs each input and cuts
 * its samples into 160-sample frames on a time line it keeps itself. An energy state machine then
 * works through the frames: ten voiced frames in a row open an utterance, and thirty silent ones
 * close it. While an utterance is open the recognition may send growing prefixes of the current
 * line; on closing it sends the whole line as timed graphemes and moves to the next line.
 */
#include "tests/support/ScriptedSpeechBackend.h"

#include <cmath>
#include <utility>

#include "platform/audio/PcmBuffer.h"
#include "platform/speech/SpeechRecognition.h"
#include "platform/sys/Error.h"
#include "platform/text/Graphemes.h"

namespace testsupport {

namespace {

constexpr std::size_t kFrameSamples = 160;  // 10 ms analysis frames
// 0.01 s per frame. The time line advances by exactly this for each frame, so it is counted in
// samples, not in wall-clock time.
constexpr double kFrameSeconds = kFrameSamples / ScriptedSpeechBackend::kSampleRate;
constexpr double kVoicedRms = 0.01;          // -40 dBFS
constexpr int kOnsetFrames = 10;             // 100 ms
constexpr int kEndSilenceFrames = 30;        // 300 ms
constexpr double kVolatileEverySeconds = 0.5;

platform::Error scriptedError(const std::string& what) {
  return platform::Error("ScriptedSpeechError", "tests.speech", 1, what);
}

class ScriptedRecognition : public platform::SpeechRecognition {
 public:
  ScriptedRecognition(std::vector<std::string> script, bool volatileResults,
                      std::optional<int> failAfter, std::shared_ptr<ScriptedSpeechBackend::Received> received,
                      std::shared_ptr<std::atomic<int>> running)
      : script_(std::move(script)),
        volatileResults_(volatileResults),
        failAfter_(failAfter),
        received_(std::move(received)),
        running_(std::move(running)) {}

  void run(platform::Channel<platform::AnalyzerInput>::Receiver& inputs,
           const platform::Channel<platform::SpeechTranscriber::Result>::Sender& results,
           std::stop_token stop) override {
    // The Leaving guard undoes this increment on every exit from run(), including when send()
    // throws out of the loop.
    ++*running_;
    struct Leaving {
      std::atomic<int>& running;
      ~Leaving() { --running; }
    } leaving{*running_};
    // Valid only while run() lasts; send() is only reached from within it.
    results_ = &results;
    while (auto input = inputs.receive(stop)) {
      {
        std::scoped_lock lock(received_->mutex);
        received_->inputs.push_back({input->buffer->frameLength(), input->bufferStartTime});
      }
      take(*input);
    }
    // Input that ends mid-utterance still gets a final result; samples short of a whole frame are
    // never analysed.
    if (inUtterance_) endUtterance();
  }

 private:
  void take(const platform::AnalyzerInput& input) {
    // A start time restarts the time line and discards any partial frame gathered before it.
    if (input.bufferStartTime) {
      frame_.clear();
      nextFrameStart_ = *input.bufferStartTime;
    }
    const auto* planes = input.buffer->floatChannelData();
    for (std::uint32_t i = 0; i < input.buffer->frameLength(); ++i) {
      frame_.push_back(planes[0][i]);
      if (frame_.size() == kFrameSamples) analyseFrame();
    }
  }

  void analyseFrame() {
    double sum = 0;
    for (float v : frame_) sum += double(v) * v;
    const bool voiced = std::sqrt(sum / kFrameSamples) > kVoicedRms;
    const double start = nextFrameStart_;
    const double end = start + kFrameSeconds;
    frame_.clear();
    nextFrameStart_ = end;

    if (!inUtterance_) {
      if (!voiced) {
        voicedRun_ = 0;
        return;
      }
      // The first voiced frame of a run dates the utterance. The utterance opens on the tenth
      // voiced frame in a row but starts 90 ms before that frame's start. A single unvoiced frame
      // before then resets the run.
      if (voicedRun_++ == 0) candidateStart_ = start;
      if (voicedRun_ >= kOnsetFrames) {
        inUtterance_ = true;
        utteranceStart_ = candidateStart_;
        lastVoicedEnd_ = end;
        silentRun_ = 0;
        nextVolatileAt_ = end + kVolatileEverySeconds;
        volatileCount_ = 0;
      }
      return;
    }
    if (voiced) {
      lastVoicedEnd_ = end;
      silentRun_ = 0;
    } else if (++silentRun_ >= kEndSilenceFrames) {
      endUtterance();
      return;
    }
    // Also checked on silent frames inside the utterance. The k-th volatile result holds the first
    // k graphemes of the line and lasts from the utterance start to this frame's end.
    if (volatileResults_ && end >= nextVolatileAt_) {
      nextVolatileAt_ += kVolatileEverySeconds;
      const auto prefix = platform::text::graphemePrefix(line(), std::size_t(++volatileCount_));
      send({utteranceStart_, end - utteranceStart_, {{{prefix, std::nullopt}}}, false});
    }
  }

  void endUtterance() {
    inUtterance_ = false;
    voicedRun_ = 0;
    // Once the script runs out the line is empty: the final result then has no runs, but it is
    // still sent.
    const auto characters = platform::text::graphemes(line());
    const double span = lastVoicedEnd_ - utteranceStart_;
    platform::AttributedString text;
    for (std::size_t i = 0; i < characters.size(); ++i) {
      // Even split: 4 graphemes over 1.2 s give runs at +0, +0.3, +0.6 and +0.9 s, each 0.3 s
      // long.
      const double step = span / double(characters.size());
      text.runs.push_back({characters[i], platform::AttributedString::TimeRange{
                                              utteranceStart_ + double(i) * step, step}});
    }
    ++utterance_;
    send({utteranceStart_, span, std::move(text), true});
  }

  std::string line() const { return utterance_ < script_.size() ? script_[utterance_] : ""; }

  void send(platform::SpeechTranscriber::Result result) {
    // Volatile and final results count alike. With failAfter n the first n results go out and the
    // next one throws, so n = 0 fails on the very first send.
    if (failAfter_ && sent_ >= *failAfter_) throw scriptedError("scripted recogniser failure");
    results_->send(std::move(result));
    ++sent_;
  }

  const std::vector<std::string> script_;
  const bool volatileResults_;
  const std::optional<int> failAfter_;
  const std::shared_ptr<ScriptedSpeechBackend::Received> received_;
  const std::shared_ptr<std::atomic<int>> running_;
  const platform::Channel<platform::SpeechTranscriber::Result>::Sender* results_ = nullptr;

  std::vector<float> frame_;
  double nextFrameStart_ = 0;
  int voicedRun_ = 0;
  int silentRun_ = 0;
  double candidateStart_ = 0;
  bool inUtterance_ = false;
  double utteranceStart_ = 0;
  double lastVoicedEnd_ = 0;
  double nextVolatileAt_ = 0;
  int volatileCount_ = 0;
  std::size_t utterance_ = 0;
  int sent_ = 0;
};

}  // namespace

ScriptedSpeechBackend::ScriptedSpeechBackend(std::vector<std::string> script,
                                             Directive directive, int failAfter)
    : script_(std::move(script)), directive_(directive), failAfter_(failAfter) {}

ScriptedSpeechBackend::Installation::Installation(std::shared_ptr<ScriptedSpeechBackend> b)
    : backend(std::move(b)) {
  platform::SpeechBackend::install(backend);
}

ScriptedSpeechBackend::Installation::~Installation() { platform::SpeechBackend::install(nullptr); }

std::optional<std::string> ScriptedSpeechBackend::supportedLocale(const std::string& locale) {
  if (locale == "ja-JP" || locale == "ja_JP" || locale == "ja") return "ja_JP";
  return std::nullopt;
}

bool ScriptedSpeechBackend::assetsInstalled(const std::string&, std::stop_token) {
  // Only missingAssets reports assets as missing, and only until downloadAndInstall has run once.
  return directive_ != Directive::missingAssets || installs_ > 0;
}

void ScriptedSpeechBackend::downloadAndInstall(const std::string&, std::stop_token) { ++installs_; }

std::optional<platform::AudioFormat> ScriptedSpeechBackend::bestAvailableAudioFormat(
    const std::string&, const platform::SpeechTranscriber::Options&) {
  if (directive_ == Directive::noAudioFormat) return std::nullopt;
  return platform::AudioFormat::float32(kSampleRate, 1);
}

std::unique_ptr<platform::SpeechRecognition> ScriptedSpeechBackend::prepare(
    const std::string&, const platform::SpeechTranscriber::Options& options,
    const platform::AudioFormat& format, std::stop_token) {
  if (directive_ == Directive::failingPrepare) throw scriptedError("scripted prepare failure");
  // Frame size and timing assume exactly this format, so any other format is refused.
  if (!(format == platform::AudioFormat::float32(kSampleRate, 1)))
    throw scriptedError("scripted recogniser takes 16 kHz mono float audio");
  // failAfter applies only under failingResults. Each recognition shares the input log and the
  // running counter with this backend.
  return std::make_unique<ScriptedRecognition>(
      script_, options.reportsVolatileResults,
      directive_ == Directive::failingResults ? std::optional<int>(failAfter_) : std::nullopt,
      received_, running_);
}

std::vector<ScriptedSpeechBackend::ReceivedInput> ScriptedSpeechBackend::receivedInputs() const {
  // Returns a copy taken under the lock, since recognitions may still be appending.
  std::scoped_lock lock(received_->mutex);
  return received_->inputs;
}

}  // namespace testsupport
