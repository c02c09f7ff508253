/*
 * Runs one of three command-line assistants as a child process, and keeps the user's choice of
 * assistant and a consent flag for each assistant in QSettings. ask() finds the executable in a
 * fixed list of folders and makes a private work folder that is deleted when the call returns. It
 * runs the program there with the prompt on standard input, a widened PATH and a deadline. A
 * non-zero exit becomes a Failure carrying a short excerpt of standard error. For codex the answer
 * is read from a file the program writes into the work folder, with standard output as the
 * fallback.
 */
#include "app/Processing/CLIAssistant.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>
#include <utility>

#include <QSettings>
#include <QUuid>
#include <unistd.h>

#include "app/Model/AppLog.h"
#include "platform/process/Process.h"
#include "platform/sys/Environment.h"
#include "platform/sys/FileError.h"
#include "platform/sys/FileIO.h"
#include "platform/sys/RawValue.h"
#include "platform/sys/StandardPaths.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Scalars.h"
#include "platform/text/Whitespace.h"

namespace veltovoice {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSelectedKey = "cleanupAssistant";
// Consent uses one key per assistant: this prefix followed by rawValue(), for example
// "cleanupConsent.claude".
constexpr const char* kConsentPrefix = "cleanupConsent.";
// When no error line is found, failureDetail() falls back to this many trailing grapheme clusters
// of standard error.
constexpr std::size_t kDetailCharacters = 300;
// Longer waits than this are as good as none, and keep the deadline arithmetic finite.
constexpr double kLongestTimeoutSeconds = 1e9;

// Every reader and writer opens the same organization and application scope, so values written
// here are the ones consented() and selected() read.
QSettings preferences() { return QSettings("VeltoVoice", "VeltoVoice"); }

// An unset HOME gives "", so the home-relative folders become absolute paths such as
// "/.local/bin".
std::string home() { return platform::Environment::value("HOME").value_or(""); }

// executable() searches these in order and returns the first folder holding an executable named by
// rawValue(), so ~/.local/bin wins over /usr/local/bin.
std::vector<fs::path> searchFolders() {
  const std::string h = home();
  return {h + "/.local/bin",      "/opt/homebrew/bin",   "/usr/local/bin",
          h + "/.claude/local",  h + "/.npm-global/bin", h + "/.bun/bin"};
}

// Both must hold: a regular file (symlinks are followed) and execute permission for this process.
// An error from the status query counts as not executable.
bool isExecutableFile(const fs::path& path) {
  std::error_code ignored;
  return fs::is_regular_file(path, ignored) && ::access(path.c_str(), X_OK) == 0;
}

// The application's environment with PATH led by the usual install folders; without a PATH of
// its own the list ends in ":".
std::vector<std::string> childEnvironment() {
  // Every inherited PATH entry is dropped, so the child sees only the one built below.
  std::vector<std::string> environment;
  for (std::string& entry : platform::Process::currentEnvironment()) {
    if (entry.rfind("PATH=", 0) != 0) environment.push_back(std::move(entry));
  }
  // The fixed folders come first, so they shadow programs of the same name in the inherited PATH.
  environment.push_back("PATH=" + home() + "/.local/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:" +
                        platform::Environment::value("PATH").value_or(""));
  return environment;
}

// A request's folder, removed with everything in it when the request ends.
class WorkFolder {
 public:
  // Each request gets a fresh folder named by a new upper-case UUID, so concurrent requests do not
  // share an answer file. A failure to create it throws FileError before any process starts.
  WorkFolder()
      : path_(platform::StandardPaths::applicationSupportDirectory() / "VeltoVoice" / "Work" /
              QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString()) {
    std::error_code error;
    fs::create_directories(path_, error);
    if (error) throw platform::FileError::fromErrno("create", path_, error.value());
  }
  // Removal errors are ignored because a destructor must not throw; the next request uses another
  // name.
  ~WorkFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // Not copyable, so only one owner removes the folder.
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Zero, negative or NaN timeouts give a deadline of now, and larger values are capped. For
// example, 30 gives now plus 30 s, and 1e12 gives now plus 1e9 s.
std::chrono::system_clock::time_point deadlineAfter(double seconds) {
  const double bounded = seconds > 0 ? std::min(seconds, kLongestTimeoutSeconds) : 0;
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             std::chrono::duration<double>(bounded));
}

// A read failure (FileError) or text that is not valid UTF-8 gives nothing, which makes ask() fall
// back to standard output.
std::optional<std::string> readAnswerFile(const fs::path& path) {
  try {
    std::string text = platform::readFile(path);
    if (!platform::text::isValidUtf8(text)) return std::nullopt;
    return text;
  } catch (const platform::FileError&) {
    return std::nullopt;
  }
}

}  // namespace

CLIAssistant::Failure::Failure(std::string errorDescription)
    : Error("CLIAssistant.Failure", "VeltoVoice.CLIAssistant.Failure", 1, std::move(errorDescription)) {}

const std::array<CLIAssistant, 3>& CLIAssistant::allCases() {
  static const std::array<CLIAssistant, 3> cases = {claude, codex, gemini};
  return cases;
}

