#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>

namespace veltovoice {

// A recording copied into the Audio folder, or why it was not.
struct CopiedRecording {
  enum class Outcome {
    copied,        // the copy is at the target
    failed,        // the folder or the copy failed (`failure`)
    stillWritten,  // the source's size changed during the copy
    notPlayable,   // the copy does not open as audio (`failure`)
  };
  Outcome outcome = Outcome::copied;
  std::optional<double> duration;  // read from the copy; none when the file cannot say
  std::exception_ptr failure;
  std::uintmax_t copiedBytes = 0;  // the copy's size, and the source's once it was copied
  std::uintmax_t sourceBytes = 0;
};

// Copies `source` over `target` through a temporary file beside it, so that a failed copy leaves
// whatever `target` held in place, then reads the copy's duration. Makes the target's folder when
// missing. The outcome is copied or failed. Blocking; any thread; never throws.
CopiedRecording copyRecording(const std::filesystem::path& source, const std::filesystem::path& target);

// The same copy, put in place only when the source's size after the copy is the copy's
// (stillWritten) and the copy opens as audio the way playback opens it (notPlayable): a refused
// copy leaves whatever `target` held in place too. For a recording another program may still be
// writing.
CopiedRecording copyCheckedRecording(const std::filesystem::path& source, const std::filesystem::path& target);

// Whether `copy` is a copy of `recording` cut short, that playback cannot open: its bytes are
// where the recording's begin, and it does not open as audio. Blocking; any thread; never throws.
bool isUnplayableCopy(const std::filesystem::path& copy, const std::filesystem::path& recording);

}  // namespace veltovoice
