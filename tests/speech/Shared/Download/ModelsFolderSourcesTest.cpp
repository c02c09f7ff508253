// The model cache is the only code that writes, removes, renames or links files in the models
// folder: any other call in the library or the Japanese speech back end stands on the list below
// with its reason, and the list names no file that no longer needs it.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/TemporaryFolder.h"

namespace {

namespace fs = std::filesystem;

// The owner itself: its rules, its record, its staging and its swap.
const std::set<std::string> kOwner = {
    "speech/Shared/Download/ModelCache.cpp", "speech/Shared/Download/ModelCacheRecord.cpp",
    "speech/Shared/Download/ModelCacheStaging.cpp", "speech/Shared/Download/ModelCacheSwap.cpp"};

// Files that may call them, each with its reason.
const std::map<std::string, std::string>& allowList() {
  // Keys are paths relative to the source root with forward slashes, the same form the scan below
  // builds, and the test checks both ways: each listed file must still make a call, so a file that
  // stops needing its place fails until its entry is removed.
  static const std::map<std::string, std::string> list = {
      {"speech/Shared/Download/ModelHub.cpp",
       "moves a finished file into place, only ever inside a staging folder the owner hands out"},
      {"speech/Shared/Download/FileDownloader.cpp", "removes its own partial file and its validator, in staging"},
      {"speech/Shared/Download/ModelHubServices.cpp",
       "clearAllCaches removes the models roots on an explicit request; nothing in the program calls it"},
      {"speech/Shared/AssetDownloader.cpp",
       "puts an asset where its caller says; no road of the library points it into the models folder"},
      {"speech/Shared/AudioSourceFactory.cpp", "a temporary audio file of its own"},
      {"speech/Shared/DiskBackedAudioSampleSource.cpp", "a temporary sample file of its own"},
      {"speech/Decision/CuaS1Forms/CuaS1FormsPackage.cpp", "a temporary folder of its own"},
      {"speech/Decision/CuaS1Forms/CuaS1FormsManager.cpp", "a temporary folder of its own"},
      {"DevadEvev/JapaneseSpeechBackend.cpp", "a temporary recording of its own"},
      {"speech/Diarizer/Offline/Core/OfflineClustering.cpp",
       "exports embeddings to the file its caller names, a debugging aid no road points into the models folder"},
      {"speech/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.cpp",
       "saves debug features to the file its caller names, a debugging aid no road points into the models folder"},
  };
  return list;
}

// A name here counts whenever it is called, whatever its arguments; fopen counts even when it only
// reads, since its mode is not examined.
const std::vector<std::string>& calls() {
  static const std::vector<std::string> names = {
      "remove_all", "remove", "removeItem", "rename", "renameat", "renameat2", "create_hard_link", "create_symlink",
      "copy_symlink", "copy_file", "resize_file", "unlink", "unlinkat", "rmdir", "link", "linkat", "symlink",
      "symlinkat", "truncate", "creat", "fopen", "writeFileAtomically", "copyFileAtomically", "replaceFileAtomically",
      "renameWithoutReplacing", "createEmptyFile", "removeStaleTemporaryFiles"};
  return names;
}

// Calls that write only with some arguments: open(2) for writing, fs::copy (std::copy is no file call).
const std::vector<std::string>& openCalls() {
  // These count only when opensForWriting finds a writing flag among the call's arguments, so
  // ::open(path, O_RDONLY | O_CLOEXEC) is not reported.
  static const std::vector<std::string> names = {"open", "openat"};
  return names;
}

// Types whose objects write a file.
const std::vector<std::string>& writingTypes() {
  // Every standalone mention of these names counts, with or without a following "(", so both
  // "std::ofstream out(path)" and "std::ofstream{destination}" are reported, while ifstream never
  // matches because findWord needs the whole identifier.
  static const std::vector<std::string> names = {"ofstream", "fstream", "basic_ofstream", "basic_fstream"};
  return names;
}

// The cast to unsigned char keeps std::isalnum defined for bytes above 127.
bool isIdentifierCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The text with comments and string literals blanked out, so that only code is searched.
std::string codeOf(const std::string& text) {
  // The copy has the same length as the text and keeps every newline, so offsets and the line
  // numbers that lineOf counts still match the source file.
  std::string code = text;
  enum class State { code, line, block, string, character } state = State::code;
  for (std::size_t i = 0; i < code.size(); ++i) {
    // Characters are read from the untouched text, because the blanking of code[i + 1] below would
    // otherwise hide the next character from later checks.
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    switch (state) {
      case State::code:
        if (c == '/' && next == '/') state = State::line;
        else if (c == '/' && next == '*') state = State::block;
        else if (c == '"') state = State::string;
        else if (c == '\'') state = State::character;
        // In code, characters are kept, including the "/" that opens a comment and the quote that
        // opens a literal; only what follows them is blanked.
        continue;
      case State::line:
        // The newline itself is not blanked (see the end of the loop), so line counting is
        // unaffected.
        if (c == '\n') state = State::code;
        break;
      case State::block:
        if (c == '*' && next == '/') {
          code[i] = ' ';
          code[++i] = ' ';
          state = State::code;
          continue;
        }
        break;
      case State::string:
      case State::character:
        // An escape blanks the backslash and the character after it, so in "a\"b" the escaped
        // quote does not end the string.
        if (c == '\\') {
          code[i] = ' ';
          if (i + 1 < code.size()) code[++i] = ' ';
          continue;
        }
        // The closing quote is kept, as the opening one was, and scanning returns to code.
        if (c == (state == State::string ? '"' : '\'')) {
          state = State::code;
          continue;
        }
        break;
    }
    // Inside comments and literals everything except newlines becomes a space, so
    // "log(\"remove_all(x) failed\")" leaves only log("...") with blanks inside.
    if (c != '\n') code[i] = ' ';
  }
  return code;
}

// Where the identifier `name` stands alone in `code`, from `from` on, or npos.
std::size_t findWord(const std::string& code, const std::string& name, std::size_t from) {
  // A match is skipped when it is part of a longer identifier on either side: "remove" inside
  // "removeQuietly" or inside "remove_all" is not reported.
  for (std::size_t at = code.find(name, from); at != std::string::npos; at = code.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    if (at > 0 && isIdentifierCharacter(code[at - 1])) continue;
    if (end < code.size() && isIdentifierCharacter(code[end])) continue;
    return at;
  }
  return std::string::npos;
}

// The scope written before `at` ("std" of "std::rename"), empty for none; `before` is where the
// text before the name ends, blanks left out.
std::string scopeBefore(const std::string& code, std::size_t before) {
  // For "std::filesystem::remove(", `before` sits just after the last "::"; the walk back over
  // "filesystem" returns "filesystem", the innermost qualifier only.
  if (before < 2 || code.compare(before - 2, 2, "::") != 0) return {};
  std::size_t qualifier = before - 2;
  while (qualifier > 0 && isIdentifierCharacter(code[qualifier - 1])) --qualifier;
  return code.substr(qualifier, before - 2 - qualifier);
}

// The arguments of the call whose "(" is at `open`, up to its matching ")".
std::string argumentsAt(const std::string& code, std::size_t open) {
  // Depth counts nested parentheses, so "open(p.c_str(), O_CREAT)" ends at the outer ")".
  // Parentheses inside literals were already blanked by codeOf. Without a match, the rest of the
  // code is returned.
  int depth = 0;
  for (std::size_t i = open; i < code.size(); ++i) {
    if (code[i] == '(') ++depth;
    if (code[i] == ')' && --depth == 0) return code.substr(open + 1, i - open - 1);
  }
  return code.substr(open + 1);
}

// Flags are matched as whole words, so only a real writing flag makes the call count.
bool opensForWriting(const std::string& arguments) {
  for (const char* flag : {"O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC", "O_APPEND"}) {
    if (findWord(arguments, flag, 0) != std::string::npos) return true;
  }
  return false;
}

std::string lineOf(const std::string& code, std::size_t at, const std::string& name) {
  // Lines are numbered from 1; for example, a name on the first line has no newline before it and
  // is reported as "1: name".
  const auto line = std::count(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1;
  return std::to_string(line) + ": " + name;
}

// The file system's writes, removals, renames and links in `text`, as "line: name": "name(" calls,
// open(2) with a flag that writes, fs::copy, and file streams that write. Member calls
// (".remove(", "->rename("), other classes' functions ("Speaker::rename(") and declarations
// ("void remove(") are not calls of the file system.
std::vector<std::string> fileSystemCalls(const std::string& text) {
  std::string code = codeOf(text);
  // Preprocessor lines name headers (<fstream>), not calls.
  for (std::size_t line = 0; line < code.size(); line = code.find('\n', line) + 1) {
    const std::size_t first = code.find_first_not_of(' ', line);
    const std::size_t end = std::min(code.find('\n', line), code.size());
    // The whole directive is blanked, so "#include <fstream>" does not match the writing type
    // "fstream".
    if (first < end && code[first] == '#') std::fill(code.begin() + static_cast<std::ptrdiff_t>(line), code.begin() + static_cast<std::ptrdiff_t>(end), ' ');
    if (end == code.size()) break;
  }
  std::vector<std::string> found;
  std::vector<std::string> names = calls();
  names.insert(names.end(), openCalls().begin(), openCalls().end());
  // "copy" is searched as well, but it is reported only under the fs or filesystem scope (see
  // below), which keeps std::copy out.
  names.push_back("copy");
  for (const std::string& name : names) {
    for (std::size_t at = findWord(code, name, 0); at != std::string::npos; at = findWord(code, name, at + 1)) {
      std::size_t open = at + name.size();
      while (open < code.size() && code[open] == ' ') ++open;
      // Blanks may stand between the name and "(", as in "create_hard_link (a, b, e)". A name with
      // no "(" after it is not a call.
      if (open >= code.size() || code[open] != '(') continue;
      std::size_t before = at;
      while (before > 0 && code[before - 1] == ' ') --before;
      // Member calls such as ".remove(" and "->remove(" belong to objects, not to the file system.
      if (before > 0 && (code[before - 1] == '.' || (before > 1 && code.compare(before - 2, 2, "->") == 0))) continue;
      const std::string scope = scopeBefore(code, before);
      if (!scope.empty()) {
        // Only these scopes count, so "DiarizerSpeaker::rename(" is skipped while
        // "platform::writeFileAtomically(" is reported.
        if (scope != "std" && scope != "fs" && scope != "filesystem" && scope != "platform") continue;
      } else if (before > 1 && code.compare(before - 2, 2, "::") == 0) {
        // The global scope: "::unlink(".
      } else if (before > 0 && isIdentifierCharacter(code[before - 1])) {
        std::size_t word = before;
        while (word > 0 && isIdentifierCharacter(code[word - 1])) --word;
        const std::string previous = code.substr(word, before - word);
        // An identifier right before the name is taken as a type, as in "void remove(Node)",
        // unless it is a keyword that can precede a call, as in "return removeItem(path)".
        if (previous != "return" && previous != "else" && previous != "do") continue;  // a declaration
      }
      if (name == "copy" && scope != "fs" && scope != "filesystem") continue;
      const bool isOpen = std::find(openCalls().begin(), openCalls().end(), name) != openCalls().end();
      if (isOpen && !opensForWriting(argumentsAt(code, open))) continue;
      // One line can yield several entries, one for each name found on it.
      found.push_back(lineOf(code, at, name));
    }
  }
  for (const std::string& type : writingTypes()) {
    for (std::size_t at = findWord(code, type, 0); at != std::string::npos; at = findWord(code, type, at + 1)) {
      found.push_back(lineOf(code, at, type));
    }
  }
  return found;
}

// Each snippet states how many calls fileSystemCalls must report, covering both what must be found
// and what must be ignored.
TEST(ModelsFolderSourcesTest, FinderSeesCallsAndNothingElse) {
  struct Case {
    const char* code;
    std::size_t calls;
  };
  const Case cases[] = {
      {"fs::remove_all(folder);", 1},
      {"std::filesystem::remove(path, ignored);", 1},
      {"if (std::rename(a, b) != 0) {}", 1},
      {"::rename(a.c_str(), b.c_str());", 1},
      {"return removeItem(path);", 1},
      {"fs::create_hard_link (a, b, e);", 1},
      {"::renameat2(AT_FDCWD, a, AT_FDCWD, b, 0);", 1},
      {"headers.remove(\"Authorization\");", 0},
      {"waiters_->remove(&w);", 0},
      {"void DiarizerSpeaker::rename(std::optional<std::string> to) {}", 0},
      {"void remove(Node node);", 0},
      {"// fs::remove_all(folder);", 0},
      {"/* std::rename(a, b) */", 0},
      {"log(\"remove_all(x) failed\");", 0},
      {"removeQuietly(folder);", 0},
      {"platform::writeFileAtomically(path, bytes);", 1},
      {"platform::renameWithoutReplacing(staged, folder);", 1},
      {"std::ofstream out(path, std::ios::binary);", 1},
      {"std::ofstream{destination};", 1},
      {"::unlinkat(dirfd, name, 0);", 1},
      {"::renameat(AT_FDCWD, a, AT_FDCWD, b);", 1},
      {"fs::copy_file(a, b, fs::copy_options::overwrite_existing);", 1},
      {"std::filesystem::resize_file(model, 0);", 1},
      {"fs::copy(from, to, fs::copy_options::recursive);", 1},
      {"const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);", 1},
      {"const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);", 0},
      {"std::copy(a.begin(), a.end(), out);", 0},
      {"std::ifstream in(path);", 0},
      {"file.open(path, std::ios::in);", 0},
      {"#include <fstream>", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fileSystemCalls(c.code).size(), c.calls) << c.code;
  }
}

TEST(ModelsFolderSourcesTest, OnlyTheOwnerRemovesRenamesOrLinks) {
  // The source root is fixed when the test is built, and the relative paths used as keys are
  // computed against it.
  const fs::path source = VELTO_SOURCE_DIR;
  std::map<std::string, std::vector<std::string>> found;
  // Only these two trees are scanned; calls in other folders are not checked.
  for (const char* folder : {"speech", "DevadEvev"}) {
    for (const auto& entry : fs::recursive_directory_iterator(source / folder)) {
      const std::string extension = entry.path().extension().string();
      if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
      // generic_string uses forward slashes, so the key matches kOwner and allowList on every
      // platform.
      const std::string relative = entry.path().lexically_relative(source).generic_string();
      // The owner's own files are skipped entirely, so they never need a place on the list.
      if (kOwner.contains(relative)) continue;
      auto lines = fileSystemCalls(testsupport::fileBytes(entry.path()));
      if (!lines.empty()) found[relative] = std::move(lines);
    }
  }
  // Each file with at least one call must be on the list; the failure message shows its "line:
  // name" entries.
  for (const auto& [file, lines] : found) {
    EXPECT_TRUE(allowList().contains(file)) << file << " removes, renames or links files outside the model cache: "
                                            << ::testing::PrintToString(lines);
  }
  // Each entry on the list must still appear among the files with calls, so an entry whose calls
  // are gone fails the test.
  for (const auto& [file, reason] : allowList()) {
    EXPECT_TRUE(found.contains(file)) << file << " no longer needs its place on the list (" << reason << ")";
  }
}

}  // namespace
