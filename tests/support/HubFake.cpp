/*
 * Runs an in-process HTTP server that fakes a model hub: paged folder listings with Link headers,
 * file downloads by repo, revision and path, and blob downloads by sha256. Tests store files per
 * revision and repo, queue per-file faults, replace or extend listing pages, throttle bodies, and
 * hold listings or downloads. A pre-routing handler logs every request. All shared state is
 * guarded by mutex_. admitted_ wakes held handlers whenever counts or holds change; closing_ and
 * closed_ end streaming waits. The destructor sets closed_, so every wait ends.
 */
#include "tests/support/HubFake.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace testsupport {

namespace {

// Upper bound on waits for held files or listings and on stalls, so a hold that is never released
// cannot block a handler forever.
constexpr auto kHangGuard = std::chrono::seconds(30);
// The single Last-Modified value sent, and the only date If-Range accepts.
constexpr const char* kLastModified = "Wed, 21 Oct 2015 07:28:00 GMT";
// Stored as a last-page link to mean "link back to the first page", which makes the listing cycle.
constexpr const char* kLoopMarker = "<loop>";

// Hashes prefix then bytes into one digest and renders it as lower-case hex, two characters per
// byte.
std::string digestHex(const EVP_MD* type, std::string_view prefix, std::string_view bytes) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestInit_ex(context.get(), type, nullptr);
  EVP_DigestUpdate(context.get(), prefix.data(), prefix.size());
  EVP_DigestUpdate(context.get(), bytes.data(), bytes.size());
  EVP_DigestFinal_ex(context.get(), digest, &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Joins with "|". Holds nest it as "tree|repo|folder" and replaced pages as "repo|folder|page", so
// they cannot collide with plain repo|path keys.
std::string key(const std::string& a, const std::string& b) { return a + "|" + b; }

std::string treeURL(const std::string& base, const std::string& repo, const std::string& revision,
                    const std::string& folder) {
  std::string url = fmt::format("{}/api/models/{}/tree/{}", base, repo, revision);
  // An empty folder gives the repository root URL with no trailing slash.
  if (!folder.empty()) url += "/" + folder;
  return url;
}

// "bytes=N-" → N; anything else → -1.
long long rangeStart(const std::string& range) {
  // Only an open range is accepted: "bytes=12-" yields substr(6, 2) = "12", so 12. "bytes=0-99"
  // fails the trailing '-' test, and "bytes=-" leaves no digits; both return -1.
  if (range.rfind("bytes=", 0) != 0 || range.empty() || range.back() != '-') return -1;
  const std::string digits = range.substr(6, range.size() - 7);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoll(digits);
}

}  // namespace

HubFake::HubFake(std::size_t threads) : server_(threads) {
  auto& s = server_.server();
  // Logs before routing and returns Unhandled, so routing continues and even 404s and unmatched
  // paths appear in requests().
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::scoped_lock lock(mutex_);
    requests_.push_back(Request{req.method, req.target, req.get_header_value("Authorization"),
                                req.has_header("Authorization"), req.get_header_value("Range"),
                                req.get_header_value("If-Range")});
    return httplib::Server::HandlerResponse::Unhandled;
  });
  s.Get(R"(/api/models/([^/]+/[^/]+)/tree/([^/]+)(/.*)?)",
        [this](const httplib::Request& req, httplib::Response& res) { handleTree(req, res); });
  s.Get(R"(/blobs/([0-9a-f]+))", [this](const httplib::Request& req, httplib::Response& res) {
    // Blob lookup scans every revision and repo by content hash; the last match wins. The copy
    // shares its bytes, so serving happens outside the lock with no fault, hold or request count.
    std::optional<Stored> found;
    {
      std::scoped_lock lock(mutex_);
      for (const auto& [revision, repos] : files_) {
        for (const auto& [repo, files] : repos) {
          for (const auto& file : files) {
            if (file.sha256 == req.matches[1].str()) found = file;
          }
        }
      }
    }
    if (!found) {
      res.status = 404;
      return;
    }
    serveBytes(req, res, *found, nullptr);
  });
  s.Get(R"(/([^/]+/[^/]+)/resolve/([^/]+)/(.+))",
        [this](const httplib::Request& req, httplib::Response& res) { handleFile(req, res); });
}

