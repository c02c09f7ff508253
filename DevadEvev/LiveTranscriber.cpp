/*
 * Carries microphone audio to a Japanese speech analyzer and its results back to the owner, and
 * builds the notices its failures show. prepare must run first: it sets up the transcriber, any
 * model install, the analyzer's format, the input channel and a results thread. After that,
 * startMicrophone installs the input tap, whose feed calls convert each block and send it down the
 * channel. The results thread turns each result into an Update; final results also get their
 * sentences split out. finish drains and joins; cancel stops at once. Only accepting_ is guarded,
 * by acceptingMutex_, because feed reads it from the tap's callback.
 */
#include "DevadEvev/LiveTranscriber.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <exception>
#include <optional>
#include <utility>

#include "DevadEvev/JapaneseSpeechBackend.h"
#include "DevadEvev/RecordingWriter.h"
#include "platform/audio/AudioInputNode.h"
#include "platform/audio/PcmBuffer.h"
#include "platform/dsp/VectorOps.h"
#include "platform/speech/AssetInventory.h"
#include "platform/speech/SpeechError.h"
#include "platform/speech/SpeechBackend.h"
#include "platform/speech/SpeechAnalyzer.h"
#include "platform/speech/SpeechTranscriber.h"
#include "platform/sys/CancellationError.h"
#include "platform/sys/FileError.h"
#include "platform/text/CharacterClasses.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Scalars.h"
#include "platform/text/Whitespace.h"
#include "speech/Shared/Download/DownloadError.h"
#include "speech/Shared/Download/ModelCache.h"

