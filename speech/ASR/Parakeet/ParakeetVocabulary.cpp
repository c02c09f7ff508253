#include "speech/ASR/Parakeet/ParakeetVocabulary.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/sys/FileIO.h"

namespace tesselaudio::ParakeetVocabulary {
namespace {

// A decimal integer with an optional sign, the whole key and nothing else.
std::optional<int> tokenId(std::string_view key) {
  const bool negative = !key.empty() && key.front() == '-';
  if (!key.empty() && (key.front() == '+' || key.front() == '-')) key.remove_prefix(1);
  if (key.empty() || key.front() < '0' || key.front() > '9') return std::nullopt;
  unsigned long long magnitude = 0;
  const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), magnitude);
  if (error != std::errc() || end != key.data() + key.size()) return std::nullopt;
  const long long value = negative ? -static_cast<long long>(std::min<unsigned long long>(magnitude, 1ULL << 62))
                                   : static_cast<long long>(std::min<unsigned long long>(magnitude, 1ULL << 62));
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(value);
}

// Builds the map while the text is read, without a document in between: a vocabulary holds
// thousands of pieces and is read on every model load.
class VocabularyReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // The map, or none when the top level had another shape.
  std::optional<std::map<int, std::string>> result() && {
    if (!shapeFits_ || topLevel_ == TopLevel::none) return std::nullopt;
    return std::move(vocabulary_);
  }

  bool null() override { return other(); }
  bool boolean(bool) override { return other(); }
  bool number_integer(number_integer_t) override { return other(); }
  bool number_unsigned(number_unsigned_t) override { return other(); }
  bool number_float(number_float_t, const string_t&) override { return other(); }
  bool binary(binary_t&) override { return other(); }

  bool string(string_t& value) override {
    if (depth_ != 1) return other();
    if (topLevel_ == TopLevel::array) {
      vocabulary_.emplace_hint(vocabulary_.end(), nextId_++, std::move(value));
    } else if (pendingId_) {
      vocabulary_.emplace(*pendingId_, std::move(value));
    }
    return true;
  }

  bool start_object(std::size_t) override { return open(TopLevel::object); }
  bool start_array(std::size_t) override { return open(TopLevel::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& key) override {
    if (depth_ == 1) pendingId_ = tokenId(key);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    throw error;
  }

 private:
  enum class TopLevel { none, array, object };

  // A value that is not a piece: fine inside a nested value, a misfit at the top or as an entry.
  bool other() {
    if (depth_ <= 1) shapeFits_ = false;
    return true;
  }

  bool open(TopLevel kind) {
    if (depth_ == 0) {
      topLevel_ = kind;
    } else if (depth_ == 1) {
      shapeFits_ = false;
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  std::map<int, std::string> vocabulary_;
  TopLevel topLevel_ = TopLevel::none;
  bool shapeFits_ = true;
  int depth_ = 0;
  int nextId_ = 0;
  std::optional<int> pendingId_;
};

// Reads the shapes real vocabularies have, an array or an object of strings, straight from the
// text: the general reader above costs most of a warm model load. It gives up (returns none) on
// anything else, valid or not (nested or non-string values, empty containers, bad escapes or
// bytes), and the general reader then decides, so both agree on every input.
class DirectReader {
 public:
  explicit DirectReader(std::string_view json) : at_(json.data()), end_(json.data() + json.size()) {}

  std::optional<std::map<int, std::string>> read() && {
    skipWhitespace();
    if (at_ == end_) return std::nullopt;
    const char open = *at_++;
    if (open != '[' && open != '{') return std::nullopt;
    const char close = open == '[' ? ']' : '}';
    int nextId = 0;
    std::string key;
    std::string piece;
    while (true) {
      skipWhitespace();
      if (open == '{') {
        if (!readString(key)) return std::nullopt;
        skipWhitespace();
        if (at_ == end_ || *at_++ != ':') return std::nullopt;
        skipWhitespace();
      }
      if (!readString(piece)) return std::nullopt;
      if (open == '[') {
        vocabulary_.emplace_hint(vocabulary_.end(), nextId++, std::move(piece));
      } else if (const auto id = tokenId(key)) {
        vocabulary_.emplace(*id, std::move(piece));
      }
      skipWhitespace();
      if (at_ == end_) return std::nullopt;
      const char next = *at_++;
      if (next == close) break;
      if (next != ',') return std::nullopt;
    }
    skipWhitespace();
    if (at_ != end_) return std::nullopt;
    return std::move(vocabulary_);
  }

 private:
  void skipWhitespace() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }

  // A JSON string at the cursor into `out`; false when there is none or it needs the general reader.
  bool readString(std::string& out) {
    out.clear();
    if (at_ == end_ || *at_ != '"') return false;
    ++at_;
    while (true) {
      const char* run = at_;
      while (at_ != end_ && static_cast<unsigned char>(*at_) >= 0x20 && static_cast<unsigned char>(*at_) < 0x80 &&
             *at_ != '"' && *at_ != '\\') {
        ++at_;
      }
      out.append(run, at_);
      if (at_ == end_) return false;
      const auto byte = static_cast<unsigned char>(*at_);
      if (byte == '"') {
        ++at_;
        return true;
      }
      if (byte < 0x20) return false;
      if (byte == '\\') {
        if (!escape(out)) return false;
      } else if (!multiByte(out)) {
        return false;
      }
    }
  }

  bool escape(std::string& out) {
    if (end_ - at_ < 2) return false;
    const char kind = at_[1];
    at_ += 2;
    switch (kind) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    auto unit = hex4();
    if (!unit) return false;
    char32_t code = *unit;
    if (code >= 0xDC00 && code <= 0xDFFF) return false;
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return false;
      at_ += 2;
      const auto low = hex4();
      if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
    }
    appendUtf8(out, code);
    return true;
  }

  std::optional<char32_t> hex4() {
    if (end_ - at_ < 4) return std::nullopt;
    char32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *at_++;
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<char32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<char32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<char32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return value;
  }

  static void appendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  // One well-formed UTF-8 sequence of two to four bytes (no overlong forms, no surrogates).
  bool multiByte(std::string& out) {
    const auto lead = static_cast<unsigned char>(*at_);
    int continuation = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      continuation = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      continuation = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      continuation = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (end_ - at_ <= continuation) return false;
    for (int i = 1; i <= continuation; ++i) {
      const auto byte = static_cast<unsigned char>(at_[i]);
      if (byte < (i == 1 ? low : 0x80) || byte > (i == 1 ? high : 0xBF)) return false;
    }
    out.append(at_, at_ + continuation + 1);
    at_ += continuation + 1;
    return true;
  }

  const char* at_;
  const char* end_;
  std::map<int, std::string> vocabulary_;
};

