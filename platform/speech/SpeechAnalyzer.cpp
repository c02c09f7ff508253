/*
 * Drives one recognition run. prepareToAnalyze has the backend build a recognition. start runs it
 * on a jthread that reads the input channel and writes to the transcriber's result sender. Either
 * finishing call joins that thread and then ends the result stream. start throws unless
 * prepareToAnalyze ran first, and the destructor cancels a run that is still going.
 */
#include "platform/speech/SpeechAnalyzer.h"

#include <exception>

#include "platform/speech/SpeechBackend.h"
#include "platform/speech/SpeechError.h"
#include "platform/speech/SpeechRecognition.h"
#include "platform/speech/SpeechTranscriber.h"
#include "platform/sys/CancellationError.h"

namespace platform {

std::optional<AudioFormat> SpeechAnalyzer::bestAvailableAudioFormat(
    const SpeechTranscriber& transcriber) {
  if (!transcriber.backend()) return std::nullopt;
  return transcriber.backend()->bestAvailableAudioFormat(transcriber.locale(),
                                                         transcriber.options());
}

SpeechAnalyzer::SpeechAnalyzer(std::shared_ptr<SpeechTranscriber> transcriber)
    : transcriber_(std::move(transcriber)) {}

SpeechAnalyzer::~SpeechAnalyzer() { cancelAndFinishNow(); }

void SpeechAnalyzer::prepareToAnalyze(const AudioFormat& format, std::stop_token stop) {
  if (!transcriber_->backend()) throw SpeechError::missingBackend();
  recognition_ = transcriber_->backend()->prepare(transcriber_->locale(), transcriber_->options(),
                                                  format, std::move(stop));
}

void SpeechAnalyzer::start(Channel<AnalyzerInput>::Receiver inputs) {
  if (!recognition_) throw SpeechError::analyzerNotPrepared();
  // The thread borrows the recognition through a raw pointer while the analyzer keeps ownership.
  // Both finishing calls and the destructor join the thread.
  auto* recognition = recognition_.get();
  const auto results = transcriber_->resultSender();
  thread_ = std::jthread([recognition, results, inputs = std::move(inputs)](
                             std::stop_token stop) mutable {
    try {
      recognition->run(inputs, results, stop);
      results.finish();
    } catch (const CancellationError&) {
      results.finish();
    } catch (...) {
      results.fail(std::current_exception());
    }
  });
}

void SpeechAnalyzer::finalizeAndFinishThroughEndOfInput() {
  if (thread_.joinable()) thread_.join();
  // This also ends the result stream when start was never called.
  transcriber_->resultSender().finish();
}

void SpeechAnalyzer::cancelAndFinishNow() {
  if (thread_.joinable()) {
    // The stop request reaches the recognition through the token that run receives.
    thread_.request_stop();
    thread_.join();
  }
  transcriber_->resultSender().finish();
}

}  // namespace platform