namespace devadevev {

namespace {

// Frames per tap block asked of the input node; the node decides the actual block sizes.
constexpr std::uint32_t kTapFrames = 4096;
// Retry delays double from here up to the cap below: 500, 1000, 2000, 4000, 4000 ms and so on.
constexpr std::chrono::milliseconds kFirstReconnectDelay{500};
constexpr std::chrono::milliseconds kLongestReconnectDelay{4000};
// Given once, when the first reopen attempt fails; later failures stay silent until the input
// comes back.
const char* const kInputStoppedNotice = "マイクの入力が止まりました。マイクの接続を確認してください。";
// Spare frames beyond the resampled estimate, so that converter output fits. With 4096 frames
// going from 48 kHz to 16 kHz: ceil(4096/3) = 1366, plus 32 gives 1398.
constexpr std::uint32_t kOutputHeadroomFrames = 32;

// The default user text for each code; the two-argument Failure constructor and notRunnableHere
// use it. A code outside the switch gets empty text.
const char* failureText(LiveTranscriber::Failure::Code code) {
  switch (code) {
    case LiveTranscriber::Failure::unsupportedLocale:
      return "日本語の音声認識モデルを読み込めませんでした。モデルの置き場所はヘルプの「ログを開く」で確かめられます。";
    case LiveTranscriber::Failure::noFormat:
      return "音声認識の入力形式を準備できませんでした。";
    case LiveTranscriber::Failure::noInput:
      return "マイク入力を取得できませんでした。";
    case LiveTranscriber::Failure::modelsUnavailable:
      return "日本語の音声認識モデルを取得できませんでした。";
    case LiveTranscriber::Failure::modelsNotRunnable:
      return "このモデルは Linux で動く形式（ONNX）で配布されていません。";
  }
  return "";
}

// end is start plus duration. Only final results carry sentences; volatile updates leave them
// empty.
LiveTranscriber::Update makeUpdate(const platform::SpeechTranscriber::Result& result) {
  LiveTranscriber::Update update;
  update.text = result.text.characters();
  update.start = result.rangeStart;
  update.end = result.rangeStart + result.rangeDuration;
  update.isFinal = result.isFinal;
  if (result.isFinal) update.sentences = LiveTranscriber::sentences(result.text);
  return update;
}

// The results task: holds only the result stream and the two callbacks.
void readResults(platform::Channel<platform::SpeechTranscriber::Result>::Receiver results,
                 const LiveTranscriber::UpdateHandler& onUpdate,
                 const LiveTranscriber::TextHandler& onError, std::stop_token stop) {
  // receive returns empty when the stream ends. Stop is checked again after each receive, so a
  // result that arrives while cancel runs is dropped. Cancellation ends the task quietly, and any
  // other error reaches onError only when no stop was requested.
  try {
    while (auto result = results.receive(stop)) {
      if (stop.stop_requested()) return;
      if (onUpdate) onUpdate(makeUpdate(*result));
    }
  } catch (const platform::CancellationError&) {
  } catch (const std::exception& error) {
    if (!stop.stop_requested() && onError) onError("文字起こしが中断しました: " + platform::Error::localizedDescriptionOf(error));
  }
}

// Both full-width and ASCII question and exclamation marks count as terminators.
bool isTerminator(const std::string& character) {
  return character == "。" || character == "？" || character == "！" || character == "?" ||
         character == "!";
}

}  // namespace

LiveTranscriber::Failure::Failure(Code code, std::string detail)
    : Failure(code, failureText(code), std::move(detail)) {}

// The user-facing description goes to platform::Error; detail is kept apart from it.
LiveTranscriber::Failure::Failure(Code code, std::string description, std::string detail)
    : platform::Error("LiveTranscriber.Failure", "DevadEvev.LiveTranscriber.Failure", code,
                      std::move(description)),
      detail_(std::move(detail)) {}

// Names the model folder and the REGISTRY_URL mirror variable as the two ways out.
LiveTranscriber::Failure LiveTranscriber::Failure::modelsNotFetched(const std::filesystem::path& folder,
                                                                   std::string detail) {
  return Failure(modelsUnavailable,
                 "日本語の音声認識モデルを取得できませんでした。モデルを " + folder.string() +
                     " に置くか、環境変数 REGISTRY_URL でモデルのミラーを指定してください。",
                 std::move(detail));
}

// Keeps the unsupportedLocale code and appends retry text built from the note's path.
LiveTranscriber::Failure LiveTranscriber::Failure::modelsRefused(const std::filesystem::path& note, std::string detail) {
  return Failure(unsupportedLocale,
                 "日本語の音声認識モデルを読み込めませんでした。配布されているモデルはこの版では動きません。" +
                     tesselaudio::DownloadError::retryText(note.string()),
                 std::move(detail));
}

LiveTranscriber::Failure LiveTranscriber::Failure::modelsOutOfMemory(std::string detail) {
  return Failure(unsupportedLocale,
                 "日本語の音声認識モデルを読み込めませんでした。このコンピュータのメモリが足りませんでした。"
                 "ほかのアプリを閉じてから、もう一度試してください。",
                 std::move(detail));
}

// Rethrows the captured exception to find its type. Only two cases give a notice: a download that
// ran out of disk, with the size it needs, and a folder ModelCache judges unreplaceable. Every
// other error gives nullopt, so the caller handles it.
std::optional<LiveTranscriber::Failure> LiveTranscriber::Failure::modelsNotPlaced(const std::string& what,
                                                                                  const std::exception_ptr& error,
                                                                                  std::string detail) {
  try {
    std::rethrow_exception(error);
  } catch (const tesselaudio::DownloadError& download) {
    if (download.errorCase() != tesselaudio::DownloadError::Case::diskFull) return std::nullopt;
    return Failure(modelsUnavailable,
                   what + "を保存できませんでした。ディスクの空き容量が足りません。モデルの保存に約 " +
                       tesselaudio::DownloadError::sizeText(download.neededBytes()) +
                       " の空きが必要です。空きを増やしてからもう一度試してください。",
                   std::move(detail));
  } catch (const platform::FileError& file) {
    if (!tesselaudio::ModelCache::isUnreplaceable(file)) return std::nullopt;
    // EBUSY means the folder is a mount point; any other unreplaceable code is reported as a
    // different filesystem.
    const char* why = file.code() == EBUSY ? "マウントポイントのため" : "モデルのダウンロード先と別のファイルシステムにあるため";
    return Failure(modelsUnavailable,
                   what + "のフォルダ " + file.filePath()->string() + " は" + why +
                       "、ダウンロードしたモデルと置き換えられません。モデルをそのフォルダに手で置いてください。",
                   std::move(detail));
  } catch (...) {
    return std::nullopt;
  }
}

// The default modelsNotRunnable text, followed by where to put an ONNX export or how to name a
// mirror.
LiveTranscriber::Failure LiveTranscriber::Failure::notRunnableHere(const std::filesystem::path& folder,
                                                                    std::string detail) {
  return Failure(LiveTranscriber::Failure::modelsNotRunnable,
                 std::string(failureText(LiveTranscriber::Failure::modelsNotRunnable)) + "ONNX に書き出したモデルを " +
                     folder.string() + " に置くか、環境変数 REGISTRY_URL で ONNX のモデルを置いたミラーを指定してください。",
                 std::move(detail));
}

// When the locale is unsupported, throws with the folder to check. That is the installed backend's
// folder when it is a JapaneseSpeechBackend, and the default folder otherwise.
std::string LiveTranscriber::japaneseLocale() {
  if (auto locale = platform::SpeechTranscriber::supportedLocale("ja-JP")) return *locale;
  // The notice sends the user to the log for where the models belong.
  const auto installed = platform::SpeechBackend::installed();
  const char* why = installed ? "音声認識エンジンに日本語（ja-JP）の認識器がない" : "音声認識エンジンが組み込まれていない";
  const auto japanese = std::dynamic_pointer_cast<JapaneseSpeechBackend>(installed);
  const std::filesystem::path folder =
      japanese ? japanese->modelFolder() : JapaneseSpeechBackend::defaultModelFolder();
  throw Failure(Failure::unsupportedLocale, "モデルの置き場所 " + folder.string() + "、理由: " + why);
}

// Only SpeechError::unsupportedLocale becomes a Failure, with the backend's description as detail.
// Other speech errors and all other exceptions pass through unchanged.
void LiveTranscriber::reachingBackend(const std::function<void()>& step) {
  try {
    step();
  } catch (const platform::SpeechError& error) {
    if (error.code() != platform::SpeechError::unsupportedLocale) throw;
    throw Failure(Failure::unsupportedLocale, error.description());
  }
}

LiveTranscriber::LiveTranscriber() : LiveTranscriber(std::make_unique<platform::AudioEngine>()) {}

// A null factory falls back to platform::Converter::make.
LiveTranscriber::LiveTranscriber(std::unique_ptr<platform::AudioEngine> engine,
                                 ConverterFactory converterFactory)
    : engine_(std::move(engine)),
      converterFactory_(converterFactory ? std::move(converterFactory)
                                         : ConverterFactory(&platform::Converter::make)) {}

// After cancel has parked the current task, asks every parked results thread to stop, so that
// their destruction joins threads that are already ending.
LiveTranscriber::~LiveTranscriber() {
  cancel();
  for (auto& task : cancelledTasks_) task.request_stop();
}

// Must run before startMicrophone: feed drops every block until continuation_ and analyzerFormat_
// are set here. The progress notice is sent only when an install request exists.
void LiveTranscriber::prepare(UpdateHandler onUpdate, TextHandler onProgress, TextHandler onError,
                              std::stop_token stop) {
  auto transcriber = std::make_shared<platform::SpeechTranscriber>(
      japaneseLocale(), platform::SpeechTranscriber::Options::timeIndexedProgressiveTranscription());

  reachingBackend([&] {
    if (auto request = platform::AssetInventory::assetInstallationRequest(*transcriber, stop)) {
      if (onProgress) onProgress("日本語の音声認識モデルを準備しています…");
      request->downloadAndInstall(stop);
    }
  });

  const auto format = platform::SpeechAnalyzer::bestAvailableAudioFormat(*transcriber);
  if (!format) throw Failure(Failure::noFormat);
  analyzerFormat_ = format;

  auto analyzer = std::make_unique<platform::SpeechAnalyzer>(transcriber);
  reachingBackend([&] { analyzer->prepareToAnalyze(*format, stop); });

  auto [inputs, inputStream] = platform::Channel<platform::AnalyzerInput>::make();
  continuation_ = std::move(inputs);
  analyzer_ = std::move(analyzer);

  // The thread owns the result stream and both callbacks; cancel stops it through its own stop
  // token.
  resultsTask_ = std::jthread([results = transcriber->results(), onUpdate = std::move(onUpdate),
                               onError = std::move(onError)](std::stop_token token) mutable {
    readResults(std::move(results), onUpdate, onError, token);
  });
  analyzer_->start(std::move(inputStream));
}

// The observer is added only after the first start succeeds, so a failure here reaches the caller
// with no observer left behind.
void LiveTranscriber::startMicrophone() {
  installTapAndStart();
  configObserver_ = engine_->addConfigurationChangeObserver(
      [this](platform::AudioEngine::Change change) { onConfigurationChange(change); });
}

// Opens the input again. One that cannot be opened is tried again, waiting longer each time up
// to kLongestReconnectDelay, until it opens or the microphone stops; the owner hears once that
// the input stopped and once that it is back.
void LiveTranscriber::onConfigurationChange(platform::AudioEngine::Change change) {
  using Change = platform::AudioEngine::Change;
  // Retries are scheduled as Change::interrupted, so inputBroke_ stays set through them and the
  // final notice says the input was broken rather than switched.
  if (change == Change::interrupted) inputBroke_ = true;
  try {
    installTapAndStart();
  } catch (const std::exception&) {
    if (!reconnectDelay_.count() && onInputChange_) onInputChange_(kInputStoppedNotice);
    reconnectDelay_ = reconnectDelay_.count() ? std::min(reconnectDelay_ * 2, kLongestReconnectDelay)
                                              : kFirstReconnectDelay;
    engine_->notifyConfigurationChangeAfter(reconnectDelay_, Change::interrupted);
    return;
  }
  // A success resets the delay, so the next failure starts again at 500 ms and gives the stopped
  // notice again.
  reconnectDelay_ = {};
  const bool broke = std::exchange(inputBroke_, false);
  if (onInputChange_) {
    onInputChange_(broke ? "マイクの入力が途切れたため、入力をつなぎ直しました。"
                         : "マイクが切り替わったため、入力をつなぎ直しました。");
  }
}

// Removes any previous tap and stops the engine before reading the format. Rejects a missing
// format, a rate that is not positive (NaN included, through the negated comparison) and zero
// channels.
void LiveTranscriber::installTapAndStart() {
  auto& node = engine_->inputNode();
  if (tapInstalled_) {
    node.removeTap(0);
    tapInstalled_ = false;
  }
  engine_->stop();
  const auto format = node.outputFormat(0);
  if (!format || !(format->sampleRate() > 0) || format->channelCount() == 0)
    throw Failure(Failure::noInput);
  // Removing the tap (stopMicrophone, destruction) waits for a running block, so `this` outlives it.
  node.installTap(0, kTapFrames, *format, [this](const platform::PcmBuffer& buffer) { feed(buffer); });
  tapInstalled_ = true;
  engine_->prepare();
  engine_->start();
}

void LiveTranscriber::setAccepting(bool accepting) {
  std::scoped_lock lock(acceptingMutex_);
  accepting_ = accepting;
}

// acceptedSeconds_ advances for every accepted block, even one that later fails to convert, so it
// follows the recorded timeline. For example, 4096 frames at 48 kHz add about 0.0853 s. Only
// channel 0 feeds the sample and level callbacks; the level is its RMS.
void LiveTranscriber::feed(const platform::PcmBuffer& buffer) {
  {
    std::scoped_lock lock(acceptingMutex_);
    if (!accepting_) return;
  }
  if (!continuation_ || !analyzerFormat_) return;

  const auto frames = buffer.frameLength();
  const double bufferStart = acceptedSeconds_;
  acceptedSeconds_ += double(frames) / buffer.format().sampleRate();

  if (recorder_) recorder_->append(buffer);

  if (const auto* channels = buffer.floatChannelData()) {
    const std::span<const float> samples(channels[0], frames);
    if (onSamples_) onSamples_(samples, buffer.format().sampleRate());
    if (onLevel_ && frames != 0)
      onLevel_(std::sqrt(platform::dsp::dot(samples, samples) / float(frames)));
  }

  auto converted = convertForAnalyzer(buffer);
  // The next block that converts carries its start time explicitly, so the analyzer places it
  // after the gap. Blocks without a time are taken as contiguous.
  if (!converted) {
    // Recorded but not recognised: the analyzer must not close the gap it leaves.
    timelineBroken_ = true;
    return;
  }
  // An empty conversion sends nothing and leaves a pending break flag for the next block.
  if (converted->frameLength() == 0) return;
  platform::AnalyzerInput input{std::move(converted), std::nullopt};
  if (timelineBroken_) {
    input.bufferStartTime = bufferStart;
    timelineBroken_ = false;
  }
  continuation_->send(std::move(input));
}

// The converter is kept between calls and rebuilt only when the input format changes, such as
// after a device switch. A capacity that is not below UINT32_MAX, or is NaN, is rejected. The
// input block hands over the buffer once, then answers noDataNow, so each call converts exactly
// one tap block.
std::unique_ptr<platform::PcmBuffer> LiveTranscriber::convertForAnalyzer(
    const platform::PcmBuffer& buffer) {
  if (!converter_ || !(converter_->inputFormat() == buffer.format()))
    converter_ = converterFactory_(buffer.format(), *analyzerFormat_);
  if (!converter_) return nullptr;

  const double ratio = analyzerFormat_->sampleRate() / buffer.format().sampleRate();
  const double capacity = std::ceil(ratio * double(buffer.frameLength())) + kOutputHeadroomFrames;
  if (!(capacity < double(UINT32_MAX))) return nullptr;
  auto output = platform::PcmBuffer::make(*analyzerFormat_, std::uint32_t(capacity));
  if (!output) return nullptr;

  bool handedOver = false;
  const auto status = converter_->convert(
      *output, [&](std::uint32_t, platform::Converter::InputStatus& inputStatus)
                   -> const platform::PcmBuffer* {
        if (handedOver) {
          inputStatus = platform::Converter::InputStatus::noDataNow;
          return nullptr;
        }
        handedOver = true;
        inputStatus = platform::Converter::InputStatus::haveData;
        return &buffer;
      });
  if (status == platform::Converter::OutputStatus::error) return nullptr;
  return output;
}

// The observer goes first, so stopping the engine does not trigger a reconnect. Each step checks
// its state, so repeated calls do no harm.
void LiveTranscriber::stopMicrophone() {
  if (configObserver_) {
    engine_->removeConfigurationChangeObserver(*configObserver_);
    configObserver_.reset();
  }
  if (tapInstalled_) {
    engine_->inputNode().removeTap(0);
    tapInstalled_ = false;
  }
  engine_->stop();
}

// Finishing the channel tells the analyzer the input ended; resetting it makes feed drop any later
// blocks.
void LiveTranscriber::endInputStream() {
  if (continuation_) {
    continuation_->finish();
    continuation_.reset();
  }
}

// Joins the results thread after finalizing, so all final results have been delivered before this
// returns.
void LiveTranscriber::finish() {
  setAccepting(false);
  stopMicrophone();
  endInputStream();
  if (analyzer_) {
    try {
      analyzer_->finalizeAndFinishThroughEndOfInput();
    } catch (...) {
      // Finishing never fails: what could not be finalized is simply not delivered.
    }
  }
  if (resultsTask_.joinable()) resultsTask_.join();
  analyzer_.reset();
  resultsTask_ = {};
  converter_.reset();
}

// Does not join: the thread moves to cancelledTasks_, so cancel never waits for a callback still
// running.
void LiveTranscriber::cancel() {
  // Stop delivering first: ending the input stream below may still settle a result.
  resultsTask_.request_stop();
  setAccepting(false);
  stopMicrophone();
  endInputStream();
  if (analyzer_) analyzer_->cancelAndFinishNow();
  if (resultsTask_.joinable()) cancelledTasks_.push_back(std::move(resultsTask_));
  analyzer_.reset();
  resultsTask_ = {};
  converter_.reset();
}

// Splits at each terminator grapheme. A sentence's times come from the timed runs met since the
// last split. A fragment of only punctuation or whitespace joins the previous sentence and extends
// its end: "はい。！" gives one sentence, "はい。！". Such a fragment with no sentence before it is
// dropped.
std::vector<LiveTranscriber::Sentence> LiveTranscriber::sentences(
    const platform::AttributedString& text) {
  std::vector<Sentence> result;
  std::string pending;
  std::optional<double> start;
  std::optional<double> end;

  auto flush = [&] {
    auto trimmed = platform::text::trimWhitespaceAndNewlines(pending);
    if (isSentence(trimmed)) {
      result.push_back({std::move(trimmed), start, end});
    } else if (!trimmed.empty() && !result.empty()) {
      result.back().text += trimmed;
      if (end) result.back().end = end;
    }
    pending.clear();
    start.reset();
    end.reset();
  };

  for (const auto& run : text.runs) {
    if (run.audioTimeRange) {
      if (!start) start = run.audioTimeRange->start;
      end = run.audioTimeRange->end();
    }
    for (const auto& character : platform::text::graphemes(run.text)) {
      pending += character;
      if (isTerminator(character)) flush();
    }
  }
  flush();
  return result;
}

// True when any scalar is neither punctuation nor whitespace. Text whose scalars cannot be decoded
// counts whenever it is non-empty.
bool LiveTranscriber::isSentence(std::string_view text) {
  const auto scalars = platform::text::unicodeScalars(text);
  if (!scalars) return !text.empty();
  return std::any_of(scalars->begin(), scalars->end(), [](char32_t c) {
    return !platform::text::isPunctuation(c) && !platform::text::isWhiteSpace(c);
  });
}

}  // namespace devadevev
