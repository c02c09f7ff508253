/*
 * Exercises ModelHub against a fake model hub: downloading a repository into a per-repository
 * cache folder, checking that cache before a load, loading and compiling bundles with progress
 * reports, and the single retry when a load fails. Each test publishes files on hub_ or on a local
 * HubFake, lays out cache files with the fixture helpers, calls ModelHub, and then inspects three
 * things: the files left below root(), the request targets the hub saw, and the captured log
 * lines. Progress reports fall into two halves: listing and downloading stay at or below 0.5, and
 * compiling runs from 0.5 to 1.0. Offline mode, the base URL and revision overrides are
 * process-wide settings that tests switch through ModelHub and ModelRegistry before calling in.
 */
#include "speech/Shared/Download/ModelHub.h"

#include <algorithm>
#include <functional>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/ml/MLModelError.h"
#include "platform/net/HttpStatusError.h"
#include "platform/net/TransportError.h"
#include "platform/sys/CancellationError.h"
#include "platform/sys/FileError.h"
#include "platform/sys/FileIO.h"
#include "speech/Shared/Download/CacheCheckScope.h"
#include "speech/Shared/Download/DownloadError.h"
#include "speech/Shared/Download/ModelCache.h"
#include "speech/Shared/Download/ModelCachePreservingError.h"
#include "speech/Shared/Download/ModelRegistry.h"
#include "speech/Shared/Download/UnsupportedModelFormatError.h"
#include "speech/Shared/SystemInfo.h"
#include "tests/support/HubFake.h"
#include "tests/support/ModelBuilder.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/speech/Shared/Download/ModelHubFixture.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
using testsupport::HubFake;
using Level = platform::SystemLog::Level;

using namespace tesselaudio::hubtest;

using ModelHubTest = ModelHubFixture;

// --- repository download -------------------------------------------------------------------

TEST_F(ModelHubTest, DownloadTakesRequiredBundlesWholeAndSweepsRootMetadataExceptForKokoro) {
  // One repository layout per case: which repo and remote name to publish under, the local folder
  // it lands in, the bundles it requires, the variant passed to download (empty meaning none) and
  // the files expected below the folder afterwards.
  struct Case {
    const char* name;
    Repo repo;
    const char* remote;
    const char* folder;
    std::set<std::string> bundles;
    std::string variant;
    std::vector<std::string> expected;
  };
  // In the variant case config.json and notes.txt are kept from the root, while the no-variant
  // case keeps only the two vocabulary files beside its bundles. README.md and the unrequired
  // Other.mlmodelc appear in neither expected list, and g2p_vocab.json is kept in both even though
  // only vocab.json is passed as required.
  const Case cases[] = {
      {"sweep", Repo::sortformer, kSortformer, "sortformer", {kModel}, kModel,
       {"Model.mlmodelc/coremldata.bin", "Model.mlmodelc/metadata.json", "Model.mlmodelc/model.onnx",
        "config.json", "g2p_vocab.json", "notes.txt", "vocab.json"}},
      {"kokoro", Repo::kokoro, kKokoro, "kokoro", {"G2PDecoder.mlmodelc", "G2PEncoder.mlmodelc"}, "",
       {"G2PDecoder.mlmodelc/coremldata.bin", "G2PDecoder.mlmodelc/metadata.json", "G2PDecoder.mlmodelc/model.onnx",
        "G2PEncoder.mlmodelc/coremldata.bin", "G2PEncoder.mlmodelc/metadata.json", "G2PEncoder.mlmodelc/model.onnx",
        "g2p_vocab.json", "vocab.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Other.mlmodelc is published next to the required bundles, so its absence from the expected
    // list shows that only the named bundles are taken whole.
    for (const std::string& bundle : c.bundles) publishBundle(c.remote, "main", bundle);
    publishBundle(c.remote, "main", "Other.mlmodelc");
    hub_.putFile(c.remote, "main", {"vocab.json", "{}"});
    hub_.putFile(c.remote, "main", {"g2p_vocab.json", "{}"});
    hub_.putFile(c.remote, "main", {"config.json", "{\"a\":1}"});
    hub_.putFile(c.remote, "main", {"notes.txt", "notes"});
    hub_.putFile(c.remote, "main", {"README.md", "# readme"});

    // An empty variant string in the table stands for passing no variant at all.
    const std::optional<std::string> variant = c.variant.empty() ? std::nullopt : std::optional(c.variant);
    // Only vocab.json is named as a required root file; every other root file in the expected list
    // is taken by the download's own rules.
    ModelHub::download(c.repo, root(), variant, {"vocab.json"}, DownloadConfig::default_(), {}, {});

    // The download writes two bookkeeping files of its own, the download record and the listing
    // note, so they are added before the sorted comparison.
    std::vector<std::string> expected = c.expected;
    expected.push_back(ModelCache::kDownloadRecordName);
    expected.push_back(ModelCache::kListingNoteName);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sortedFilesBelow(root() / c.folder), expected);
    // Both progress log lines name the local folder, not the remote repository name.
    EXPECT_TRUE(logged(std::string("Downloading ") + c.folder + " from HuggingFace..."));
    EXPECT_TRUE(logged(std::string("Downloaded all required models for ") + c.folder));
  }
}

// Repo::lseendAmi reads the optimized/ami subtree of the remote but lands in ls-eend/ami. The
// required vocab.txt lives at the repository root, outside that subtree, and must still be found.
// The dih2 bundle and unrelated.txt must stay behind.
TEST_F(ModelHubTest, SubPathRepositoryFindsARequiredRootFileThroughTheRootListing) {
  publishBundle(kLseend, "main", "optimized/ami/Model.mlmodelc");
  publishBundle(kLseend, "main", "optimized/dih2/Model.mlmodelc");
  hub_.putFile(kLseend, "main", {"optimized/ami/config.json", "{}"});
  hub_.putFile(kLseend, "main", {"vocab.txt", "a\nb\n"});
  hub_.putFile(kLseend, "main", {"unrelated.txt", "x"});

  ModelHub::download(Repo::lseendAmi, root(), std::string("Model"), {"vocab.txt"}, DownloadConfig::default_(), {},
                     {});

  EXPECT_EQ(sortedFilesBelow(root() / "ls-eend/ami"),
            (std::vector<std::string>{ModelCache::kDownloadRecordName, ModelCache::kListingNoteName,
                                      "Model.mlmodelc/coremldata.bin",
                                      "Model.mlmodelc/metadata.json", "Model.mlmodelc/model.onnx", "config.json",
                                      "vocab.txt"}));
  // The root file arrives with its published bytes, not just its name.
  EXPECT_EQ(testsupport::fileBytes(root() / "ls-eend/ami/vocab.txt"), "a\nb\n");
}

// Three cases share one run: a local file that matches the listing is kept without a request, a
// published empty file is created locally without a request, and a name with a space is fetched
// under its percent-escaped path.
TEST_F(ModelHubTest, DownloadReportsProgressAndSkipsPresentAndEmptyFiles) {
  publishBundle(kSortformer, "main", kModel);
  hub_.putFile(kSortformer, "main", {"Model.mlmodelc/weights/empty.bin", ""});
  hub_.putFile(kSortformer, "main", {"Model.mlmodelc/my weights.bin", std::string(3000, 'w'), true});
  hub_.putFile(kSortformer, "main", {"vocab.json", "{\"fresh\":true}"});
  // Present as the hub lists it: kept without a request (one the hub lists otherwise is fetched again).
  testsupport::writeBytes(sortformerFolder() / "vocab.json", "{\"fresh\":true}");
  // The download record marks this folder as one downloaded here, which the kept-file path relies
  // on.
  recordDownload();

  // Reports are collected under a lock because the handler may be called from more than one
  // thread.
  std::mutex mutex;
  std::vector<DownloadProgress> reports;
  downloadSortformer({"vocab.json"}, [&](const DownloadProgress& p) {
    std::scoped_lock lock(mutex);
    reports.push_back(p);
  });

  EXPECT_EQ(testsupport::fileBytes(sortformerFolder() / "vocab.json"), "{\"fresh\":true}");
  EXPECT_TRUE(fs::is_regular_file(sortformerFolder() / "Model.mlmodelc/weights/empty.bin"));
  EXPECT_EQ(fs::file_size(sortformerFolder() / "Model.mlmodelc/weights/empty.bin"), 0u);
  EXPECT_EQ(testsupport::fileBytes(sortformerFolder() / "Model.mlmodelc/my weights.bin"), std::string(3000, 'w'));
  // No .partial file may be left beside a finished file.
  EXPECT_FALSE(fs::exists(sortformerFolder() / "Model.mlmodelc/my weights.bin.partial"));

  // Neither the file already present nor the empty file may appear in any request target.
  const auto requests = fileRequests();
  for (const std::string& target : requests) {
    EXPECT_EQ(target.find("vocab.json"), std::string::npos) << target;
    EXPECT_EQ(target.find("empty.bin"), std::string::npos) << target;
  }
  EXPECT_NE(std::find(requests.begin(), requests.end(),
                      std::string("/") + kSortformer + "/resolve/main/Model.mlmodelc/my%20weights.bin"),
            requests.end());

  // The first report is the listing phase at 0.0. All later reports are downloading reports inside
  // the first half of progress. totalFiles is 6: the three bundle files from publishBundle, plus
  // empty.bin, my weights.bin and vocab.json, so skipped files still count toward the total.
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), (DownloadProgress{0.0, DownloadPhase::listing()}));
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i].phase.kind, DownloadPhase::Kind::downloading);
    EXPECT_LE(reports[i].fractionCompleted, 0.5);
    EXPECT_GE(reports[i].fractionCompleted, 0.0);
    EXPECT_EQ(reports[i].phase.totalFiles, 6);
  }
  EXPECT_TRUE(logged("Found 6 files to download"));
}