// closed_ is set under the lock before notifying, so waiters cannot miss it. server_, a member, is
// destroyed only after this body has run.
HubFake::~HubFake() {
  {
    std::scoped_lock lock(mutex_);
    closed_ = true;
  }
  closing_.notify_all();
  admitted_.notify_all();
}

void HubFake::putFile(const std::string& repo, const std::string& revision, File file) {
  // Hashes are computed before taking the lock. The bytes are shared, so responses already
  // streaming keep them alive even if the path is replaced.
  auto bytes = std::make_shared<const std::string>(std::move(file.bytes));
  Stored stored{std::move(file.path), bytes, file.lfs, sha256(*bytes), gitBlobSHA1(*bytes)};
  std::scoped_lock lock(mutex_);
  auto& files = files_[revision][repo];
  // Storing the same path again in the same revision and repo replaces the entry, so listings
  // never show duplicates.
  auto same = std::find_if(files.begin(), files.end(), [&](const Stored& f) { return f.path == stored.path; });
  if (same != files.end()) {
    *same = std::move(stored);
  } else {
    files.push_back(std::move(stored));
  }
}

void HubFake::putFolder(const std::string& repo, const std::string& revision, const std::string& at,
                        const std::filesystem::path& folder) {
  // Walks recursively and stores paths as `at` + "/" + the relative path. Only the folder's own
  // top-level model.onnx gets true in the third field.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = entry.path().lexically_relative(folder).generic_string();
    std::ifstream in(entry.path(), std::ios::binary);
    putFile(repo, revision, {at + "/" + relative, std::string(std::istreambuf_iterator<char>(in), {}),
                             relative == "model.onnx"});
  }
}

void HubFake::putRepository(const std::string& repo, const std::string& revision,
                            const std::filesystem::path& folder) {
  // Top-level directories go through putFolder under their own name; top-level files are stored by
  // name with the other fields defaulted.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory()) {
      putFolder(repo, revision, name, entry.path());
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      putFile(repo, revision, {name, std::string(std::istreambuf_iterator<char>(in), {})});
    }
  }
}

void HubFake::setValidator(Validator validator) {
  std::scoped_lock lock(mutex_);
  validator_ = validator;
}

void HubFake::failNextRequest(const std::string& repo, const std::string& path, Fault fault) {
  std::scoped_lock lock(mutex_);
  // Faults queue first in, first out per repo|path; each file request pops at most one.
  faults_[key(repo, path)].push_back(std::move(fault));
}

void HubFake::setPageSize(std::size_t entries) {
  std::scoped_lock lock(mutex_);
  // 0 means every entry on one page (see handleTree).
  pageSize_ = entries;
}

void HubFake::loopPages(const std::string& repo, const std::string& folder) {
  std::scoped_lock lock(mutex_);
  // Like linkLastPageTo, this only affects the last page's Link header.
  lastPageLinks_[key(repo, folder)] = kLoopMarker;
}

void HubFake::linkLastPageTo(const std::string& repo, const std::string& folder, std::string url) {
  std::scoped_lock lock(mutex_);
  lastPageLinks_[key(repo, folder)] = std::move(url);
}

void HubFake::addRawEntries(const std::string& repo, const std::string& folder,
                            const nlohmann::json& entries) {
  std::scoped_lock lock(mutex_);
  // Entries are kept as text and re-parsed on each listing, after the stored files' entries, so
  // they take part in paging.
  for (const auto& entry : entries) rawEntries_[key(repo, folder)].push_back(entry.dump());
}

void HubFake::replacePage(const std::string& repo, const std::string& folder, std::size_t page,
                          Reply reply) {
  std::scoped_lock lock(mutex_);
  // `page` counts from 0 and matches the listing's cursor.
  replacedPages_[key(key(repo, folder), std::to_string(page))] = std::move(reply);
}

std::vector<HubFake::Request> HubFake::requests() const {
  std::scoped_lock lock(mutex_);
  return requests_;
}

