/*
 * Tests ModelHub's single-file services against a local hub fake: the retry rule of fetchFile, the
 * token header, the raw answers of fetchWithAuth, offline refusal, the shared session, and cache
 * clearing. SetUp points the registry at the fake and publishes one vocabulary file at "main".
 * Each test then reads back the fake's recorded requests and the captured DownloadUtils log.
 * TearDown turns offline mode off and restores console mirroring, because both are process-wide
 * settings that would otherwise leak into later tests.
 */
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelHub.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "platform/sys/Environment.h"
#include "speech/Shared/Download/DownloadError.h"
#include "speech/Shared/Download/HFClient.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "tests/support/HubFake.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
using testsupport::HubFake;
using Fault = HubFake::Fault;

constexpr const char* kRepo = "TesselInference/parakeet-tdt-0.6b-v3-coreml";
constexpr const char* kPath = "parakeet_vocab.json";
// The body the fake serves for kPath; every successful fetch below is compared against it byte for
// byte.
const std::string kBytes = R"({"0": "<unk>", "1": "▁の"})";

// Sets an environment variable for the lifetime of the object and puts the old value back.
class ScopedVariable {
 public:
  // The old value is read before setenv, so the destructor can tell a variable that was absent
  // from one that was set.
  ScopedVariable(const char* name, const std::string& value) : name_(name), old_(platform::Environment::value(name)) {
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    // An absent variable is removed again rather than set to an empty string, so code that checks
    // for presence sees the same state as before.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Copying is deleted because two copies would each restore on destruction, and the later one
  // could undo the other's restore.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  // Holds the caller's pointer, so the name must outlive the object; the tests pass string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

class ModelHubServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The base URL is process-wide, so every test repoints it at its own fake before any URL is
    // resolved.
    ModelRegistry::setBaseURL(hub_.baseURL());
    ModelHub::setOfflineMode(false);
    AppLogger::setMirrorsToConsole(false);
    // The third field is false, so the vocabulary is served as a plain file rather than an lfs
    // file.
    hub_.putFile(kRepo, "main", {kPath, kBytes, false});
  }

  void TearDown() override {
    ModelHub::setOfflineMode(false);
    AppLogger::setMirrorsToConsole(true);
  }

  platform::Url vocabulary() const { return ModelRegistry::resolveModel(kRepo, kPath, "main"); }

  // Only the DownloadUtils category is kept, so the emptiness checks ignore log lines from other
  // categories.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& record : log_.records()) {
      if (record.category == "DownloadUtils") out.push_back(record.message);
    }
    return out;
  }

  HubFake hub_;
  testsupport::TemporaryFolder scratch_;
  testsupport::SystemLogCapture log_;
};