// Eleven bundle files are published, so the count line must appear after the tenth file and after
// the last file, and at no other point.
TEST_F(ModelHubTest, DownloadLogsAfterEveryTenthAndTheLastFile) {
  // The last part is the network, so that the bundle is one this build can run.
  const std::string network = testsupport::fileBytes(bundle_ / "model.onnx");
  std::vector<double> sizes;
  for (int i = 0; i < 11; ++i) {
    // Parts are named part00 to part09 with sizes 10 to 19 bytes; the eleventh file is model.onnx.
    const std::string path = i < 10 ? fmt::format("Model.mlmodelc/part{:02}.bin", i) : "Model.mlmodelc/model.onnx";
    const std::string bytes = i < 10 ? std::string(10 + i, 'p') : network;
    // Sizes are kept in publish order so the expected fraction for each finished file can be
    // rebuilt below.
    sizes.push_back(static_cast<double>(bytes.size()));
    hub_.putFile(kSortformer, "main", {path, bytes});
  }
  std::vector<DownloadProgress> reports;
  downloadSortformer({}, [&](const DownloadProgress& p) { reports.push_back(p); });

  std::vector<std::string> counts;
  for (const std::string& m : messages()) {
    if (m.rfind("Downloaded ", 0) == 0 && m.find(" files") != std::string::npos) counts.push_back(m);
  }
  // With 11 files, only 10/11 and 11/11 qualify as count lines.
  EXPECT_EQ(counts, (std::vector<std::string>{"Downloaded 10/11 files", "Downloaded 11/11 files"}));
  EXPECT_EQ(fileRequests().size(), 11u);

  // Live reports carry the index of the file in flight; each finished file adds one report with
  // the files done and the bytes done so far.
  double total = 0;
  for (const double size : sizes) total += size;
  double cumulative = 0;
  std::vector<std::int64_t> finished;
  for (const DownloadProgress& p : reports) {
    if (p.phase.kind == DownloadPhase::Kind::listing) continue;
    ASSERT_EQ(p.phase.kind, DownloadPhase::Kind::downloading);
    EXPECT_LE(p.fractionCompleted, 0.5);
    // A report counts as a completion when completedFiles is one more than the files finished so
    // far and the fraction equals half the bytes done over the total. For example, part00
    // finishing gives 0.5 * 10 / total. Because sizes is indexed by the finished count, the check
    // also requires files to finish in publish order.
    if (p.phase.completedFiles == static_cast<std::int64_t>(finished.size()) + 1 &&
        p.fractionCompleted == 0.5 * (cumulative + sizes[finished.size()]) / total) {
      cumulative += sizes[finished.size()];
      finished.push_back(p.phase.completedFiles);
    } else {
      // Any other report is a live report for the file in flight, so its completed count must
      // equal the files already finished.
      EXPECT_EQ(p.phase.completedFiles, static_cast<std::int64_t>(finished.size()));
    }
  }
  // All eleven files must finish in order, and the last report must reach 0.5 exactly, the end of
  // the download half.
  EXPECT_EQ(finished, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_DOUBLE_EQ(reports.back().fractionCompleted, 0.5);
}

// The pin is kPinned, but both the marker file and the download record name another revision. The
// whole folder must be emptied and refetched, so stale.json disappears and the marker is
// rewritten.
TEST_F(ModelHubTest, PinnedRepositoryWithAnotherMarkerIsEmptiedAndFetchedAgain) {
  pinSortformer(kPinned);
  publishBundle(kSortformer, kPinned, kModel);
  cacheBundle(sortformerFolder(), kModel);
  testsupport::writeBytes(sortformerFolder() / "stale.json", "{}");
  testsupport::writeBytes(sortformerFolder() / ModelCache::kRevisionMarkerName, "feedfacefeedface\n");
  recordDownload("feedfacefeedface");

  downloadSortformer({});

  // The marker is written as the revision followed by a newline.
  EXPECT_EQ(testsupport::fileBytes(sortformerFolder() / ModelCache::kRevisionMarkerName), std::string(kPinned) + "\n");
  EXPECT_FALSE(fs::exists(sortformerFolder() / "stale.json"));
  // Only the three bundle files are requested; the stale local copies were not trusted.
  EXPECT_EQ(fileRequests().size(), 3u);  // coremldata.bin, metadata.json, model.onnx
  EXPECT_EQ(testsupport::fileBytes(sortformerFolder() / "Model.mlmodelc/model.onnx"), testsupport::fileBytes(bundle_ / "model.onnx"));
}

// Neither required root file exists on the hub. The download must still fetch the bundle first and
// only then fail.
TEST_F(ModelHubTest, RequiredFileThatExistsNowhereFailsAfterTheOtherFiles) {
  publishBundle(kSortformer, "main", kModel);
  try {
    downloadSortformer({"zeta.json", "alpha.json"});
    FAIL() << "no error";
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.errorCase(), DownloadError::Case::modelNotFound);
    // The error names alpha.json, even though zeta.json comes first in the request.
    EXPECT_EQ(error.path(), "alpha.json");
  }
  // What arrived waits in staging; nothing took the place of the set.
  EXPECT_TRUE(fs::exists(ModelCache::stagingFolder(root(), "sortformer") / "Model.mlmodelc/model.onnx"));
  EXPECT_FALSE(fs::exists(sortformerFolder()));
  EXPECT_FALSE(logged("Downloaded all required models for sortformer"));
}

