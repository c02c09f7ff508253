/*
 * Builds the audio layer's errors. Each factory pairs one code with a description for the log,
 * naming the path (where there is one) and the caller's detail. The constructor also sets a fixed
 * Japanese text chosen by that code as the localized description. ffmpegMessage turns an FFmpeg
 * error number into text that callers put into those details.
 */
#include "platform/audio/AudioError.h"

#include <utility>

#include <fmt/format.h>

extern "C" {
#include <libavutil/error.h>
}

namespace platform {

namespace {

// The switch has no default, so a value outside the enum reaches the general text after it.
const char* userText(AudioError::Code code) {
  switch (code) {
    case AudioError::cannotOpen: return "音声ファイルを開けませんでした。";
    case AudioError::cannotCreate: return "音声ファイルを作成できませんでした。";
    case AudioError::readFailed: return "音声ファイルを読み込めませんでした。";
    case AudioError::writeFailed: return "音声ファイルに書き込めませんでした。";
    case AudioError::formatMismatch: return "音声の形式が合いません。";
    case AudioError::unusableFormat: return "この音声ファイルの形式は使えません。";
  }
  return "音声を扱えませんでした。";
}

}  // namespace

AudioError::AudioError(Code code, std::string description)
    : Error("platform::AudioError", "platform.audio", code, std::move(description)) {
  // The user sees only this per-code text; the formatted description with path and detail stays
  // for the log.
  setLocalizedDescription(userText(code));
}

AudioError AudioError::openFailed(const std::string& path, const std::string& detail) {
  return AudioError(cannotOpen, fmt::format("cannot open audio file '{}': {}", path, detail));
}

AudioError AudioError::createFailed(const std::string& path, const std::string& detail) {
  return AudioError(cannotCreate, fmt::format("cannot create audio file '{}': {}", path, detail));
}

AudioError AudioError::readError(const std::string& path, const std::string& detail) {
  return AudioError(readFailed, fmt::format("cannot read audio file '{}': {}", path, detail));
}

AudioError AudioError::writeError(const std::string& path, const std::string& detail) {
  return AudioError(writeFailed, fmt::format("cannot write audio file '{}': {}", path, detail));
}

AudioError AudioError::mismatchedFormat(const std::string& detail) {
  return AudioError(formatMismatch, fmt::format("audio format mismatch: {}", detail));
}

AudioError AudioError::formatUnusable(const std::string& path, const std::string& detail) {
  return AudioError(unusableFormat, fmt::format("cannot use audio file '{}': {}", path, detail));
}

std::string AudioError::ffmpegMessage(int errnum) {
  // Zeroed and sized by FFmpeg's own maximum, so the text stays terminated. When av_strerror
  // fails, the number itself is returned instead.
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(errnum, text, sizeof text) < 0) return fmt::format("FFmpeg error {}", errnum);
  return text;
}

}  // namespace platform