TEST_F(ModelHubServicesTest, FetchFileRetriesOnlyTransientAnswers) {
  // Each case queues faults for the next requests of the vocabulary file; the fake serves the real
  // body once the queue runs out.
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    std::optional<DownloadError::Case> expected;  // none: the body arrives
    std::size_t requests;
  };
  // A 503 followed by the body takes two requests and logs one retry. Two 503s use up both
  // attempts and end as rateLimited. A 404 ends at once as downloadFailed, without a retry.
  const Case cases[] = {
      {"not found is final", {Fault::httpStatus(404)}, DownloadError::Case::downloadFailed, 1},
      {"unavailable, then the body", {Fault::httpStatus(503)}, std::nullopt, 2},
      {"unavailable twice", {Fault::httpStatus(503), Fault::httpStatus(503)}, DownloadError::Case::rateLimited, 2},
      {"HTML page with 200, then the body", {Fault::of(Fault::Kind::htmlBody)}, std::nullopt, 2},
      {"HTML type twice",
       {Fault::of(Fault::Kind::htmlContentType), Fault::of(Fault::Kind::htmlContentType)},
       DownloadError::Case::invalidArtifact,
       2},
      {"empty twice",
       {Fault::of(Fault::Kind::emptyBody), Fault::of(Fault::Kind::emptyBody)},
       DownloadError::Case::invalidArtifact,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub_.clearRequests();
    // A capture local to this pass, so retry lines from earlier cases are not counted.
    testsupport::SystemLogCapture log;
    for (const Fault& fault : c.faults) hub_.failNextRequest(kRepo, kPath, fault);
    try {
      // The argument 2 caps the attempts, since no case makes a third request; the returned body
      // must equal kBytes.
      EXPECT_EQ(ModelHub::fetchFile(vocabulary(), "vocabulary", 2, 0.01), kBytes);
      EXPECT_FALSE(c.expected);
    } catch (const DownloadError& error) {
      ASSERT_TRUE(c.expected) << error.what();
      EXPECT_EQ(error.errorCase(), *c.expected);
    }
    EXPECT_EQ(hub_.requests().size(), c.requests);
    std::size_t retries = 0;
    for (const auto& record : log.records()) {
      // rfind(prefix, 0) == 0 is a starts-with test; only retry lines are counted.
      if (record.message.rfind("Download attempt ", 0) != 0) continue;
      ++retries;
      // Only attempt 1 is ever logged as failed: when the second attempt also fails, the call
      // throws instead of logging another retry line.
      EXPECT_EQ(record.message.rfind("Download attempt 1 for vocabulary failed: ", 0), 0u) << record.message;
    }
    // One retry line per request after the first: two requests give one line, one request gives
    // none.
    EXPECT_EQ(retries, c.requests - 1);
  }
}

// Without HF_TOKEN neither call sends an Authorization header; with it set, both send it as a
// bearer token.
TEST_F(ModelHubServicesTest, TokenIsSentOnlyWhenTheEnvironmentHasOne) {
  ModelHub::fetchFile(vocabulary(), "vocabulary", 1, 0.01);
  ModelHub::fetchWithAuth(vocabulary());
  for (const auto& request : hub_.requests()) EXPECT_FALSE(request.hasAuthorization) << request.target;

  hub_.clearRequests();
  // The guard restores the environment when the test ends, so the token does not reach later
  // tests.
  ScopedVariable token("HF_TOKEN", "secret");
  ModelHub::fetchFile(vocabulary(), "vocabulary", 1, 0.01);
  ModelHub::fetchWithAuth(vocabulary());
  const auto requests = hub_.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) EXPECT_EQ(request.authorization, "Bearer secret");
}

// fetchWithAuth returns the fake's 404 with its body instead of throwing, makes a single request
// with no retry, and logs nothing in DownloadUtils.
TEST_F(ModelHubServicesTest, FetchWithAuthHandsBackAnyAnswerAsItCame) {
  const platform::Url missing = ModelRegistry::resolveModel(kRepo, "missing.json", "main");

  const platform::HttpResponse response = ModelHub::fetchWithAuth(missing);

  EXPECT_EQ(response.statusCode, 404);
  EXPECT_EQ(response.body, "Entry not found");
  EXPECT_EQ(hub_.requests().size(), 1u);
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(ModelHub::fetchWithAuth(vocabulary()).body, kBytes);
}

TEST_F(ModelHubServicesTest, OfflineFetchesSendNothing) {
  ModelHub::setOfflineMode(true);
  // Taken before the cases so the expected operation text for fetchWithAuth can embed the exact
  // URL.
  const std::string address = vocabulary().text();
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string operation;
  };
  const Case cases[] = {
      {"fetchFile", [&] { ModelHub::fetchFile(vocabulary(), "vocabulary", 4, 0.01); }, "fetchFile(vocabulary)"},
      {"fetchWithAuth", [&] { ModelHub::fetchWithAuth(vocabulary()); }, "fetchWithAuth(" + address + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "expected networkDisabled";
    } catch (const DownloadError& error) {
      EXPECT_EQ(error.errorCase(), DownloadError::Case::networkDisabled);
      EXPECT_EQ(error.operation(), c.operation);
    }
  }
  // Checked after both cases: in offline mode neither call reached the fake.
  EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(ModelHubServicesTest, SessionIsTheHubClientsSharedClient) {
  // Compared by address, so both accessors must return the very same object.
  EXPECT_EQ(&ModelHub::session(), &HFClient::session());
}