void HubFake::clearRequests() {
  std::scoped_lock lock(mutex_);
  requests_.clear();
}

void HubFake::setBytesPerSecond(double bytesPerSecond) {
  std::scoped_lock lock(mutex_);
  bytesPerSecond_ = bytesPerSecond;
}

void HubFake::holdFileRequests(std::size_t count, std::chrono::milliseconds timeout) {
  {
    std::scoped_lock lock(mutex_);
    // The hold counts from the current request count. Each request admitted afterwards waits until
    // `count` requests (itself included) have arrived since, or until the timeout. Example: with
    // count 2, the first waits and the second releases both.
    holdBase_ = fileRequests_;
    holdCount_ = count;
    holdTimeout_ = timeout;
    holdTimedOut_ = false;
  }
  // Wakes requests already waiting so they re-check; holdFileRequests(0, …) releases them, since
  // holdCount_ == 0.
  admitted_.notify_all();
}

bool HubFake::holdTimedOut() const {
  std::scoped_lock lock(mutex_);
  return holdTimedOut_;
}

void HubFake::holdFile(const std::string& repo, const std::string& path) {
  std::scoped_lock lock(mutex_);
  heldFiles_.insert(key(repo, path));
}

void HubFake::holdListing(const std::string& repo, const std::string& folder) {
  std::scoped_lock lock(mutex_);
  // Listing holds share heldFiles_ with file holds under a "tree"-prefixed key.
  heldFiles_.insert(key("tree", key(repo, folder)));
}

void HubFake::releaseListing(const std::string& repo, const std::string& folder) {
  {
    std::scoped_lock lock(mutex_);
    heldFiles_.erase(key("tree", key(repo, folder)));
  }
  admitted_.notify_all();
}

void HubFake::releaseFile(const std::string& repo, const std::string& path) {
  {
    std::scoped_lock lock(mutex_);
    heldFiles_.erase(key(repo, path));
  }
  admitted_.notify_all();
}

std::size_t HubFake::fileRequestCount() const {
  std::scoped_lock lock(mutex_);
  return fileRequests_;
}

bool HubFake::waitForFileRequests(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Counts requests admitted so far, not finished ones, so it can succeed while the holds below
  // still block them.
  return admitted_.wait_for(lock, timeout, [&] { return fileRequests_ >= count; });
}

void HubFake::admitFileRequest(const std::string& repo, const std::string& path) {
  std::unique_lock lock(mutex_);
  // The count goes up and is announced before any hold, so waitForFileRequests sees requests that
  // are still held.
  ++fileRequests_;
  admitted_.notify_all();
  if (holdCount_ > 0) {
    // wait_for releases the lock while waiting. Missing the deadline only sets holdTimedOut_, and
    // the request then continues.
    const bool reached = admitted_.wait_for(lock, holdTimeout_, [this] {
      return closed_ || holdCount_ == 0 || fileRequests_ - holdBase_ >= holdCount_;
    });
    if (!reached) holdTimedOut_ = true;
  }
  // The per-path hold is checked after the count hold, and also applies to paths that will answer
  // 404.
  admitted_.wait_for(lock, kHangGuard, [&] { return closed_ || !heldFiles_.contains(key(repo, path)); });
}

std::string HubFake::sha256(std::string_view bytes) { return digestHex(EVP_sha256(), "", bytes); }

std::string HubFake::gitBlobSHA1(std::string_view bytes) {
  const std::string header = fmt::format("blob {}", bytes.size());
  // Git's object hash: header.size() + 1 includes the NUL from c_str(). A 5-byte file hashes "blob
  // 5\0" followed by its bytes.
  return digestHex(EVP_sha1(), std::string_view(header.c_str(), header.size() + 1), bytes);
}

bool HubFake::waitForClose(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Returns true once the hub closes. Streams use it as an interruptible sleep and stop on true.
  return closing_.wait_for(lock, timeout, [this] { return closed_; });
}