// An unknown raw value gives nothing, so selected() treats a stale stored value as no selection.
std::optional<CLIAssistant> CLIAssistant::fromRawValue(std::string_view rawValue) {
  return platform::caseWithRawValue(allCases(), rawValue);
}

std::string CLIAssistant::rawValue() const {
  switch (value_) {
    case claude: return "claude";
    case codex: return "codex";
    case gemini: return "gemini";
  }
  return {};
}

std::string CLIAssistant::displayName() const {
  switch (value_) {
    case claude: return "Claude Code";
    case codex: return "ChatGPT（Codex）";
    case gemini: return "Gemini CLI";
  }
  return {};
}

// Only the codex arguments carry answerFile; ask() reads the answer back from it.
std::vector<std::string> CLIAssistant::arguments(const fs::path& answerFile) const {
  switch (value_) {
    case claude: return {"-p", "--output-format", "text"};
    case codex:
      return {"exec", "-m", "gpt-6-sol", "--skip-git-repo-check", "--sandbox", "read-only",
              "--output-last-message", answerFile.string(), "-"};
    case gemini: return {"-p", "標準入力の依頼に従って答えてください。"};
  }
  return {};
}

// Defaults to false when nothing has been stored for this assistant.
bool CLIAssistant::consented() const {
  return preferences().value(QString::fromStdString(kConsentPrefix + rawValue()), false).toBool();
}

// sync() writes the change out at once rather than when the QSettings object goes away.
void CLIAssistant::setConsented(bool consented) const {
  QSettings settings = preferences();
  settings.setValue(QString::fromStdString(kConsentPrefix + rawValue()), consented);
  settings.sync();
}

std::optional<fs::path> CLIAssistant::executable() const {
  for (const fs::path& folder : searchFolders()) {
    const fs::path candidate = folder / rawValue();
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

// A missing key gives nothing, and so does a stored value that matches no raw value.
std::optional<CLIAssistant> CLIAssistant::selected() {
  const QVariant stored = preferences().value(kSelectedKey);
  if (!stored.isValid()) return std::nullopt;
  return fromRawValue(stored.toString().toStdString());
}

// Passing nothing removes the key, so selected() afterwards returns nothing.
void CLIAssistant::setSelected(std::optional<CLIAssistant> assistant) {
  QSettings settings = preferences();
  if (assistant) {
    settings.setValue(kSelectedKey, QString::fromStdString(assistant->rawValue()));
  } else {
    settings.remove(kSelectedKey);
  }
  settings.sync();
}

// Walks the text from its last line backwards and returns the last line containing "ERROR" or
// "rror", so "Error" and "error" match too. Without such a line it returns the last
// kDetailCharacters grapheme clusters. Example: for "a\nb error\nc" it first checks "c", then
// returns "b error". Empty input yields "".
std::string CLIAssistant::failureDetail(std::string_view error) {
  std::size_t end = error.size();
  while (end > 0) {
    const std::size_t newline = error.rfind('\n', end - 1);
    const std::size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
    const std::string_view line = error.substr(begin, end - begin);
    if (line.find("ERROR") != std::string_view::npos || line.find("rror") != std::string_view::npos) {
      return std::string(line);
    }
    if (begin == 0) break;
    // Stepping to begin - 1 skips the newline itself; the break at begin 0 keeps end from wrapping
    // around.
    end = begin - 1;
  }
  const std::vector<std::string> characters = platform::text::graphemes(error);
  std::string tail;
  for (std::size_t i = characters.size() > kDetailCharacters ? characters.size() - kDetailCharacters : 0;
       i < characters.size(); ++i) {
    tail += characters[i];
  }
  return tail;
}

// The executable is looked up before the work folder is made, so a missing program throws Failure
// without touching the disk.
std::string CLIAssistant::ask(const std::string& prompt, double timeoutSeconds,
                              std::stop_token stop) const {
  const std::optional<fs::path> found = executable();
  if (!found) throw Failure(displayName() + " が見つかりません。");
  const WorkFolder work;
  const fs::path answerFile = work.path() / "answer.txt";

  platform::Process::Configuration configuration;
  configuration.executable = *found;
  configuration.arguments = arguments(answerFile);
  configuration.workingDirectory = work.path();
  configuration.environment = childEnvironment();
  configuration.input = prompt;
  const platform::Process::Outcome outcome =
      platform::Process::run(configuration, deadlineAfter(timeoutSeconds), std::move(stop));

  std::string output = platform::text::repairedUtf8(outcome.output);
  // On a non-zero status the detail is logged in full and thrown trimmed of blanks; the answer
  // file is not read then.
  if (outcome.status != 0) {
    const std::string detail = failureDetail(platform::text::repairedUtf8(outcome.error));
    AppLog::error(displayName() + " の呼び出しに失敗: 終了コード " + std::to_string(outcome.status) + " " +
                  detail);
    throw Failure(displayName() + " が答えを返しませんでした：" + platform::text::trimBlanks(detail));
  }
  // For codex the answer file wins when it can be read and is valid UTF-8; otherwise the repaired
  // standard output is returned.
  if (value_ == codex) {
    if (std::optional<std::string> answer = readAnswerFile(answerFile)) return std::move(*answer);
  }
  return output;
}

}  // namespace veltovoice