TEST_F(ModelHubServicesTest, ClearCacheRemovesOnlyTheRepositoryFolder) {
  const fs::path root = scratch_ / "Models";
  testsupport::writeBytes(root / "other/keep.bin", "other repository");
  testsupport::writeBytes(root / "beside.txt", "beside");

  // Runs before the folder exists; the test expects no exception and no log line.
  ModelHub::clearCache(Repo::parakeetV3, root, {});  // never downloaded
  testsupport::writeBytes(root / Repo(Repo::parakeetV3).folderName() / "Encoder.mlmodelc/weights/weight.bin", "weights");
  testsupport::writeBytes(root / Repo(Repo::parakeetV3).folderName() / ".tesselaudio-revision", "main\n");
  // The download record marks the folder as the hub's own download, which lets clearCache remove
  // it.
  ModelCache::writeDownloadRecord(root / Repo(Repo::parakeetV3).folderName(), "main");
  ModelHub::clearCache(Repo::parakeetV3, root, {});
  ModelHub::clearCache(Repo::sortformer, scratch_ / "no such root", {});

  EXPECT_FALSE(fs::exists(root / Repo(Repo::parakeetV3).folderName()));
  EXPECT_TRUE(fs::exists(root / "other/keep.bin"));
  EXPECT_TRUE(fs::exists(root / "beside.txt"));
  // Removing a recorded folder, clearing a set that is not there, and clearing under a missing
  // root all log nothing in DownloadUtils.
  EXPECT_TRUE(messages().empty());

  // A set without a download record is the user's: it stays, and the log says so.
  testsupport::writeBytes(root / "sortformer/Model.mlmodelc/model.onnx", "placed by hand");
  ModelHub::clearCache(Repo::sortformer, root, {});
  EXPECT_EQ(testsupport::fileBytes(root / "sortformer/Model.mlmodelc/model.onnx"), "placed by hand");
  EXPECT_FALSE(messages().empty());
}

TEST_F(ModelHubServicesTest, ClearAllCachesRemovesBothCachesAndAlwaysLogs) {
  const fs::path home = scratch_ / "home";
  const fs::path data = scratch_ / "data";
  // clearAllCaches resolves its folders from HOME and XDG_DATA_HOME, which the guards point into
  // the scratch folder.
  ScopedVariable homeVariable("HOME", home.string());
  ScopedVariable dataVariable("XDG_DATA_HOME", data.string());
  testsupport::writeBytes(data / "TesselAudio/Models/sortformer/model.bin", "model");
  testsupport::writeBytes(data / "TesselAudio/settings.json", "{}");
  testsupport::writeBytes(data / "VeltoVoice/Sessions/a.json", "{}");
  testsupport::writeBytes(home / ".cache/tesselaudio/old/weights.bin", "old");
  testsupport::writeBytes(home / ".cache/other/keep.bin", "keep");

  ModelHub::clearAllCaches();
  // The second call has nothing left to remove but still logs, which gives the two identical lines
  // expected below.
  ModelHub::clearAllCaches();  // nothing left to remove

  // Only the Models folder under the data location and the tesselaudio folder under .cache are
  // removed; settings beside them and other applications' folders stay.
  EXPECT_FALSE(fs::exists(data / "TesselAudio/Models"));
  EXPECT_FALSE(fs::exists(home / ".cache/tesselaudio"));
  EXPECT_TRUE(fs::exists(data / "TesselAudio/settings.json"));
  EXPECT_TRUE(fs::exists(data / "VeltoVoice/Sessions/a.json"));
  EXPECT_TRUE(fs::exists(home / ".cache/other/keep.bin"));
  EXPECT_EQ(messages(), (std::vector<std::string>{"All model caches cleared", "All model caches cleared"}));
}

}  // namespace
}  // namespace tesselaudio