// With offline mode on, the download must refuse before it reports progress, sends a request,
// creates a folder or writes a log line.
TEST_F(ModelHubTest, OfflineDownloadFailsBeforeAnyProgressOrRequest) {
  ModelHub::setOfflineMode(true);
  bool reported = false;
  try {
    downloadSortformer({}, [&](const DownloadProgress&) { reported = true; });
    FAIL() << "no error";
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.errorCase(), DownloadError::Case::networkDisabled);
    EXPECT_EQ(error.operation(), "download(sortformer)");
    // The message text is built from the operation name shown just above.
    EXPECT_STREQ(error.what(), "TesselAudio offline mode: download(sortformer) blocked");
  }
  EXPECT_FALSE(reported);
  EXPECT_TRUE(hub_.requests().empty());
  EXPECT_FALSE(fs::exists(sortformerFolder()));
  EXPECT_TRUE(messages().empty());
}

// Each listing entry below is one kind of path that leaves the repository folder: a parent step,
// an absolute path, a nested parent step or an empty segment. Each must be rejected while the
// listing is read.
TEST_F(ModelHubTest, HostileListingPathsFailBeforeAnyFileWork) {
  const char* paths[] = {"../escape.json", "/etc/escape.json", "Model.mlmodelc/../../escape.json",
                         "Model.mlmodelc//escape.json"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    // A fresh HubFake per path, reached through setBaseURL, so that one raw entry never leaks into
    // the next case.
    HubFake hub;
    ModelRegistry::setBaseURL(hub.baseURL());
    hub.putFile(kSortformer, "main", {"Model.mlmodelc/model.onnx", "onnx"});
    // The entry is added to the root listing with size 4, beside an ordinary model.onnx.
    hub.addRawEntries(kSortformer, "", nlohmann::json::array({{{"path", path}, {"type", "file"}, {"size", 4}}}));
    try {
      downloadSortformer({});
      FAIL() << "no error";
    } catch (const DownloadError& error) {
      EXPECT_EQ(error.errorCase(), DownloadError::Case::invalidResponse);
    }
    // No /resolve/ target may be requested, which means no file fetch starts before the rejection.
    for (const auto& request : hub.requests()) EXPECT_EQ(request.target.find("/resolve/"), std::string::npos);
    // Nothing may be written at the escape target, either under the cache root or under the models
    // folder.
    EXPECT_FALSE(fs::exists(root() / "escape.json"));
    EXPECT_FALSE(fs::exists(models_.path() / "escape.json"));
  }
}

// --- loading -------------------------------------------------------------------------------

