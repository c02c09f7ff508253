/*
 * Appends timestamped log lines to a file under the user's data folder and, when enabled, writes
 * the bare message to the system log. info and error format a line on the calling thread and push
 * it onto a hand-off queue whose handler, writeLine, creates the folder, rotates the file and
 * appends to it. The folder path is computed once and is made before the queue so that it outlives
 * it at exit. describe turns exceptions into one line for these messages, and reveal shows the log
 * file, or its folder, in the desktop's file manager.
 */
#include "app/Model/AppLog.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <system_error>
#include <typeinfo>

#include <fmt/format.h>

#include "DevadEvev/LiveTranscriber.h"
#include "app/Model/DesktopServices.h"
#include "platform/sys/Environment.h"
#include "platform/sys/Error.h"
#include "platform/sys/HandOffQueue.h"
#include "platform/sys/LogDetail.h"
#include "platform/sys/SystemLog.h"

namespace veltovoice::AppLog {
namespace {

constexpr std::string_view kSubsystem = "velto-voice-app";
constexpr std::string_view kCategory = "app";
// Once the file grows past this size it is moved to veltovoice.1.log before the next append, so
// only one older file is kept and the current one passes the limit by at most one line.
constexpr std::uintmax_t kRotationBytes = 2'000'000;

std::filesystem::path dataHome() {
  // Only an absolute XDG_DATA_HOME counts; a relative one is to be ignored.
  const auto xdg = platform::Environment::value("XDG_DATA_HOME");
  // A relative or empty value is skipped; without HOME the result is the relative path
  // .local/share.
  if (xdg && !xdg->empty() && (*xdg)[0] == '/') return *xdg;
  return std::filesystem::path(platform::Environment::value("HOME").value_or("")) / ".local" / "share";
}

const std::filesystem::path& logDirectory() {
  // Computed on first use only; later changes to the environment do not move the log.
  static const std::filesystem::path directory = dataHome() / "VeltoVoice" / "Logs";
  return directory;
}

std::string demangled(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

void rotateIfLarge(const std::filesystem::path& current, const std::filesystem::path& previous) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(current, error);
  // A size error, as when there is no file yet, or a size at or under the limit skips rotation.
  // Errors from remove and rename are ignored; if rename fails, appending continues onto the large
  // file.
  if (error || size <= kRotationBytes) return;
  std::filesystem::remove(previous, error);
  std::filesystem::rename(current, previous, error);
}

void appendBytes(const std::filesystem::path& file, std::string_view bytes) {
  // O_APPEND puts each write at the end of the file; the 0644 mode applies only when the file is
  // created. If opening fails, the line is dropped.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    // A write interrupted by a signal is retried, and a short write continues from where it
    // stopped; any other failure or a zero-byte write drops the rest of the line.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  ::close(fd);
}

// Runs on the log's queue. Every failure costs at most this line; the next one starts afresh.
void writeLine(std::string& line) {
  const std::filesystem::path& folder = logDirectory();
  std::error_code ignored;
  // Created again for every line, so a log folder deleted while the app runs comes back.
  std::filesystem::create_directories(folder, ignored);
  const std::filesystem::path current = folder / "veltovoice.log";
  rotateIfLarge(current, folder / "veltovoice.1.log");
  appendBytes(current, line);
}

platform::HandOffQueue<std::string>& queue() {
  // Made first, the folder outlives the queue, whose last lines are written at process exit.
  logDirectory();
  static platform::HandOffQueue<std::string> queue("velto-voice-app.log", writeLine);
  return queue;
}

void log(std::string_view level, platform::SystemLog::Level type, std::string_view message) {
  // Formatted at call time, so the timestamp is when the message was logged, not when the queue
  // writes it.
  std::string line = formatLine(level, version(), std::chrono::system_clock::now(), message);
  queue().push(std::move(line));
  // The system log gets only the message; the level, version and time go to the file alone.
  if (platform::SystemLog::isEnabled(type)) {
    platform::SystemLog::write(type, kSubsystem, kCategory, message);
  }
}

}  // namespace

void info(std::string_view message) { log("INFO", platform::SystemLog::Level::info, message); }

void error(std::string_view message) { log("ERROR", platform::SystemLog::Level::error, message); }

std::string describe(const std::exception& error) {
  // Transcriber failures with a detail show domain, code, description and detail; without a detail
  // they fall through to the later cases.
  if (const auto* refusal = dynamic_cast<const devadevev::LiveTranscriber::Failure*>(&error);
      refusal && !refusal->detail().empty()) {
    return fmt::format("{} {}#{}: {}（{}）", refusal->typeName(), refusal->domain(), refusal->code(),
                       refusal->description(), refusal->detail());
  }
  if (dynamic_cast<const platform::Error*>(&error)) return platform::logDescription(error);
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    return fmt::format("{} {}#{}: {}", demangled(typeid(error)), system->code().category().name(),
                       system->code().value(), system->what());
  }
  // Example: std::runtime_error("x") gives "std::runtime_error std#0: x".
  return fmt::format("{} std#0: {}", demangled(typeid(error)), error.what());
}

bool reveal(DesktopServices& desktop) {
  const std::filesystem::path& folder = logDirectory();
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  const std::filesystem::path current = file();
  // Selects the file when it exists; otherwise opens the folder, which was created above if
  // possible.
  if (std::filesystem::exists(current, error)) return desktop.showFileSelected(current);
  return desktop.openFolder(folder);
}

std::filesystem::path file() { return logDirectory() / "veltovoice.log"; }

std::filesystem::path directory() { return logDirectory(); }

void flush() {
  queue().sync([] {});
}

std::string formatLine(std::string_view level, std::string_view version,
                       std::chrono::system_clock::time_point time, std::string_view message) {
  using namespace std::chrono;
  const auto sinceEpoch = time.time_since_epoch();
  // Floor rather than truncation, so for times before the epoch the milliseconds still lie in
  // 0–999.
  const auto secs = floor<seconds>(sinceEpoch);
  const auto millis = duration_cast<milliseconds>(sinceEpoch - secs).count();
  const std::time_t whole = secs.count();
  std::tm local{};
  localtime_r(&whole, &local);

  std::string offset = "Z";
  // Example: a tm_gmtoff of 32400 gives 540 minutes and "+09:00", −12600 gives "-03:30", and zero
  // gives "Z".
  if (local.tm_gmtoff != 0) {
    const long minutes = std::labs(local.tm_gmtoff) / 60;
    offset = fmt::format("{}{:02}:{:02}", local.tm_gmtoff < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  // A line is the local time with milliseconds and offset, the level in brackets, "v" followed by
  // the version or "-", then the message and a newline.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{} [{}] v{} {}\n",
                     local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min, local.tm_sec, millis, offset, level,
                     version.empty() ? std::string_view("-") : version, message);
}

// Without VELTO_VERSION the version is empty, which formatLine writes as "v-".
std::string_view version() {
#ifdef VELTO_VERSION
  return VELTO_VERSION;
#else
  return {};
#endif
}

}  // namespace veltovoice::AppLog