// REQUIRES: mutex_ held.
nlohmann::json HubFake::folderEntries(const std::string& repo, const std::string& revision,
                                      const std::string& folder) const {
  // Lists only immediate children. A deeper file collapses into one directory entry for its first
  // segment below `folder`. With folder "" and files "onnx/model.onnx" and "config.json":
  // directory "onnx", then file "config.json". With folder "onnx", "onnx/model.onnx" is a file.
  nlohmann::json entries = nlohmann::json::array();
  std::set<std::string> directories;
  const std::string prefix = folder.empty() ? "" : folder + "/";
  auto revisionFiles = files_.find(revision);
  if (revisionFiles != files_.end()) {
    auto repoFiles = revisionFiles->second.find(repo);
    if (repoFiles != revisionFiles->second.end()) {
      for (const Stored& file : repoFiles->second) {
        if (file.path.rfind(prefix, 0) != 0) continue;
        const auto slash = file.path.find('/', prefix.size());
        if (slash != std::string::npos) {
          const std::string directory = file.path.substr(0, slash);
          if (directories.insert(directory).second) {
            // A directory's oid is the git blob hash of its path string; entries follow storage
            // order.
            entries.push_back({{"type", "directory"}, {"path", directory}, {"oid", gitBlobSHA1(directory)}, {"size", 0}});
          }
          continue;
        }
        nlohmann::json entry = {{"type", "file"},
                                {"path", file.path},
                                {"size", file.bytes->size()},
                                {"oid", file.gitSHA1}};
        // LFS entries also carry the content's sha256 and size, with a fixed pointerSize.
        if (file.lfs) {
          entry["lfs"] = {{"oid", file.sha256}, {"size", file.bytes->size()}, {"pointerSize", 134}};
        }
        entries.push_back(std::move(entry));
      }
    }
  }
  auto raw = rawEntries_.find(key(repo, folder));
  if (raw != rawEntries_.end()) {
    for (const auto& text : raw->second) entries.push_back(nlohmann::json::parse(text));
  }
  return entries;
}

void HubFake::handleTree(const httplib::Request& req, httplib::Response& res) {
  const std::string repo = req.matches[1].str();
  const std::string revision = req.matches[2].str();
  std::string folder = req.matches[3].str();
  // The optional third group keeps its leading '/', which is removed here.
  if (!folder.empty()) folder.erase(0, 1);
  const std::size_t page = req.has_param("cursor") ? std::stoul(req.get_param_value("cursor")) : 0;

  // The lock stays held for the whole handler, which folderEntries requires. wait_for drops it
  // only while a listing hold blocks.
  std::unique_lock lock(mutex_);
  admitted_.wait_for(lock, kHangGuard, [&] { return closed_ || !heldFiles_.contains(key("tree", key(repo, folder))); });
  auto replaced = replacedPages_.find(key(key(repo, folder), std::to_string(page)));
  // A replaced page sets status and body but still falls through to compute the Link header,
  // returning only before the normal body.
  if (replaced != replacedPages_.end()) {
    res.status = replaced->second.status;
    if (!replaced->second.retryAfter.empty()) res.set_header("Retry-After", replaced->second.retryAfter);
    res.set_content(replaced->second.body, replaced->second.contentType.c_str());
    // Paged replies keep their Link so that a fault on page one can be followed by page two.
  }
  const nlohmann::json entries = folderEntries(repo, revision, folder);
  // The page size defaults to all entries, at least 1 so the division below never sees 0. pages is
  // at least 1, so an empty folder still has page 0.
  const std::size_t size = pageSize_ == 0 ? std::max<std::size_t>(entries.size(), 1) : pageSize_;
  const std::size_t pages = std::max<std::size_t>((entries.size() + size - 1) / size, 1);
  const std::string first = treeURL(server_.url(), repo, revision, folder);
  // Example: 5 entries with page size 2 give 3 pages. Pages 0 and 1 link to cursor 1 and 2. Page
  // 2, and any page past the end, gets only a configured last-page link.
  if (page + 1 < pages) {
    res.set_header("Link", fmt::format("<{}?cursor={}>; rel=\"next\"", first, page + 1));
  } else if (auto link = lastPageLinks_.find(key(repo, folder)); link != lastPageLinks_.end()) {
    res.set_header("Link", fmt::format("<{}>; rel=\"next\"", link->second == kLoopMarker ? first : link->second));
  }
  if (replaced != replacedPages_.end()) return;
  nlohmann::json body = nlohmann::json::array();
  // A page past the end yields an empty array.
  for (std::size_t i = page * size; i < std::min(entries.size(), (page + 1) * size); ++i) body.push_back(entries[i]);
  res.set_content(body.dump(), "application/json");
}