TEST_F(ModelHubTest, LoadModelsDownloadsAndReturnsTheModelsByName) {
  // Two bundles on the hub and an empty cache: the load first downloads both and then compiles
  // both.
  publishBundle(kSortformer, "main", kModel);
  publishBundle(kSortformer, "main", "Second.mlmodelc");
  std::vector<DownloadProgress> reports;
  std::mutex mutex;
  const auto handler = [&](const DownloadProgress& p) {
    std::scoped_lock lock(mutex);
    reports.push_back(p);
  };

  const auto models = loadSortformer({kModel, "Second.mlmodelc"}, handler);

  ASSERT_EQ(models.size(), 2u);
  ASSERT_TRUE(models.at(kModel));
  // The loaded model's configuration must carry CPU-only compute units with low-precision
  // accumulation allowed.
  EXPECT_EQ(models.at(kModel)->configuration().computeUnits, platform::MLComputeUnits::cpuOnly);
  EXPECT_TRUE(models.at(kModel)->configuration().allowLowPrecisionAccumulationOnGPU);
  ASSERT_TRUE(models.at("Second.mlmodelc"));
  // The missing list names both bundles in the order the caller passed them.
  EXPECT_TRUE(logged("Models missing or incomplete in cache at " + sortformerFolder().string() +
                     ": [\"Model.mlmodelc\", \"Second.mlmodelc\"]"));
  // The compile half is split evenly over the models: with two models each takes 0.25. The reports
  // are 0.5 before the first, 0.75 before the second and 1.0 with an empty name at the end.
  const std::vector<DownloadProgress> tail(reports.end() - 3, reports.end());
  EXPECT_EQ(tail, (std::vector<DownloadProgress>{{0.5, DownloadPhase::compiling(kModel)},
                                                 {0.75, DownloadPhase::compiling("Second.mlmodelc")},
                                                 {1.0, DownloadPhase::compiling("")}}));
  // Each compile line carries the time with two decimals and ends with the SystemInfo summary;
  // exactly one line is expected per bundle.
  const std::regex compiled("Compiled model (Model|Second)\\.mlmodelc in [0-9]+\\.[0-9]{2} ms :: (.*)");
  std::size_t compiledLines = 0;
  for (const std::string& m : messages(Level::info)) {
    std::smatch match;
    if (!std::regex_match(m, match, compiled)) continue;
    ++compiledLines;
    EXPECT_EQ(match[2].str(), SystemInfo::summary());
  }
  EXPECT_EQ(compiledLines, 2u);

  // A complete cache: no request, the download phase reported as done at once.
  hub_.clearRequests();
  reports.clear();
  const auto again = loadSortformer({kModel}, handler);
  EXPECT_EQ(again.size(), 1u);
  EXPECT_TRUE(hub_.requests().empty());
  EXPECT_TRUE(logged("Found sortformer locally, no download needed"));
  EXPECT_EQ(reports, (std::vector<DownloadProgress>{{0.5, DownloadPhase::downloading(0, 0)},
                                                    {0.5, DownloadPhase::compiling(kModel)},
                                                    {1.0, DownloadPhase::compiling("")}}));

  reports.clear();
  // An empty request returns an empty map and reports only the skipped download half and the
  // closing compile report.
  EXPECT_TRUE(loadSortformer({}, handler).empty());
  EXPECT_EQ(reports, (std::vector<DownloadProgress>{{0.5, DownloadPhase::downloading(0, 0)},
                                                    {1.0, DownloadPhase::compiling("")}}));
}

TEST_F(ModelHubTest, CacheCheckFetchesWhatTheMarkerAndTheFilesCallFor) {
  // marker is the content written to the revision marker file, or nullopt for no marker file.
  // vocabularyCached decides whether vocab.json is already present before the load.
  struct Case {
    const char* name;
    bool pinned;
    std::optional<std::string> marker;
    bool vocabularyCached;
    const char* missing;  // the log line's list; empty when nothing is fetched
  };
  // Without a pin, only missing files are fetched. With a pin, a marker that is absent, different
  // or not valid UTF-8 makes the load fetch every required item. A marker equal to kPinned is
  // accepted with a trailing "\n" or "\r\n", and then only missing files are fetched.
  const Case cases[] = {
      {"main without marker fetches what is missing", false, std::nullopt, false, "[\"vocab.json\"]"},
      {"main without marker and complete", false, std::nullopt, true, ""},
      {"pinned without marker fetches everything", true, std::nullopt, true,
       "[\"Model.mlmodelc\", \"vocab.json\"]"},
      {"pinned with another marker fetches everything", true, std::string("another\n"), true,
       "[\"Model.mlmodelc\", \"vocab.json\"]"},
      {"marker that is not UTF-8 fetches everything", true, std::string("\xff\xfe") + kPinned, true,
       "[\"Model.mlmodelc\", \"vocab.json\"]"},
      {"matching marker with a line end fetches what is missing", true, std::string(kPinned) + "\n", false,
       "[\"vocab.json\"]"},
      {"matching marker and complete", true, std::string(kPinned) + "\r\n", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture per case, so the expected line is looked for only among this case's records.
    testsupport::SystemLogCapture log;
    const std::string revision = c.pinned ? kPinned : "main";
    // Overrides are reset in every case so that an unpinned case does not inherit the previous
    // case's pin.
    ModelRegistry::setRevisionOverrides(c.pinned ? std::map<std::string, std::string>{{kSortformer, kPinned}}
                                                 : std::map<std::string, std::string>{});
    publishBundle(kSortformer, revision, kModel);
    hub_.putFile(kSortformer, revision, {"vocab.json", "{}"});
    // The folder is rebuilt from scratch so that each case starts from the exact layout its fields
    // describe.
    fs::remove_all(sortformerFolder());
    cacheBundle(sortformerFolder(), kModel);
    if (c.vocabularyCached) testsupport::writeBytes(sortformerFolder() / "vocab.json", "{}");
    if (c.marker) testsupport::writeBytes(sortformerFolder() / ModelCache::kRevisionMarkerName, *c.marker);
    recordDownload(revision);

    int loads = 0;
    // The check covers both the bundle and vocab.json, and the load step only counts calls.
    ModelHub::loadWithRecovery(Repo::sortformer, root(), {kModel, "vocab.json"}, std::string(kModel),
                               DownloadConfig::default_(), {}, [&] { ++loads; }, {});

    // The load step runs once in every case, so no case ends up in the recovery path.
    EXPECT_EQ(loads, 1);
    std::vector<std::string> lines;
    for (const auto& record : log.records()) lines.push_back(record.message);
    const std::string found = "Found sortformer locally, no download needed";
    const std::string missing =
        "Models missing or incomplete in cache at " + sortformerFolder().string() + ": " + c.missing;
    // An empty missing list means the check passed, so the "found locally" line is expected
    // instead.
    if (std::string(c.missing).empty()) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), found), lines.end());
    } else {
      EXPECT_NE(std::find(lines.begin(), lines.end(), missing), lines.end());
    }
    // Whichever branch ran, vocab.json must be present afterwards.
    EXPECT_TRUE(fs::exists(sortformerFolder() / "vocab.json"));
  }
}