// What tells one state of a file from another without reading it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && size == other.size && same(modified, other.modified) &&
           same(changed, other.changed);
  }

  static bool same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
  static bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
  }
};

// The identity of the regular file at `path` (links followed); none for anything else.
std::optional<FileIdentity> identityOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

// The clock file times are stamped from: a change after this moment gets a time no earlier.
timespec fileClockNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

// A parsed file and the content it was parsed from.
struct ReadFile {
  std::string path;
  std::string content;
  TokenVocabulary vocabulary;
  // The file as it was just before `content` was read, and the file clock then.
  std::optional<FileIdentity> identity;
  timespec readAt{};

  // Whether a file of `now` identity is this one, unchanged since the read. A file stamped at or
  // after the read's moment may have changed within the same clock tick, and is read again.
  bool isUnchanged(const std::optional<FileIdentity>& now) const {
    return identity && now && *identity == *now && FileIdentity::before(identity->modified, readAt) &&
           FileIdentity::before(identity->changed, readAt);
  }
};

// The files read last, the most recent first. Keyed by path and checked against the whole content
// (a file rewritten in place within one timestamp tick keeps its size, time and inode), or against
// the file's identity where the file clock shows that no change could hide.
class RecentFiles {
 public:
  std::shared_ptr<const ReadFile> find(const std::string& path) const {
    std::scoped_lock lock(mutex_);
    for (const auto& file : files_) {
      if (file->path == path) return file;
    }
    return nullptr;
  }

  void keep(std::shared_ptr<const ReadFile> file) {
    std::scoped_lock lock(mutex_);
    std::erase_if(files_, [&file](const auto& kept) { return kept->path == file->path; });
    files_.insert(files_.begin(), std::move(file));
    if (files_.size() > kCapacity) files_.pop_back();
  }

 private:
  static constexpr std::size_t kCapacity = 4;

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const ReadFile>> files_;  // guarded by mutex_
};

RecentFiles& recentFiles() {
  static RecentFiles files;
  return files;
}

// fromFileContent, noting the file's identity before the read and the file clock before that.
std::optional<TokenVocabulary> remember(const std::filesystem::path& path, std::string json,
                                        const std::optional<FileIdentity>& identity, timespec readAt) {
  const std::string key = path.string();
  const auto kept = recentFiles().find(key);
  std::optional<TokenVocabulary> vocabulary;
  if (kept && kept->content == json) {
    vocabulary = kept->vocabulary;
  } else {
    auto parsed = fromJson(json);
    if (!parsed) return std::nullopt;
    vocabulary.emplace(std::move(*parsed));
  }
  recentFiles().keep(std::make_shared<const ReadFile>(ReadFile{key, std::move(json), *vocabulary, identity, readAt}));
  return vocabulary;
}

}  // namespace

std::optional<TokenVocabulary> fromFileContent(const std::filesystem::path& path, std::string json) {
  return remember(path, std::move(json), std::nullopt, {});
}

std::optional<TokenVocabulary> fromFile(const std::filesystem::path& path) {
  const timespec readAt = fileClockNow();
  const auto identity = identityOf(path);
  if (const auto kept = recentFiles().find(path.string()); kept && kept->isUnchanged(identity)) return kept->vocabulary;
  return remember(path, platform::readFile(path), identity, readAt);
}

std::optional<std::map<int, std::string>> fromJson(std::string_view json) {
  if (auto vocabulary = DirectReader(json).read()) return vocabulary;
  VocabularyReader reader;
  nlohmann::json::sax_parse(json.begin(), json.end(), &reader);
  return std::move(reader).result();
}

}  // namespace tesselaudio::ParakeetVocabulary