void HubFake::handleFile(const httplib::Request& req, httplib::Response& res) {
  const std::string repo = req.matches[1].str();
  const std::string revision = req.matches[2].str();
  const std::string path = req.matches[3].str();
  // Admission comes first, so counts and holds apply even to paths that end in 404 or a status
  // fault.
  admitFileRequest(repo, path);
  std::optional<Stored> file;
  std::optional<Fault> fault;
  {
    std::scoped_lock lock(mutex_);
    auto revisionFiles = files_.find(revision);
    if (revisionFiles != files_.end()) {
      for (const Stored& candidate : revisionFiles->second[repo]) {
        if (candidate.path == path) file = candidate;
      }
    }
    auto queued = faults_.find(key(repo, path));
    if (queued != faults_.end() && !queued->second.empty()) {
      fault = queued->second.front();
      queued->second.pop_front();
    }
  }
  // A status fault wins over a missing file, so it can be answered for a path never stored.
  if (fault && fault->kind == Fault::Kind::status) {
    res.status = fault->status;
    if (!fault->retryAfter.empty()) res.set_header("Retry-After", fault->retryAfter);
    res.set_content("error", "text/plain");
    return;
  }
  if (!file) {
    res.status = 404;
    res.set_content("Entry not found", "text/plain");
    return;
  }
  if (fault && fault->kind == Fault::Kind::redirectToBlob) {
    // Redirects to the blob route, which serves the same bytes without this fault.
    res.set_redirect("/blobs/" + file->sha256);
    return;
  }
  serveBytes(req, res, *file, fault ? &*fault : nullptr);
}