// The marker matches the pin, but model.onnx is damaged, and leftover .partial and .etag files sit
// beside the bundle.
TEST_F(ModelHubTest, DamagedDownloadedModelIsFetchedAgainAndLoaded) {
  pinSortformer(kPinned);
  publishBundle(kSortformer, kPinned, kModel);
  cacheBundle(sortformerFolder(), kModel);
  testsupport::writeBytes(sortformerFolder() / "Model.mlmodelc/model.onnx", "not a network");
  testsupport::writeBytes(sortformerFolder() / "Model.mlmodelc.partial", "half");
  testsupport::writeBytes(sortformerFolder() / "Model.mlmodelc.partial.etag", "\"e\"");
  testsupport::writeBytes(sortformerFolder() / "keep.json", "{}");
  testsupport::writeBytes(sortformerFolder() / ModelCache::kRevisionMarkerName, std::string(kPinned) + "\n");
  recordDownload(kPinned);

  // The first open fails on the damaged network, and the recovery deletes and refetches only
  // Model.mlmodelc.
  const auto models = loadSortformer({kModel});

  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(countStartingWith("First load failed: "), 1u);
  EXPECT_TRUE(logged("Deleting Model.mlmodelc and re-downloading\u2026"));
  // The recovery also removes the bundle's partial file and its etag sidecar, but leaves the
  // unrelated keep.json and the marker untouched.
  EXPECT_FALSE(fs::exists(sortformerFolder() / "Model.mlmodelc.partial"));
  EXPECT_FALSE(fs::exists(sortformerFolder() / "Model.mlmodelc.partial.etag"));
  EXPECT_TRUE(fs::exists(sortformerFolder() / "keep.json"));
  EXPECT_EQ(testsupport::fileBytes(sortformerFolder() / ModelCache::kRevisionMarkerName), std::string(kPinned) + "\n");
  EXPECT_EQ(testsupport::fileBytes(sortformerFolder() / "Model.mlmodelc/model.onnx"), testsupport::fileBytes(bundle_ / "model.onnx"));
}

// Within a scope the folder is checked once; what changes behind the scope's back fails to open,
// and the recovery's purge makes the next check real again.
TEST_F(ModelHubTest, CacheCheckScopeTrustsItsCheckUntilAPurge) {
  // Both bundles are cached and the download is recorded, so the first checks pass without any
  // request.
  publishBundle(kSortformer, "main", kModel);
  publishBundle(kSortformer, "main", "Second.mlmodelc");
  cacheBundle(sortformerFolder(), kModel);
  cacheBundle(sortformerFolder(), "Second.mlmodelc");
  recordDownload();
  const std::vector<std::string> wholeModel = {"Model.mlmodelc/coremldata.bin", "Model.mlmodelc/metadata.json",
                                                "Model.mlmodelc/model.onnx"};
  // Returns the paths of the file requests since the last call, sorted, and clears the request
  // list.
  const auto fetched = [&] {
    std::vector<std::string> names;
    // 14 is the length of "/resolve/main/", so each name is the path inside the repository.
    for (const std::string& target : fileRequests()) names.push_back(target.substr(target.rfind("/resolve/main/") + 14));
    hub_.clearRequests();
    std::sort(names.begin(), names.end());
    return names;
  };
  {
    const ModelHub::CacheCheckScope scope;
    // Inside the scope the folder is checked on the first load, and that result is reused for the
    // second.
    EXPECT_EQ(loadSortformer({kModel}).size(), 1u);
    EXPECT_EQ(loadSortformer({"Second.mlmodelc"}).size(), 1u);
    EXPECT_TRUE(fetched().empty());

    fs::remove_all(sortformerFolder() / kModel);
    // The bundle is gone, but the scope still trusts its earlier check. The open therefore fails
    // first, and the recovery then refetches the three bundle files.
    EXPECT_EQ(loadSortformer({kModel}).size(), 1u);
    EXPECT_EQ(countStartingWith("First load failed: "), 1u);
    EXPECT_EQ(fetched(), wholeModel);

    fs::remove_all(sortformerFolder() / "Second.mlmodelc");
    // After the purge the check is real again. This load asks only for Model.mlmodelc, so the
    // missing Second.mlmodelc causes no fetch.
    EXPECT_EQ(loadSortformer({kModel}).size(), 1u);
    EXPECT_TRUE(fetched().empty());
  }
  // Without the scope the check sees the gap itself: no failed load first.
  fs::remove_all(sortformerFolder() / kModel);
  EXPECT_EQ(loadSortformer({kModel}).size(), 1u);
  // countStartingWith counts over the whole test, so the count staying at 1 means this load had no
  // failed first attempt.
  EXPECT_EQ(countStartingWith("First load failed: "), 1u);
  EXPECT_TRUE(logged("Models missing or incomplete in cache at " + sortformerFolder().string() +
                     ": [\"Model.mlmodelc\"]"));
  EXPECT_EQ(fetched(), wholeModel);
  // The total covers every load in the test, inside and outside the scope.
  EXPECT_EQ(countStartingWith("Found sortformer locally, no download needed"), 5u);
}

TEST_F(ModelHubTest, SecondFailureRunsTheSizeDiagnosisAndPassesTheSecondErrorOn) {
  // The fetched network does not open either: it never takes the place of the one there.
  publishBundle(kSortformer, "main", kModel, "bad a network");
  cacheBundle(sortformerFolder(), kModel);
  testsupport::writeBytes(sortformerFolder() / "Model.mlmodelc/model.onnx", "not a network");
  recordDownload();

  try {
    loadSortformer({kModel});
    FAIL() << "no error";
  } catch (const platform::MLModelError& error) {
    EXPECT_EQ(error.errorCode(), platform::MLModelError::Code::invalidModel);
  }
  // The original network stays in place, and the .sortformer.incoming folder is gone after the
  // failure.
  EXPECT_EQ(testsupport::fileBytes(sortformerFolder() / "Model.mlmodelc/model.onnx"), "not a network");
  EXPECT_FALSE(fs::exists(root() / ".sortformer.incoming"));
  // Local "not a network" and published "bad a network" are both 13 bytes, so all three bundle
  // files match their published sizes and the intact-download line is logged.
  EXPECT_TRUE(logged("Load still failing but all 3 required sortformer files match their published HuggingFace "
                     "sizes \u2014 the download is intact and re-downloading cannot fix this. The model likely "
                     "cannot run on this hardware/OS; try a different precision or variant."));
}

// vocab.json is 3 bytes locally against 10 published, model.onnx matches at 6 bytes, and
// unrelated.json is not required.
TEST_F(ModelHubTest, SizeDiagnosisTellsATruncatedCacheAndStaysQuietOffline) {
  hub_.putFile(kSortformer, "main", {"vocab.json", "0123456789"});
  hub_.putFile(kSortformer, "main", {"Model.mlmodelc/model.onnx", "abcdef"});
  hub_.putFile(kSortformer, "main", {"unrelated.json", "0123456789"});
  testsupport::writeBytes(sortformerFolder() / "vocab.json", "012");
  testsupport::writeBytes(sortformerFolder() / "Model.mlmodelc/model.onnx", "abcdef");

  // Offline mode makes the diagnosis do nothing: no log line and no request.
  ModelHub::setOfflineMode(true);
  ModelHub::logLoadFailureSizeDiagnosis(Repo::sortformer, root(), {kModel, "vocab.json"});
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(hub_.requests().empty());

  ModelHub::setOfflineMode(false);
  ModelHub::logLoadFailureSizeDiagnosis(Repo::sortformer, root(), {kModel, "vocab.json"});
  // Only the short file is listed, as local/published bytes, and the line is logged at error
  // level.
  EXPECT_EQ(messages(Level::error),
            (std::vector<std::string>{"Load still failing and 1 sortformer file(s) are smaller than their published "
                                      "HuggingFace size \u2014 the cache is truncated; clear it (ModelHub.clearCache) "
                                      "and re-download: vocab.json (3/10 bytes)"}));

  // The diagnosis needs the listing; when the hub at this address cannot be reached, one
  // "unavailable" line is logged instead.
  ModelRegistry::setBaseURL("http://127.0.0.1:9");
  ModelHub::logLoadFailureSizeDiagnosis(Repo::sortformer, root(), {kModel});
  EXPECT_EQ(countStartingWith("Load-failure size diagnosis unavailable: "), 1u);
}

