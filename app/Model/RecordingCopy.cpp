#include "app/Model/RecordingCopy.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/audio/AudioFile.h"
#include "platform/sys/Error.h"
#include "platform/sys/FileError.h"
#include "platform/sys/FileIO.h"

namespace veltovoice {
namespace {

namespace fs = std::filesystem;

// How much of the beginnings of two files tells whether one was copied from the other.
constexpr std::size_t kComparedBytes = 64 * 1024;

// The file's size; 0 when it cannot be read.
std::uintmax_t sizeOf(const fs::path& file) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(file, error);
  return error ? 0 : size;
}

// Opens `file` as playback does; its duration when it opens, or nothing when it opens without a
// finite one. Throws the open's error.
std::optional<double> openAsAudio(const fs::path& file) {
  const std::optional<double> duration = platform::AudioFile::duration(file);
  if (!duration) platform::AudioFile opening(file);  // names why it does not open, if it does not
  return duration;
}

// Ends a copy whose source grew (or shrank) while it was read.
class SourceChangedError : public platform::Error {
 public:
  SourceChangedError()
      : Error("SourceChangedError", "VeltoVoice.RecordingCopy", 1, "the recording changed during the copy") {}
};

// Up to `count` bytes from the start of `file`; empty when it cannot be read.
std::string firstBytes(const fs::path& file, std::size_t count) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes(count, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(count));
  bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return bytes;
}

// The copy of copyRecording(), checked as copyCheckedRecording() does when `checked`.
CopiedRecording makeCopy(const fs::path& source, const fs::path& target, bool checked) {
  CopiedRecording copied;
  try {
    std::error_code error;
    fs::create_directories(target.parent_path(), error);
    if (error) {
      throw platform::FileError::fromErrno("create folder", target.parent_path(), error.value());
    }
    if (!checked) {
      platform::copyFileAtomically(source, target);
      copied.duration = platform::AudioFile::duration(target);
      return copied;
    }
    // Checked while it is still the temporary file: a copy that is refused never replaces the target.
    platform::copyFileAtomically(source, target, [&](const fs::path& temporary) {
      copied.copiedBytes = sizeOf(temporary);
      copied.sourceBytes = sizeOf(source);
      if (copied.sourceBytes != copied.copiedBytes) {
        copied.outcome = CopiedRecording::Outcome::stillWritten;
        throw SourceChangedError();
      }
      try {
        copied.duration = openAsAudio(temporary);
      } catch (const platform::Error&) {
        copied.outcome = CopiedRecording::Outcome::notPlayable;
        throw;
      }
    });
  } catch (...) {
    if (copied.outcome == CopiedRecording::Outcome::copied) copied.outcome = CopiedRecording::Outcome::failed;
    copied.failure = std::current_exception();
    copied.duration.reset();
  }
  return copied;
}

}  // namespace

CopiedRecording copyRecording(const fs::path& source, const fs::path& target) {
  return makeCopy(source, target, false);
}

CopiedRecording copyCheckedRecording(const fs::path& source, const fs::path& target) {
  return makeCopy(source, target, true);
}

bool isUnplayableCopy(const fs::path& copy, const fs::path& recording) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(copy, error);
  if (error || size > sizeOf(recording)) return false;
  const std::size_t compared = static_cast<std::size_t>(std::min<std::uintmax_t>(size, kComparedBytes));
  const std::string copyStart = firstBytes(copy, compared);
  if (copyStart.size() != compared || firstBytes(recording, compared) != copyStart) return false;
  try {
    openAsAudio(copy);
    return false;
  } catch (const platform::Error&) {
    return true;
  }
}

}  // namespace veltovoice