void HubFake::serveBytes(const httplib::Request& req, httplib::Response& res, const Stored& file,
                         const Fault* fault) {
  // cpp-httplib would apply the Range itself; this fake answers ranges explicitly.
  const_cast<httplib::Request&>(req).ranges.clear();
  Validator validator;
  double bytesPerSecond = 0;
  {
    std::scoped_lock lock(mutex_);
    // The validator and rate are taken under the lock once, so one response uses consistent
    // values.
    validator = validator_;
    bytesPerSecond = bytesPerSecond_;
  }
  // The ETag is the first 16 hex digits of the sha256, quoted. strongETag sends it with
  // Last-Modified, weakETag sends only the W/ form, lastModifiedOnly sends only the date, and any
  // other value sends none.
  const std::string etag = "\"" + file.sha256.substr(0, 16) + "\"";
  if (validator == Validator::strongETag) res.set_header("ETag", etag);
  if (validator == Validator::weakETag) res.set_header("ETag", "W/" + etag);
  if (validator == Validator::strongETag || validator == Validator::lastModifiedOnly) {
    res.set_header("Last-Modified", kLastModified);
  }

  using Kind = Fault::Kind;
  // With no fault, kind reads as status, which the streaming branches below treat like no fault.
  const Kind kind = fault ? fault->kind : Kind::status;
  // These body-replacing faults ignore Range and the rate limit.
  if (fault && kind == Kind::htmlContentType) {
    res.set_content(*file.bytes, "text/html; charset=utf-8");
    return;
  }
  if (fault && kind == Kind::htmlBody) {
    res.set_content("<!DOCTYPE html><html><body>Sign in</body></html>", "application/octet-stream");
    return;
  }
  if (fault && kind == Kind::emptyBody) {
    res.set_content("", "application/octet-stream");
    return;
  }
  if (fault && kind == Kind::otherBytes) {
    res.set_content(fault->body, "application/octet-stream");
    return;
  }

  const long long length = static_cast<long long>(file.bytes->size());
  long long start = 0;
  const long long requested = req.has_header("Range") ? rangeStart(req.get_header_value("Range")) : -1;
  if (requested >= 0) {
    const std::string ifRange = req.get_header_value("If-Range");
    // A Range is honoured only without If-Range or with a matching one. strongETag accepts the
    // ETag or the date, and lastModifiedOnly accepts the date. A weak ETag never matches, so the
    // whole file comes back with 200.
    const bool current = !req.has_header("If-Range") ||
                         (validator == Validator::strongETag && (ifRange == etag || ifRange == kLastModified)) ||
                         (validator == Validator::lastModifiedOnly && ifRange == kLastModified);
    // A start at or past the end gets 416. For an empty file even "bytes=0-" does.
    if (current && requested >= length) {
      res.status = 416;
      res.set_header("Content-Range", fmt::format("bytes */{}", length));
      return;
    }
    // wrongContentRange answers 206 with a range starting at 0 and sends the whole body, since
    // start stays 0.
    if (current && fault && kind == Kind::wrongContentRange) {
      res.status = 206;
      res.set_header("Content-Range", fmt::format("bytes 0-{}/{}", length - 1, length));
    } else if (current) {
      // Example: a 100-byte file with "bytes=40-" gets 206, "bytes 40-99/100", and a 60-byte body.
      start = requested;
      res.status = 206;
      res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", start, length - 1, length));
    }
  }

  // The body is the shared bytes from `start` on, streamed without a copy.
  const auto shared = file.bytes;
  // The view points into `shared`, which each content provider captures, so the bytes outlive a
  // putFile replacement mid-stream.
  const std::string_view body = std::string_view(*shared).substr(static_cast<std::size_t>(start));
  if (bytesPerSecond > 0 && (!fault || kind == Kind::wrongContentRange || kind == Kind::status)) {
    // Each chunk waits for its due time on a schedule that started with the answer.
    const auto started = std::chrono::steady_clock::now();
    res.set_content_provider(
        body.size(), "application/octet-stream",
        [this, shared, body, bytesPerSecond, started](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          // The byte at `offset` is due offset / rate seconds after the start. At 1,000 B/s,
          // offset 65,536 is due 65.536 s in. The wait is rounded up to whole milliseconds.
          const auto due = started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                         std::chrono::duration<double>(static_cast<double>(offset) / bytesPerSecond));
          const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
          // Closing the hub ends the stream instead of letting it finish the sleep.
          if (wait.count() > 0 && waitForClose(wait)) return false;
          // Writes at most 64 KiB per call, so throttled chunks stay small.
          return sink.write(body.data() + offset, std::min<std::size_t>(length, 1 << 16));
        });
    return;
  }
  if (!fault || kind == Kind::wrongContentRange || kind == Kind::status) {
    res.set_content_provider(body.size(), "application/octet-stream",
                             [shared, body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               return sink.write(body.data() + offset, std::min<std::size_t>(length, 1 << 16));
                             });
    return;
  }
  // The fault is copied so the provider no longer refers to the caller's fault after serveBytes
  // returns.
  const Fault copy = *fault;
  res.set_content_provider(
      body.size(), "application/octet-stream",
      [this, shared, view = body, copy](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        switch (copy.kind) {
          case Kind::dropAfter:
            // dropAfter sends up to copy.bytes, then returns false on the next call, ending the
            // response short of its announced length.
            if (offset >= copy.bytes) return false;
            sink.write(view.data() + offset, std::min(copy.bytes, view.size()) - offset);
            return true;
          case Kind::stallAfter:
            // stallAfter sends the same prefix, then waits for close or kHangGuard before ending
            // the response.
            if (offset >= copy.bytes) {
              waitForClose(kHangGuard);
              return false;
            }
            sink.write(view.data() + offset, std::min(copy.bytes, view.size()) - offset);
            return true;
          case Kind::trickle: {
            // trickle sends max(bytes, 1) bytes per call and waits `interval` before every chunk
            // but the first; closing ends it.
            if (offset > 0 && waitForClose(copy.interval)) return false;
            const std::size_t n = std::min(std::max<std::size_t>(copy.bytes, 1), view.size() - offset);
            return sink.write(view.data() + offset, n);
          }
          // Any other kind ends the response at once.
          default: return false;
        }
      });
}

}  // namespace testsupport