// Each error below is expected to keep the cache as it is, skip the retry and pass the error on.
// The expected log line is the listed prefix followed by the error's description.
TEST_F(ModelHubTest, PreservingFailuresKeepTheCacheAndPassOn) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    Level level;
    const char* line;
  };
  // Warnings reach the system log as errors.
  const Case cases[] = {
      {"cancellation", std::make_exception_ptr(platform::CancellationError()), Level::info,
       "Load cancelled; preserving model cache. "},
      {"invalid artifact", std::make_exception_ptr(DownloadError::invalidArtifact("m.bin", "html")), Level::error,
       "Load failed with transient network error; preserving model cache for resume. "},
      {"stall", std::make_exception_ptr(DownloadError::stalled("m.bin", 120)), Level::error,
       "Load failed with transient network error; preserving model cache for resume. "},
      {"server error",
       std::make_exception_ptr(DownloadError::downloadFailed(
           "m.bin", std::make_exception_ptr(platform::HttpStatusError(503)))),
       Level::error, "Load failed with transient network error; preserving model cache for resume. "},
      {"lost connection",
       std::make_exception_ptr(platform::TransportError(platform::TransportError::Code::networkConnectionLost,
                                                        "http://127.0.0.1/")),
       Level::error, "Load failed with transient network error; preserving model cache for resume. "},
      {"cache-preserving error", std::make_exception_ptr(PreservingError(true)), Level::error,
       "Load failed for a reason outside the model cache; preserving it. "},
  };
  // The cache is laid out once, and every case must leave it identical to this snapshot.
  cacheBundle(sortformerFolder(), kModel);
  testsupport::writeBytes(sortformerFolder() / "vocab.json", "{}");
  const auto before = sortedFilesBelow(sortformerFolder());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::SystemLogCapture log;
    int loads = 0;
    // The load step runs once and rethrows the case's error.
    EXPECT_ANY_THROW(ModelHub::loadWithRecovery(Repo::sortformer, root(), {kModel, "vocab.json"},
                                                std::string(kModel), DownloadConfig::default_(), {},
                                                [&] {
                                                  ++loads;
                                                  std::rethrow_exception(c.error);
                                                },
                                                {}));
    EXPECT_EQ(loads, 1);
    // No file may be added, removed or renamed, and no request may be sent.
    EXPECT_EQ(sortedFilesBelow(sortformerFolder()), before);
    EXPECT_TRUE(hub_.requests().empty());
    bool found = false;
    for (const auto& record : log.records()) {
      if (record.message.rfind(c.line, 0) == 0) {
        found = true;
        EXPECT_EQ(record.level, c.level);
        // The full line is the prefix plus the description found through Error::recordOf for the
        // thrown error.
        EXPECT_EQ(record.message, c.line + std::string(platform::Error::recordOf(c.error)->description()));
      }
      // A preserving failure must never be logged as a failed first load, which is the recovery
      // path.
      EXPECT_EQ(record.message.rfind("First load failed", 0), std::string::npos);
    }
    EXPECT_TRUE(found);
  }
}

// PreservingError(false) is a failure that does not preserve the cache. The whole folder is
// therefore deleted, the set is downloaded again and the load step runs a second time.
TEST_F(ModelHubTest, LoadWithRecoveryDeletesTheWholeFolderBeforeItsOneRetry) {
  publishBundle(kSortformer, "main", kModel);
  hub_.putFile(kSortformer, "main", {"vocab.json", "{}"});
  cacheBundle(sortformerFolder(), kModel);
  testsupport::writeBytes(sortformerFolder() / "vocab.json", "{}");
  testsupport::writeBytes(sortformerFolder() / "stale.bin", "old");
  recordDownload();

  int loads = 0;
  // The template argument is the load step's result type, which loadWithRecovery returns after the
  // retry.
  const int result = ModelHub::loadWithRecovery<int>(
      Repo::sortformer, root(), {kModel, "vocab.json"}, std::string(kModel), DownloadConfig::default_(), {},
      [&] {
        if (++loads == 1) throw PreservingError(false);
        return 42;
      },
      {});

  EXPECT_EQ(result, 42);
  EXPECT_EQ(loads, 2);
  // "bad weights" is the description that PreservingError(false) produces in the logged line.
  EXPECT_EQ(countStartingWith("First load failed: bad weights"), 1u);
  EXPECT_TRUE(logged("Deleting cache and re-downloading\u2026"));
  // stale.bin is not published, so its absence shows the whole folder was deleted rather than only
  // the required items.
  EXPECT_FALSE(fs::exists(sortformerFolder() / "stale.bin"));
  EXPECT_TRUE(fs::exists(sortformerFolder() / "Model.mlmodelc/model.onnx"));
  EXPECT_TRUE(fs::exists(sortformerFolder() / "vocab.json"));
}

// The bundle has coremldata and weights but no model.onnx, and no download record is written.
TEST_F(ModelHubTest, CachedBundleWithoutOnnxIsKeptOnEveryRoad) {
  fs::create_directories(sortformerFolder() / kModel);
  testsupport::writeBytes(sortformerFolder() / kModel / "coremldata.bin", "coreml");
  testsupport::writeBytes(sortformerFolder() / kModel / "weights/weight.bin", "weights");
  const auto before = sortedFilesBelow(sortformerFolder());

  try {
    ModelHub::openCompiledModel(sortformerFolder() / kModel, {});
    FAIL() << "no error";
  } catch (const UnsupportedModelFormatError& error) {
    // The format error marks itself as cache-preserving, and its description names both the bundle
    // and model.onnx.
    EXPECT_TRUE(error.preservesModelCache());
    EXPECT_NE(error.description().find("Model.mlmodelc"), std::string::npos);
    EXPECT_NE(error.description().find("model.onnx"), std::string::npos);
  }

  // A bundle without its network is not there at all; a set that was not downloaded here is not
  // fetched into.
  EXPECT_THROW(loadSortformer({kModel}), DownloadError);
  EXPECT_THROW(ModelHub::loadWithRecovery(Repo::sortformer, root(), {kModel}, std::string(kModel),
                                          DownloadConfig::default_(), {},
                                          [&] { ModelHub::openCompiledModel(sortformerFolder() / kModel, {}); }, {}),
               DownloadError);

  EXPECT_EQ(sortedFilesBelow(sortformerFolder()), before);
  EXPECT_TRUE(hub_.requests().empty());
  // One line per call above: two in all.
  EXPECT_EQ(countStartingWith("The model set at " + sortformerFolder().string() +
                              " was not downloaded here and is left as it is; it lacks [\"Model.mlmodelc\"]"),
            2u);
  EXPECT_EQ(countStartingWith("First load failed"), 0u);
}

// A network that exists but is garbage must surface as MLModelError with invalidModel. The first
// handler fails the test if the unsupported-format error is thrown instead.
TEST_F(ModelHubTest, DamagedNetworkStaysAnOrdinaryLoadError) {
  cacheBundle(sortformerFolder(), kModel);
  testsupport::writeBytes(sortformerFolder() / "Model.mlmodelc/model.onnx", "garbage");
  try {
    ModelHub::openCompiledModel(sortformerFolder() / kModel, {});
    FAIL() << "no error";
  } catch (const UnsupportedModelFormatError&) {
    FAIL() << "taken for an unsupported format";
  } catch (const platform::MLModelError& error) {
    EXPECT_EQ(error.errorCode(), platform::MLModelError::Code::invalidModel);
  }
}

// Runs in a process of its own, so the host line has not been written yet.
TEST_F(ModelHubTest, ConcurrentFirstLoadsWriteOneHostLine) {
  // Only a cached bundle; the threads never need the hub.
  cacheBundle(sortformerFolder(), kModel);
  {
    // jthreads join when this block ends, so both loads have finished before the count.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([this] { EXPECT_EQ(loadSortformer({kModel}).size(), 1u); });
    }
  }
  // Two first loads at the same time still write the host line once.
  EXPECT_EQ(countStartingWith("Host environment: "), 1u);
  EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(ModelHubTest, TransientAndCancelledLoadsKeepTheCache) {
  struct Case {
    const char* name;
    std::function<void(HubFake&)> breakHub;
    bool cancel;
    Level level;
    const char* line;
  };
  // The refused case has no hub at all and points at an address that cannot be reached. The
  // rate-limited case replaces the root listing page with a 503. The cancelled case requests a
  // stop before the load starts.
  const Case cases[] = {
      {"refused connection", nullptr, false, Level::error,
       "Load failed with transient network error; preserving model cache for resume. "},
      {"rate-limited listing",
       [](HubFake& hub) { hub.replacePage(kSortformer, "", 0, HubFake::Reply{503, "text/plain", "busy", "1"}); },
       false, Level::error, "Load failed with transient network error; preserving model cache for resume. "},
      {"cancelled", [](HubFake&) {}, true, Level::info, "Load cancelled; preserving model cache. "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HubFake hub;
    // Only the cases with a hub publish to it and then break it.
    if (c.breakHub) {
      ModelRegistry::setBaseURL(hub.baseURL());
      publishBundle(kSortformer, "main", kModel);
      c.breakHub(hub);
    } else {
      ModelRegistry::setBaseURL("http://127.0.0.1:9");
    }
    fs::remove_all(sortformerFolder());
    // The bundle lacks a finished model.onnx, so the load must attempt a download, which then
    // fails or is cancelled.
    testsupport::writeBytes(sortformerFolder() / "Model.mlmodelc/coremldata.bin", "onnx\n");
    // The partial network and its etag must survive each case, so that a later download can resume
    // from them.
    testsupport::writeBytes(sortformerFolder() / "Model.mlmodelc/model.onnx.partial", "half");
    testsupport::writeBytes(sortformerFolder() / "Model.mlmodelc/model.onnx.partial.etag", "\"e\"");
    recordDownload();
    const auto before = sortedFilesBelow(sortformerFolder());
    testsupport::SystemLogCapture log;
    std::stop_source stop;
    if (c.cancel) stop.request_stop();

    // The stop token goes into the load; in the cancelled case it is already stopped.
    EXPECT_ANY_THROW(loadSortformer({kModel}, {}, stop.get_token()));

    // The folder must match the snapshot, and no line may speak of a failed first load or a
    // deletion.
    EXPECT_EQ(sortedFilesBelow(sortformerFolder()), before);
    std::size_t lines = 0;
    for (const auto& record : log.records()) {
      EXPECT_EQ(record.message.rfind("First load failed", 0), std::string::npos);
      EXPECT_EQ(record.message.rfind("Deleting", 0), std::string::npos);
      if (record.message.rfind(c.line, 0) != 0) continue;
      ++lines;
      EXPECT_EQ(record.level, c.level);
    }
    // Exactly one preserving line, at the case's level.
    EXPECT_EQ(lines, 1u);
  }
}

TEST_F(ModelHubTest, OfflineLoadWithFilesMissingFailsWithModelMissing) {
  // Only a partial network is present, so the bundle counts as missing.
  testsupport::writeBytes(sortformerFolder() / "Model.mlmodelc/model.onnx.partial", "half");
  recordDownload();
  ModelHub::setOfflineMode(true);
  try {
    loadSortformer({kModel});
    FAIL() << "no error";
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.errorCase(), DownloadError::Case::modelMissing);
    EXPECT_EQ(error.repo(), "sortformer");
    // missing() lists what the check found absent.
    EXPECT_EQ(error.missing(), std::vector<std::string>{kModel});
    const std::string offline = "Offline mode: required models missing or incomplete at " +
                                sortformerFolder().string() + ": [\"Model.mlmodelc\"]";
    const std::string blocked = "Offline mode: load failed and re-download blocked. " + error.description();
    std::vector<std::string> lines = messages(Level::error);
    // Only lines beginning with "Offline mode: " are kept. They must be the missing-files line and
    // then the blocked line, which carries the error's description.
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const std::string& m) { return m.rfind("Offline mode: ", 0) != 0; }),
                lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{offline, blocked}));
  }
  EXPECT_TRUE(hub_.requests().empty());

  // loadWithRecovery refuses the same way and never runs its load step.
  bool loaded = false;
  // loadWithRecovery fails the same way before its load step is called.
  EXPECT_THROW(ModelHub::loadWithRecovery(Repo::sortformer, root(), {kModel}, std::string(kModel),
                                          DownloadConfig::default_(), {}, [&] { loaded = true; }, {}),
               DownloadError);
  EXPECT_FALSE(loaded);

  // A complete cache loads offline without a word about it.
  fs::remove_all(sortformerFolder());
  cacheBundle(sortformerFolder(), kModel);
  testsupport::SystemLogCapture log;
  EXPECT_EQ(loadSortformer({kModel}).size(), 1u);
  for (const auto& record : log.records()) EXPECT_EQ(record.message.find("Offline"), std::string::npos);
}

// Absent.mlmodelc exists nowhere on the hub, so the first attempt fails and the retry's download
// fails again.
TEST_F(ModelHubTest, ModelMissingOnTheHubIsRetriedOnceThenDiagnosed) {
  publishBundle(kSortformer, "main", kModel);
  try {
    loadSortformer({kModel, "Absent.mlmodelc"});
    FAIL() << "no error";
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.errorCase(), DownloadError::Case::modelNotFound);
    EXPECT_EQ(error.path(), "Absent.mlmodelc");
  }
  EXPECT_EQ(countStartingWith("First load failed: "), 1u);
  // The deletion names every required item, in the order asked for.
  EXPECT_TRUE(logged("Deleting Model.mlmodelc, Absent.mlmodelc and re-downloading\u2026"));
  // Two download lines: the first load and the single retry.
  EXPECT_EQ(countStartingWith("Downloading sortformer from HuggingFace..."), 2u);
  // The diagnosis counts only the three published bundle files, all matching in size.
  EXPECT_EQ(countStartingWith("Load still failing but all 3 required sortformer files match"), 1u);
}

TEST_F(ModelHubTest, CancelledSecondLoadGetsNoDiagnosis) {
  publishBundle(kSortformer, "main", kModel);
  cacheBundle(sortformerFolder(), kModel);
  recordDownload();
  int loads = 0;
  // The first attempt fails with a non-preserving error, and the retry is cancelled.
  EXPECT_THROW(ModelHub::loadWithRecovery(Repo::sortformer, root(), {kModel}, std::string(kModel),
                                          DownloadConfig::default_(), {},
                                          [&] {
                                            if (++loads == 1) throw PreservingError(false);
                                            throw platform::CancellationError();
                                          },
                                          {}),
               platform::CancellationError);
  EXPECT_EQ(loads, 2);
  // A cancelled second attempt gets no size diagnosis, neither the result line nor the unavailable
  // line.
  EXPECT_EQ(countStartingWith("Load still failing"), 0u);
  EXPECT_EQ(countStartingWith("Load-failure size diagnosis"), 0u);
}

TEST_F(ModelHubTest, LoadWithRecoveryChecksItsFilesButDownloadsTheCatalogueSet) {
  publishBundle(kSortformer, "main", kModel);
  hub_.putFile(kSortformer, "main", {"vocab.json", "{}"});

  int loads = 0;
  // Only vocab.json is checked, but the download brings the whole set the variant calls for,
  // bundle included.
  ModelHub::loadWithRecovery(Repo::sortformer, root(), {"vocab.json"}, std::string(kModel),
                             DownloadConfig::default_(), {}, [&] { ++loads; }, {});
  EXPECT_EQ(loads, 1);
  EXPECT_TRUE(fs::exists(sortformerFolder() / "vocab.json"));
  EXPECT_TRUE(fs::exists(sortformerFolder() / "Model.mlmodelc/model.onnx"));

  // Only the caller's files are checked: a lost bundle goes unnoticed here.
  fs::remove_all(sortformerFolder() / kModel);
  hub_.clearRequests();
  ModelHub::loadWithRecovery(Repo::sortformer, root(), {"vocab.json"}, std::string(kModel),
                             DownloadConfig::default_(), {}, [&] { ++loads; }, {});
  EXPECT_EQ(loads, 2);
  EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(ModelHubTest, LoadWithRecoveryPassesADownloadFailureOnWithoutRecovery) {
  int loads = 0;
  // Nothing is published, so the first download fails with modelNotFound before any load.
  try {
    ModelHub::loadWithRecovery(Repo::sortformer, root(), {kModel}, std::string(kModel), DownloadConfig::default_(),
                               {}, [&] { ++loads; }, {});
    FAIL() << "no error";
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.errorCase(), DownloadError::Case::modelNotFound);
  }
  // The load step never ran and no recovery was logged, so the download failure passes straight
  // on.
  EXPECT_EQ(loads, 0);
  EXPECT_EQ(countStartingWith("First load failed"), 0u);
}

TEST_F(ModelHubTest, LoadModelsOnceNeverCompilesAndRefusesAPlainFile) {
  publishBundle(kSortformer, "main", kModel);
  hub_.putFile(kSortformer, "main", {"vocab.json", "{}"});
  // A bundle with coremldata only and no network, marked as downloaded here.
  testsupport::writeBytes(sortformerFolder() / "CoreML.mlmodelc/coremldata.bin", "coreml");
  recordDownload();

  struct Case {
    const char* name;
    const char* model;
    const char* description;
  };
  // Each case pairs a second item with the FileError description expected from loadModelsOnce: a
  // plain file is refused as a model path, and a bundle without model.onnx is refused as missing
  // its network.
  const Case cases[] = {
      {"plain file", "vocab.json", "Model path is not a directory: vocab.json"},
      {"bundle without its network", "CoreML.mlmodelc", "Missing model.onnx in model: CoreML.mlmodelc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // kModel comes first and is valid, so the failure comes from the second item.
      ModelHub::loadModelsOnce(Repo::sortformer, {kModel, c.model}, root(), platform::MLComputeUnits::cpuOnly,
                               std::string(kModel));
      FAIL() << "no error";
    } catch (const platform::FileError& error) {
      EXPECT_EQ(error.code(), platform::FileError::fileReadCorruptFile);
      EXPECT_EQ(error.description(), c.description);
    }
  }
  // The bundle without its network is never compiled.
  EXPECT_EQ(countStartingWith("Compiled model CoreML"), 0u);
}

}  // namespace
}  // namespace tesselaudio
