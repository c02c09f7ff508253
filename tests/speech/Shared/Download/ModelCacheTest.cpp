/*
 * Tests the model-cache helpers against real files in a temporary folder. The areas covered are
 * the revision marker that decides whether a repository folder is kept or wiped before a download,
 * completeness checks of required names and bundles, purges of corrupted entries and their partial
 * files, robust folder creation, size diagnosis, missing-file classification, file hashing, and
 * adoption of older folders that carry no marker. The fixture supplies the temporary folder, a
 * capture of system log records and a repo() path below it. logLines() turns captured
 * "DownloadUtils" records into "info:"/"error:" strings so tests compare log output exactly.
 * LegacyCacheTest adds listing entries whose content ids are computed from the bytes written.
 */
#include "speech/Shared/Download/ModelCache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "platform/sys/FileError.h"
#include "speech/Shared/AppLogger.h"
#include "speech/Shared/Download/DownloadError.h"
#include "tests/support/HubFake.h"
#include "tests/support/ModelBuilder.h"
#include "tests/support/SystemLogCapture.h"
#include "tests/support/TemporaryFolder.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
using platform::FileError;
using testsupport::HubFake;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Kind = RemoteFile::ContentID::Kind;

// Creates missing parent folders and truncates any existing file. A failed write throws, so a
// broken setup shows as a test error instead of a misleading result.
void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Every item below `root` (links as themselves), as sorted relative paths.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> items;
  // The root is checked without following a link, and an absent root yields an empty set instead
  // of making the iterator constructor throw.
  if (!fs::exists(fs::symlink_status(root))) return items;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Paths are relative and use generic separators, for example "Encoder.mlmodelc/weights". The
    // set keeps them sorted, which the ElementsAre checks depend on.
    items.insert(it->path().lexically_relative(root).generic_string());
  }
  return items;
}

// The error thrown by `body`, seen as an Error record; fails the test when nothing is thrown.
template <typename Body>
std::shared_ptr<const platform::Error> thrown(Body body) {
  try {
    body();
  } catch (...) {
    // When recordOf yields nothing, the exception is of another type. The test then fails and gets
    // null, which is why callers ASSERT_NE on the result before using it.
    if (auto record = platform::Error::recordOf(std::current_exception())) return record;
    ADD_FAILURE() << "not an Error";
    return nullptr;
  }
  ADD_FAILURE() << "nothing thrown";
  return nullptr;
}

class ModelCacheTest : public ::testing::Test {
 protected:
  // Console mirroring is a static logger setting, so it is switched off for each test and restored
  // in TearDown to leave later tests unaffected.
  void SetUp() override { AppLogger::setMirrorsToConsole(false); }
  void TearDown() override { AppLogger::setMirrorsToConsole(true); }

  fs::path repo() const { return folder_ / "Models" / "repo"; }

  // "info: <message>" or "error: <message>" (warnings are error records) of the delivery logger.
  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    for (const auto& record : log_.records()) {
      if (record.category != "DownloadUtils") continue;
      // Any level other than info is written as "error", so warnings and errors compare the same.
      const char* level = record.level == platform::SystemLog::Level::info ? "info" : "error";
      lines.push_back(std::string(level) + ": " + record.message);
    }
    return lines;
  }

  testsupport::TemporaryFolder folder_;
  testsupport::SystemLogCapture log_;
};

// --- Revision marker -------------------------------------------------------------------------

TEST_F(ModelCacheTest, PrepareForDownloadKeepsOrWipesByMarker) {
  // kept says whether the bundle file survives the call. markerAfter is the expected marker text,
  // or none when no marker may remain.
  struct Case {
    const char* name;
    std::optional<std::string> marker;  // none: no marker file
    std::string revision;
    bool kept;
    std::optional<std::string> markerAfter;
  };
  // Traces: "abc123\n  \n" still matches "abc123", so the folder and its original marker stay.
  // "ABC123" differs only in letter case, yet the folder is still wiped and the marker rewritten
  // as "abc123\n". With "main", no marker is ever written; an existing one causes a wipe and is
  // itself removed.
  const Case cases[] = {
      {"same revision with line feed and blanks", "abc123\n  \n", "abc123", true, "abc123\n  \n"},
      {"letter case differs", "ABC123\n", "abc123", false, "abc123\n"},
      {"another revision", "def456\n", "abc123", false, "abc123\n"},
      {"marker not UTF-8", "abc\xff\n", "abc\xff", false, "abc\xff\n"},
      {"pinned without marker", std::nullopt, "abc123", false, "abc123\n"},
      {"main with an old marker", "abc123\n", "main", false, std::nullopt},
      {"main without marker", std::nullopt, "main", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh folder because an earlier case may have wiped or kept content.
    fs::remove_all(repo());
    write(repo() / "model.mlmodelc/coremldata.bin", "m");
    if (c.marker) write(repo() / ModelCache::kRevisionMarkerName, *c.marker);

    ModelCache::prepareForDownload(repo(), c.revision);

    EXPECT_EQ(fs::exists(repo() / "model.mlmodelc/coremldata.bin"), c.kept);
    if (c.markerAfter) {
      EXPECT_EQ(testsupport::fileBytes(repo() / ModelCache::kRevisionMarkerName), *c.markerAfter);
    } else {
      EXPECT_FALSE(fs::exists(repo() / ModelCache::kRevisionMarkerName));
    }
    // After a wipe, a pinned revision leaves one item (the marker) and "main" leaves none.
    if (!c.kept) {  // a wiped folder holds the marker alone, no temporary files
      EXPECT_EQ(tree(repo()).size(), c.markerAfter ? 1u : 0u);
    }
  }
}

// Absent parents are created. A pinned revision leaves only the marker, while "main" leaves an
// empty folder.
TEST_F(ModelCacheTest, PrepareForDownloadCreatesAbsentFolders) {
  ModelCache::prepareForDownload(folder_ / "a/b/pinned", "abc123");
  EXPECT_THAT(tree(folder_ / "a/b/pinned"), ElementsAre(ModelCache::kRevisionMarkerName));
  ModelCache::prepareForDownload(folder_ / "a/b/main", "main");
  EXPECT_TRUE(fs::is_directory(folder_ / "a/b/main"));
  EXPECT_THAT(tree(folder_ / "a/b/main"), IsEmpty());
}

// A plain file in the middle of the path makes folder creation fail. The failure surfaces with the
// "POSIX" domain, and the blocking file keeps its bytes.
TEST_F(ModelCacheTest, PrepareForDownloadPassesFileSystemErrors) {
  write(folder_ / "blocker", "x");
  auto error = thrown([&] { ModelCache::prepareForDownload(folder_ / "blocker/repo", "abc123"); });
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain(), "POSIX");
  EXPECT_EQ(testsupport::fileBytes(folder_ / "blocker"), "x");
}

// repo() is a link with no marker behind it, so it is wiped: the link is replaced by a real folder
// and the marker written, while the file in the link's target stays.
TEST_F(ModelCacheTest, PrepareForDownloadRemovesALinkNotItsTarget) {
  write(folder_ / "elsewhere/keep.bin", "k");
  fs::create_directories(repo().parent_path());
  fs::create_directory_symlink(folder_ / "elsewhere", repo());
  ModelCache::prepareForDownload(repo(), "abc123");
  EXPECT_FALSE(fs::is_symlink(repo()));
  EXPECT_EQ(testsupport::fileBytes(folder_ / "elsewhere/keep.bin"), "k");
  EXPECT_EQ(testsupport::fileBytes(repo() / ModelCache::kRevisionMarkerName), "abc123\n");
}

// --- Completeness ----------------------------------------------------------------------------

TEST_F(ModelCacheTest, IncompleteFilesJudgesBundlesAndPlainNames) {
  // A ".partial.etag" file ends in ".etag", so it does not make Good.mlmodelc incomplete.
  write(repo() / "Good.mlmodelc/model.onnx", "c");
  write(repo() / "Good.mlmodelc/weights/weight.bin", "w");
  write(repo() / "Good.mlmodelc/weights/weight.bin.partial.etag", "\"e\"");
  write(repo() / "Partial.mlmodelc/model.onnx", "c");
  write(repo() / "Partial.mlmodelc/weights/weight.bin.partial", "w");
  write(repo() / "CoreMLOnly.mlmodelc/coremldata.bin", "c");
  write(repo() / "File.mlmodelc", "not a folder");
  write(repo() / "vocab.json", "{}");
  fs::create_directories(repo() / "tokenizer");

  // Expected: CoreMLOnly lacks model.onnx, File.mlmodelc is a file and not a folder, Missing and
  // absent.json do not exist, and Partial holds a ".partial" file. The plain names vocab.json and
  // tokenizer (a folder) count when present. The result is in byte order, so upper-case names come
  // first.
  const std::set<std::string> required{"vocab.json",        "tokenizer",        "absent.json",     "Good.mlmodelc",
                                       "Partial.mlmodelc",  "CoreMLOnly.mlmodelc", "File.mlmodelc",  "Missing.mlmodelc"};
  EXPECT_THAT(ModelCache::incompleteFiles(repo(), required),
              ElementsAre("CoreMLOnly.mlmodelc", "File.mlmodelc", "Missing.mlmodelc", "Partial.mlmodelc", "absent.json"));
  EXPECT_FALSE(ModelCache::isCacheComplete(repo(), required));
  EXPECT_TRUE(ModelCache::isCacheComplete(repo(), {"vocab.json", "tokenizer", "Good.mlmodelc"}));
  // An empty required set is complete.
  EXPECT_TRUE(ModelCache::isCacheComplete(repo(), {}));

  // Once the only partial item is gone, the same bundle counts as complete.
  fs::remove(repo() / "Partial.mlmodelc/weights/weight.bin.partial");
  EXPECT_TRUE(ModelCache::isCacheComplete(repo(), {"Partial.mlmodelc"}));
}

// The walk for ".partial" items: at any depth, by the name's extension, through a bundle that is
// itself a link, but not into linked folders inside it.
TEST_F(ModelCacheTest, PartialItemsAreFoundByExtensionWithoutFollowingInnerLinks) {
  // outside and linked hold partial files that are reachable only through links made at the end of
  // the test.
  write(folder_ / "outside/weight.bin.partial", "w");
  write(folder_ / "linked/Deep.mlmodelc/model.onnx", "c");
  write(folder_ / "linked/Deep.mlmodelc/a/b/c/weight.bin.partial", "w");
  struct Case {
    const char* bundle;
    const char* item;  // written below the bundle; a trailing "/" makes a folder
    bool complete;
  };
  // Traces: a partial four levels deep is found. A folder named "weights.partial" counts. A file
  // named just ".partial" has no extension and does not count, and neither does
  // "weight.partial.etag", whose extension is ".etag". An empty folder is harmless.
  const Case cases[] = {
      {"Deep.mlmodelc", "a/b/c/d/weight.bin.partial", false},
      {"Folder.mlmodelc", "weights.partial/", false},
      {"Bare.mlmodelc", "weights/.partial", true},
      {"Etag.mlmodelc", "weights/weight.partial.etag", true},
      {"Empty.mlmodelc", "weights/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle);
    // Every bundle gets model.onnx, so the extra item alone decides the result.
    write(repo() / c.bundle / "model.onnx", "c");
    const std::string item(c.item);
    if (item.ends_with('/')) {
      fs::create_directories(repo() / c.bundle / item);
    } else {
      write(repo() / c.bundle / item, "w");
    }
    EXPECT_EQ(ModelCache::isCacheComplete(repo(), {c.bundle}), c.complete);
  }

  write(repo() / "Inner.mlmodelc/model.onnx", "c");
  // Inner's weights folder is a link to outside, which holds a partial. The walk does not enter
  // it, so the bundle stays complete.
  fs::create_directory_symlink(folder_ / "outside", repo() / "Inner.mlmodelc/weights");
  EXPECT_TRUE(ModelCache::isCacheComplete(repo(), {"Inner.mlmodelc"}));
  // Here the bundle itself is a link to linked/Deep.mlmodelc. The walk goes through it and finds
  // the partial at a/b/c, so the bundle is incomplete.
  fs::create_directory_symlink(folder_ / "linked/Deep.mlmodelc", repo() / "Linked.mlmodelc");
  EXPECT_FALSE(ModelCache::isCacheComplete(repo(), {"Linked.mlmodelc"}));
}

// model.onnx, the compiled model, counts when something is at its place, through a link too; the
// check logs nothing.
TEST_F(ModelCacheTest, NetworkCountsByWhatIsAtItsPlace) {
  // marker.bin is the target of the link case; gone.bin is never written, which makes the dangling
  // case.
  write(folder_ / "marker.bin", "c");
  struct Case {
    const char* bundle;
    std::function<void(const fs::path&)> lay;
    bool complete;
  };
  // Traces: a file, a folder, or a link to an existing file at model.onnx all count. A dangling
  // link does not count. A partial alone fails, and so does model.onnx next to model.onnx.partial,
  // because the partial item makes the bundle incomplete regardless of the network file.
  const Case cases[] = {
      {"File.mlmodelc", [&](const fs::path& b) { write(b / "model.onnx", "c"); }, true},
      {"Folder.mlmodelc", [](const fs::path& b) { fs::create_directories(b / "model.onnx"); }, true},
      {"Link.mlmodelc", [&](const fs::path& b) { fs::create_symlink(folder_ / "marker.bin", b / "model.onnx"); },
       true},
      {"Dangling.mlmodelc", [&](const fs::path& b) { fs::create_symlink(folder_ / "gone.bin", b / "model.onnx"); },
       false},
      {"PartialOnly.mlmodelc", [&](const fs::path& b) { write(b / "model.onnx.partial", "p"); }, false},
      {"MarkerAndPartial.mlmodelc",
       [&](const fs::path& b) {
         write(b / "model.onnx", "c");
         write(b / "model.onnx.partial", "p");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle);
    fs::create_directories(repo() / c.bundle);
    c.lay(repo() / c.bundle);
    EXPECT_EQ(ModelCache::isCacheComplete(repo(), {c.bundle}), c.complete);
  }
  // None of the completeness checks above writes to the delivery log.
  EXPECT_TRUE(logLines().empty());
}

// A bundle produced by the model builder passes the layout check and the completeness check, so
// both helpers agree on what a written model looks like.
TEST_F(ModelCacheTest, BundleWrittenByTheModelBuilderIsComplete) {
  testsupport::ModelBuilder builder("Encoder");
  builder.input("x", testsupport::ElementType::float32, {1, 2})
      .output("y", testsupport::ElementType::float32, {1, 2})
      .node("Identity", {"x"}, {"y"});
  builder.writeBundle(repo());
  EXPECT_NO_THROW(ModelCache::validateCompiledModelLayout(repo() / "Encoder.mlmodelc", "Encoder.mlmodelc"));
  EXPECT_TRUE(ModelCache::isCacheComplete(repo(), {"Encoder.mlmodelc"}));
}

// missingModels returns sorted names, "a.bin" before "b.mlmodelc". verifyModelsPresent throws
// modelNotFound naming the first of these, "a.bin".
TEST_F(ModelCacheTest, MissingModelsAreSortedAndTheFirstIsReported) {
  write(repo() / "present.bin", "p");
  const std::set<std::string> models{"present.bin", "b.mlmodelc", "a.bin"};
  EXPECT_THAT(ModelCache::missingModels(repo(), models), ElementsAre("a.bin", "b.mlmodelc"));
  try {
    ModelCache::verifyModelsPresent(repo(), models);
    FAIL() << "nothing thrown";
  } catch (const DownloadError& error) {
    EXPECT_EQ(error.errorCase(), DownloadError::Case::modelNotFound);
    EXPECT_EQ(error.path(), "a.bin");
  }
  EXPECT_NO_THROW(ModelCache::verifyModelsPresent(repo(), {"present.bin"}));
}

// Codes 4 and 259 are FileError::fileNoSuchFile and fileReadCorruptFile, as named in the
// missing-file cases below. The file path names the bundle for the first two cases and the
// expected model.onnx for the last two.
TEST_F(ModelCacheTest, CompiledModelLayoutErrorsComeInOrder) {
  write(repo() / "Plain.mlmodelc", "x");
  fs::create_directories(repo() / "Empty.mlmodelc");
  write(repo() / "CoreML.mlmodelc/coremldata.bin", "c");
  struct Case {
    const char* name;
    fs::path errorPath;
    int code;
    const char* description;
  };
  const Case cases[] = {
      {"Absent.mlmodelc", repo() / "Absent.mlmodelc", 4, "Model file not found: Absent.mlmodelc"},
      {"Plain.mlmodelc", repo() / "Plain.mlmodelc", 259, "Model path is not a directory: Plain.mlmodelc"},
      {"Empty.mlmodelc", repo() / "Empty.mlmodelc/model.onnx", 259,
       "Missing model.onnx in model: Empty.mlmodelc"},
      {"CoreML.mlmodelc", repo() / "CoreML.mlmodelc/model.onnx", 259, "Missing model.onnx in model: CoreML.mlmodelc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = thrown([&] { ModelCache::validateCompiledModelLayout(repo() / c.name, c.name); });
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain(), FileError::kCocoaDomain);
    EXPECT_EQ(error->code(), c.code);
    EXPECT_EQ(error->description(), c.description);
    EXPECT_EQ(error->filePath(), c.errorPath);
  }
  // Layout errors are thrown, never logged.
  EXPECT_TRUE(logLines().empty());
}

// --- Purges and folder creation --------------------------------------------------------------

TEST_F(ModelCacheTest, PurgeCorruptedFilesRemovesEntriesAndTheirPartials) {
  // Each purged name takes name, name.partial and name.partial.etag with it. keep.bin and blocker
  // are not named, so they stay.
  write(repo() / "Encoder.mlmodelc/coremldata.bin", "c");
  write(repo() / "Encoder.mlmodelc.partial", "p");
  write(repo() / "vocab.json.partial", "p");
  write(repo() / "vocab.json.partial.etag", "e");
  write(repo() / "keep.bin", "k");
  write(repo() / "blocker", "b");

  // "nothing.bin" has no items at all and must produce no log line.
  ModelCache::purgeCorruptedFiles({"Encoder.mlmodelc", "vocab.json", "nothing.bin"}, repo());

  EXPECT_THAT(tree(repo()), ElementsAre("blocker", "keep.bin"));
  const std::string at = repo().string();
  const auto lines = logLines();
  // One info line per item actually removed, in name order and then suffix order. Names that were
  // already absent log nothing.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "info: Deleted corrupted cache entry at " + at + "/Encoder.mlmodelc");
  EXPECT_EQ(lines[1], "info: Deleted corrupted cache entry at " + at + "/Encoder.mlmodelc.partial");
  EXPECT_EQ(lines[2], "info: Deleted corrupted cache entry at " + at + "/vocab.json.partial");
  EXPECT_EQ(lines[3], "info: Deleted corrupted cache entry at " + at + "/vocab.json.partial.etag");
}

// All three locations of the name fail, and each failure is logged as an error.
// purgeCorruptedCache then logs its failure followed by an info line, giving five lines in all;
// the ".partial" line at index 1 is not checked.
TEST_F(ModelCacheTest, PurgeFailuresOtherThanMissingFilesAreLogged) {
  write(repo() / "blocker", "b");
  // Below a plain file nothing can exist, yet the failure is not a missing file.
  ModelCache::purgeCorruptedFiles({"blocker/inside"}, repo());
  ModelCache::purgeCorruptedCache(repo() / "blocker/inside");
  const std::string path = (repo() / "blocker/inside").string();
  const auto lines = logLines();
  ASSERT_EQ(lines.size(), 5u);  // three locations, then the cache
  // The expected message text for the not-a-folder failure.
  const std::string notAFolder = "削除できませんでした。パスの途中にフォルダではない項目があります。";
  EXPECT_EQ(lines[0], "error: Failed to delete " + path + ": " + notAFolder);
  EXPECT_EQ(lines[2], "error: Failed to delete " + path + ".partial.etag: " + notAFolder);
  EXPECT_EQ(lines[3], "error: Failed to delete cache: " + notAFolder);
  EXPECT_EQ(lines[4], "info: Will attempt to overwrite during re-download");
}

// The first call deletes the folder and logs success. The second call finds nothing and stays
// silent, so exactly one line is expected.
TEST_F(ModelCacheTest, PurgeCorruptedCacheRemovesTheFolderOrSaysNothing) {
  write(repo() / "a/b.bin", "x");
  ModelCache::purgeCorruptedCache(repo());
  EXPECT_FALSE(fs::exists(repo()));
  ModelCache::purgeCorruptedCache(repo());
  EXPECT_THAT(logLines(), ElementsAre("info: Successfully deleted corrupted cache at " + repo().string()));
}

TEST_F(ModelCacheTest, CreateDirectoryRobustlyReplacesBlockingFilesInsideItsFolder) {
  const fs::path models = folder_ / "Models";
  // a/b is a plain file inside Models, so it may be removed to make room for a/b/c, and the
  // removal is logged at error level.
  write(models / "a/b", "blocking");
  ModelCache::createDirectoryRobustly(models / "a/b/c", models);
  EXPECT_TRUE(fs::is_directory(models / "a/b/c"));
  EXPECT_THAT(logLines(), ElementsAre("error: Removing file blocking directory creation: " + (models / "a/b").string()));

  // A blocking link goes as a link; what it points at stays.
  write(folder_ / "target.bin", "t");
  // The blocking item is a link to a file outside Models; only the link is removed.
  fs::create_symlink(folder_ / "target.bin", models / "link");
  ModelCache::createDirectoryRobustly(models / "link/d", models);
  EXPECT_TRUE(fs::is_directory(models / "link/d"));
  EXPECT_EQ(testsupport::fileBytes(folder_ / "target.bin"), "t");

  // An existing folder and a path with nothing in the way are both accepted without throwing.
  ModelCache::createDirectoryRobustly(models / "a/b/c", models);  // already there
  ModelCache::createDirectoryRobustly(models / "x/y", models);    // nothing in the way
  EXPECT_TRUE(fs::is_directory(models / "x/y"));
}

TEST_F(ModelCacheTest, CreateDirectoryRobustlyNeverRemovesFilesAtOrAboveItsFolder) {
  struct Case {
    const char* name;
    fs::path file;
    fs::path at;
    fs::path within;
  };
  // The blocking file is the `within` folder itself, lies above it, or lies outside it. In every
  // case the call throws a "POSIX" error, the file keeps its bytes, and nothing is logged.
  const Case cases[] = {
      {"the folder itself", folder_ / "one/Models", folder_ / "one/Models/repo", folder_ / "one/Models"},
      {"above the folder", folder_ / "two/user.txt", folder_ / "two/user.txt/Models/repo", folder_ / "two/user.txt/Models"},
      {"outside the folder", folder_ / "three/other", folder_ / "three/other/x", folder_ / "three/Models"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.file, "user data");
    auto error = thrown([&] { ModelCache::createDirectoryRobustly(c.at, c.within); });
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain(), "POSIX");
    EXPECT_EQ(testsupport::fileBytes(c.file), "user data");
  }
  EXPECT_THAT(logLines(), IsEmpty());
}

// --- Size diagnosis, attributes, missing-file errors ----------------------------------------

TEST_F(ModelCacheTest, UndersizedFilesStripTheSubPath) {
  write(repo() / "small.bin", "abc");
  write(repo() / "large.bin", std::string(20, 'x'));
  write(repo() / "exact.bin", std::string(5, 'x'));
  // Traces: small.bin has 3 of 10 bytes. large.bin exceeds its listed size and exact.bin equals
  // it, so both pass. Sizes 0 and -1 are skipped even though those files are absent. other/a.bin
  // lacks the "160ms/" prefix, so its path is used whole and, being absent, reads 0/7. Results are
  // sorted.
  const std::vector<RemoteFile> remote{
      {"160ms/encoder.mlmodelc/weights/weight.bin", 1000, std::nullopt},
      {"160ms/small.bin", 10, std::nullopt},
      {"160ms/large.bin", 10, std::nullopt},
      {"160ms/exact.bin", 5, std::nullopt},
      {"160ms/empty-listed.bin", 0, std::nullopt},
      {"160ms/unknown-size.bin", -1, std::nullopt},
      {"other/a.bin", 7, std::nullopt},
  };
  EXPECT_THAT(ModelCache::undersizedFiles(remote, repo(), "160ms"),
              ElementsAre("encoder.mlmodelc/weights/weight.bin (0/1000 bytes)", "other/a.bin (0/7 bytes)",
                          "small.bin (3/10 bytes)"));
  // Without a sub-path, the listed path is looked up as it stands, and "160ms/small.bin" does not
  // exist below repo().
  EXPECT_THAT(ModelCache::undersizedFiles({{"160ms/small.bin", 10, std::nullopt}}, repo(), std::nullopt),
              ElementsAre("160ms/small.bin (0/10 bytes)"));
}

TEST_F(ModelCacheTest, AttributesIfPresent) {
  write(repo() / "file.bin", "12345");
  fs::create_symlink(repo() / "file.bin", repo() / "link");
  using Type = ModelCache::FileAttributes::Type;
  // Attributes describe the item itself: a link is reported as symbolicLink, not as its target.
  EXPECT_EQ(ModelCache::attributesIfPresent(repo() / "file.bin"), (ModelCache::FileAttributes{Type::regular, 5}));
  EXPECT_EQ(ModelCache::attributesIfPresent(repo())->type, Type::directory);
  EXPECT_EQ(ModelCache::attributesIfPresent(repo() / "link")->type, Type::symbolicLink);
  EXPECT_EQ(ModelCache::attributesIfPresent(repo() / "absent"), std::nullopt);
  // A path through a plain file is a failure other than absence, so it throws instead of returning
  // nullopt.
  EXPECT_THROW(ModelCache::attributesIfPresent(repo() / "file.bin/inside"), FileError);
}

TEST_F(ModelCacheTest, IsMissingFileRecognisesMissingFilesAlongTheChain) {
  const fs::path p = "/x";
  struct Case {
    const char* name;
    std::exception_ptr error;
    bool expected;
  };
  // File codes 4 and 260 and ENOENT count as missing. 259 and EACCES do not. A DownloadError is
  // judged by the error nested in it. A standard filesystem_error counts by its error code, while
  // a runtime_error's text is never read. A null pointer is false.
  const Case cases[] = {
      {"file error 4", std::make_exception_ptr(FileError::cocoa(FileError::fileNoSuchFile, p, "d")), true},
      {"file error 260", std::make_exception_ptr(FileError::cocoa(FileError::fileReadNoSuchFile, p, "d")), true},
      {"file error 259", std::make_exception_ptr(FileError::cocoa(FileError::fileReadCorruptFile, p, "d")), false},
      {"ENOENT", std::make_exception_ptr(FileError::fromErrno("open", p, ENOENT)), true},
      {"EACCES", std::make_exception_ptr(FileError::fromErrno("open", p, EACCES)), false},
      {"nested", std::make_exception_ptr(DownloadError::downloadFailed(
                     "a.bin", std::make_exception_ptr(FileError::fromErrno("open", p, ENOENT)))), true},
      {"nested other", std::make_exception_ptr(DownloadError::downloadFailed(
                           "a.bin", std::make_exception_ptr(FileError::fromErrno("open", p, EIO)))), false},
      {"standard library", std::make_exception_ptr(fs::filesystem_error(
                               "x", p, std::make_error_code(std::errc::no_such_file_or_directory))), true},
      {"other exception", std::make_exception_ptr(std::runtime_error("no such file")), false},
      {"none", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ModelCache::isMissingFile(c.error), c.expected);
  }
}

TEST_F(ModelCacheTest, IsMissingFileEndsOnALoopingChain) {
  // The test builds an error whose cause is itself, so walking the chain of causes would never
  // end.
  const auto looped = std::make_exception_ptr(platform::Error("A", "X", 1, "a"));
  platform::Error* inside = nullptr;
  // Rethrowing and catching by reference gives the test a pointer to the error it then overwrites,
  // turning it into its own cause.
  try {
    std::rethrow_exception(looped);
  } catch (platform::Error& error) {
    inside = &error;
  }
  *inside = platform::Error("A", "X", 1, "a", std::nullopt, looped);
  // The walk has to stop on the loop and report false.
  EXPECT_FALSE(ModelCache::isMissingFile(looped));
  *inside = platform::Error("A", "X", 1, "a");  // break the cycle so that nothing leaks
}

// --- Content hashes --------------------------------------------------------------------------

std::string oneShotHex(const EVP_MD* digest, std::string_view bytes) {
  // Reference digest computed with OpenSSL's one-shot EVP_Digest. Each byte becomes two lower-case
  // digits, high nibble first; for example 0x3a gives "3a".
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &length, digest, nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kDigits[out[i] >> 4]);
    text.push_back(kDigits[out[i] & 0xf]);
  }
  return text;
}

TEST_F(ModelCacheTest, HashFileFeedsACopyOfTheGivenState) {
  // More than two 1 MiB chunks, with a tail.
  std::string content(2 * (1 << 20) + 12345, '\0');
  // The content is 2 * 1048576 + 12345 = 2109497 bytes. The fill varies with the position, so
  // chunks read out of order or repeated would change the digest.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) ^ (i >> 9));
  write(repo() / "weight.bin", content);

  EXPECT_EQ(ModelCache::hashFile(repo() / "weight.bin", platform::HashFunction::sha256()),
            oneShotHex(EVP_sha256(), content));

  // "blob <size>" followed by a NUL byte, hashed before the content, gives the git blob id.
  // hashFile has to continue from the state it is given.
  const std::string header = "blob " + std::to_string(content.size()) + std::string(1, '\0');
  auto blob = platform::HashFunction::sha1();
  blob.update(header);
  EXPECT_EQ(ModelCache::hashFile(repo() / "weight.bin", blob), oneShotHex(EVP_sha1(), header + content));
  // The given state is a prefix only: hashing again gives the same id.
  EXPECT_EQ(ModelCache::hashFile(repo() / "weight.bin", blob), oneShotHex(EVP_sha1(), header + content));

  write(repo() / "empty.bin", "");
  // An empty file hashes like empty input.
  EXPECT_EQ(ModelCache::hashFile(repo() / "empty.bin", platform::HashFunction::sha256()), oneShotHex(EVP_sha256(), ""));
}

TEST_F(ModelCacheTest, HashFileFailsOnWhatItCannotRead) {
  auto missing = thrown([&] { ModelCache::hashFile(repo() / "absent.bin", platform::HashFunction::sha256()); });
  ASSERT_NE(missing, nullptr);
  // The code of the missing-file error, wrapped as an errno error, counts as a missing file.
  EXPECT_TRUE(ModelCache::isMissingFile(FileError::fromErrno("open", "/x", missing->code())));
  fs::create_directories(repo() / "folder");
  auto folder = thrown([&] { ModelCache::hashFile(repo() / "folder", platform::HashFunction::sha256()); });
  ASSERT_NE(folder, nullptr);
  // Reading a folder fails with EISDIR instead of hashing nothing.
  EXPECT_EQ(folder->code(), EISDIR);
}

// --- Legacy adoption -------------------------------------------------------------------------

class LegacyCacheTest : public ModelCacheTest {
 protected:
  // A pinned revision, since only pinned folders without a marker are treated as legacy.
  static constexpr const char* kRevision = "0123abcd";

  // Writes a file into the repository folder and returns its listing entry with the content id
  // (lfs: SHA-256, else the git blob id).
  RemoteFile put(const std::string& path, const std::string& bytes, bool lfs = false) {
    write(repo() / path, bytes);
    return listed(path, bytes, lfs);
  }

  // Builds a listing entry without writing anything. The size comes from the bytes, and the id is
  // either their SHA-256 or their git blob SHA-1.
  static RemoteFile listed(const std::string& path, const std::string& bytes, bool lfs = false) {
    RemoteFile file{path, static_cast<int64_t>(bytes.size()), std::nullopt};
    file.contentID = lfs ? RemoteFile::ContentID::lfsSHA256(HubFake::sha256(bytes))
                         : RemoteFile::ContentID::gitBlobSHA1(HubFake::gitBlobSHA1(bytes));
    return file;
  }

  std::string marker() const {
    // Gives "" when no marker exists, so tests can compare the text without checking for the file
    // first.
    return fs::exists(repo() / ModelCache::kRevisionMarkerName) ? testsupport::fileBytes(repo() / ModelCache::kRevisionMarkerName) : "";
  }
};

TEST_F(LegacyCacheTest, OnlyPinnedFoldersWithoutMarkerAreLegacy) {
  const auto file = put("vocab.json", "{}");
  // "main" never counts as legacy, and adoption for it leaves the folder untouched.
  EXPECT_EQ(ModelCache::legacyCacheContents(repo(), "main"), std::nullopt);
  ModelCache::adoptLegacyCache(repo(), "main", {}, std::nullopt);
  EXPECT_THAT(tree(repo()), ElementsAre("vocab.json"));

  write(repo() / ModelCache::kRevisionMarkerName, "older\n");
  // An existing marker, even for another revision, means the folder is not legacy. Adoption
  // neither rewrites the marker nor removes files.
  EXPECT_EQ(ModelCache::legacyCacheContents(repo(), kRevision), std::nullopt);
  ModelCache::adoptLegacyCache(repo(), kRevision, {}, std::nullopt);
  EXPECT_EQ(marker(), "older\n");
  EXPECT_TRUE(fs::exists(repo() / "vocab.json"));

  // An absent path and a plain file both give nullopt.
  EXPECT_EQ(ModelCache::legacyCacheContents(folder_ / "absent", kRevision), std::nullopt);
  write(folder_ / "plain", "x");
  EXPECT_EQ(ModelCache::legacyCacheContents(folder_ / "plain", kRevision), std::nullopt);
}

TEST_F(LegacyCacheTest, ContentsListBundlesAndLooseFiles) {
  put("Encoder.mlmodelc/coremldata.bin", "c");
  put("Encoder.mlmodelc/weights/weight.bin", "w");
  put("vocab.json", "{}");
  put("sub/extra.txt", "e");
  put("x.bin.partial", "p");
  put("x.bin.partial.etag", "\"e\"");
  fs::create_directories(repo() / "empty");
  write(folder_ / "outside/secret.bin", "s");
  fs::create_symlink(folder_ / "outside/secret.bin", repo() / "escape.bin");
  fs::create_directory_symlink(folder_ / "outside", repo() / "escape-dir");
  fs::create_symlink(repo() / "vocab.json", repo() / "alias.json");
  fs::create_symlink(repo() / "nowhere", repo() / "dangling");

  // Expected: Encoder.mlmodelc as one bundle whose inner files are not listed, plus regular files
  // at any depth. Partial and etag files, the empty folder and every link (to a file, to a folder,
  // inside, dangling) are left out.
  const auto contents = ModelCache::legacyCacheContents(repo(), kRevision);
  ASSERT_TRUE(contents.has_value());
  EXPECT_THAT(contents->bundles, ElementsAre("Encoder.mlmodelc"));
  EXPECT_THAT(contents->files, ElementsAre("sub/extra.txt", "vocab.json"));

  put("Whole.mlmodelc/coremldata.bin", "c");
  // A folder whose own name ends in ".mlmodelc" is a single bundle, reported with an empty
  // relative path.
  EXPECT_THAT(ModelCache::legacyCacheContents(repo() / "Whole.mlmodelc", kRevision)->bundles, ElementsAre(""));
}

TEST_F(LegacyCacheTest, MatchingFolderIsKeptAndMarked) {
  std::vector<RemoteFile> listing{
      put("Encoder.mlmodelc/coremldata.bin", "coreml"),
      put("Encoder.mlmodelc/weights/weight.bin", std::string(4096, 'w'), true),
      put("vocab.json", "{\"a\": 1}"),
  };
  // Upper-case ids match too.
  std::transform(listing[2].contentID->text.begin(), listing[2].contentID->text.end(),
                 listing[2].contentID->text.begin(), [](unsigned char c) { return std::toupper(c); });

  // Every listed file matches, the weight by SHA-256 and the others by blob id, so nothing is
  // removed and the marker is written.
  ModelCache::adoptLegacyCache(repo(), kRevision, listing, std::nullopt);

  EXPECT_THAT(tree(repo()), ElementsAre(ModelCache::kRevisionMarkerName, "Encoder.mlmodelc",
                                        "Encoder.mlmodelc/coremldata.bin", "Encoder.mlmodelc/weights",
                                        "Encoder.mlmodelc/weights/weight.bin", "vocab.json"));
  EXPECT_EQ(marker(), std::string(kRevision) + "\n");
  // With the marker now matching, a later prepare for the same revision keeps the adopted files.
  ModelCache::prepareForDownload(repo(), kRevision);
  EXPECT_TRUE(fs::exists(repo() / "Encoder.mlmodelc/weights/weight.bin"));
}

TEST_F(LegacyCacheTest, MismatchesAndUnlistedItemsAreRemoved) {
  std::vector<RemoteFile> listing{
      put("Encoder.mlmodelc/coremldata.bin", "coreml"),
      put("Encoder.mlmodelc/weights/weight.bin", "old weights"),
      put("Decoder.mlmodelc/coremldata.bin", "coreml"),
      put("Decoder.mlmodelc/weights/weight.bin", "weights", true),
      put("vocab.json", "{}"),
      put("config.json", "{\"v\": 1}"),
      put("truncated.bin", "truncated"),
      put("no-id.bin", "n"),
      put("bad-id.bin", "b"),
  };
  // The same size but other bytes, so only the hash can tell them apart.
  listing[1] = listed("Encoder.mlmodelc/weights/weight.bin", "new weights");  // same size, other content
  listing[5] = listed("config.json", "{\"v\": 2}");
  // truncated.bin holds 9 bytes but is listed with 100.
  listing[6].size = 100;
  listing[7].contentID.reset();
  // An id that cannot be a digest never matches.
  listing[8].contentID->text = "xyz";
  // Partials are removed even beside a kept file such as Decoder's weight.
  put("Decoder.mlmodelc/weights/weight.bin.partial", "p");  // beside a kept file
  put("Encoder.mlmodelc/weights/weight.bin.partial", "p");  // goes with its bundle
  put("vocab.json.partial", "p");
  put("vocab.json.partial.etag", "e");
  put("config.json.partial", "p");
  put("unlisted.txt", "u");
  put("Unlisted.mlmodelc/coremldata.bin", "c");

  // Survivors: Decoder (every file matches) and vocab.json. Encoder goes whole because one weight
  // differs. config, truncated, no-id and bad-id fail their checks. Every partial, etag and
  // unlisted item is removed.
  ModelCache::adoptLegacyCache(repo(), kRevision, listing, std::nullopt);

  EXPECT_THAT(tree(repo()), ElementsAre(ModelCache::kRevisionMarkerName, "Decoder.mlmodelc",
                                        "Decoder.mlmodelc/coremldata.bin", "Decoder.mlmodelc/weights",
                                        "Decoder.mlmodelc/weights/weight.bin", "vocab.json"));
}

TEST_F(LegacyCacheTest, UnknownSizeStillHashes) {
  auto good = put("good.bin", "good");
  auto bad = put("bad.bin", "bad");
  // Size -1 skips the size check, so the hash alone decides: good.bin stays and bad.bin, listed
  // with the id of "other", goes.
  good.size = -1;
  bad.size = -1;
  bad.contentID = RemoteFile::ContentID::gitBlobSHA1(HubFake::gitBlobSHA1("other"));
  ModelCache::adoptLegacyCache(repo(), kRevision, {good, bad}, std::nullopt);
  EXPECT_THAT(tree(repo()), ElementsAre(ModelCache::kRevisionMarkerName, "good.bin"));
}

TEST_F(LegacyCacheTest, SubPathIsTakenOffListedPaths) {
  put("encoder.mlmodelc/coremldata.bin", "c");
  put("vocab.json", "v");
  std::vector<RemoteFile> listing{listed("160ms/encoder.mlmodelc/coremldata.bin", "c"), listed("160ms/vocab.json", "v")};
  // The "160ms/" prefix is removed before listed paths are compared with local ones, so both local
  // files match and stay.
  ModelCache::adoptLegacyCache(repo(), kRevision, listing, "160ms");
  EXPECT_THAT(tree(repo()), ElementsAre(ModelCache::kRevisionMarkerName, "encoder.mlmodelc",
                                        "encoder.mlmodelc/coremldata.bin", "vocab.json"));
}

TEST_F(LegacyCacheTest, FolderNamedLikeABundleIsOneBundle) {
  const fs::path bundle = folder_ / "Models/Whole.mlmodelc";
  write(bundle / "coremldata.bin", "c");
  write(bundle / "weights/weight.bin", "w");
  const std::vector<RemoteFile> matching{listed("coremldata.bin", "c"), listed("weights/weight.bin", "w")};
  // The bundle folder is adopted as a whole. When every file matches, everything stays and a
  // marker is added.
  ModelCache::adoptLegacyCache(bundle, kRevision, matching, std::nullopt);
  EXPECT_THAT(tree(bundle), ElementsAre(ModelCache::kRevisionMarkerName, "coremldata.bin", "weights",
                                        "weights/weight.bin"));

  // Removing the marker makes the folder legacy again. One mismatching file then empties the whole
  // bundle, leaving only the new marker.
  fs::remove(bundle / ModelCache::kRevisionMarkerName);
  const std::vector<RemoteFile> oneWrong{listed("coremldata.bin", "c"), listed("weights/weight.bin", "x")};
  ModelCache::adoptLegacyCache(bundle, kRevision, oneWrong, std::nullopt);
  EXPECT_THAT(tree(bundle), ElementsAre(ModelCache::kRevisionMarkerName));
}

TEST_F(LegacyCacheTest, ListedPathsLeavingTheFolderRemoveNothing) {
  write(folder_ / "Models/victim.bin", "v");
  put("unlisted.txt", "u");
  // Each of these paths resolves outside repo(). Adoption throws invalidResponse before removing
  // anything or writing a marker, so victim.bin and the unlisted file both survive.
  for (const char* path : {"../victim.bin", "a/../../victim.bin", "/etc/hostname"}) {
    SCOPED_TRACE(path);
    RemoteFile escaping{path, 1, RemoteFile::ContentID::gitBlobSHA1(std::string(40, '0'))};
    try {
      ModelCache::adoptLegacyCache(repo(), kRevision, {escaping}, std::nullopt);
      ADD_FAILURE() << "nothing thrown";
    } catch (const DownloadError& error) {
      EXPECT_EQ(error.errorCase(), DownloadError::Case::invalidResponse);
    }
    EXPECT_EQ(testsupport::fileBytes(folder_ / "Models/victim.bin"), "v");
    EXPECT_THAT(tree(repo()), ElementsAre("unlisted.txt"));
  }
  // Inside after normalisation is fine.
  const RemoteFile inside = listed("a/../unlisted.txt", "u");
  // "a/../unlisted.txt" normalises to unlisted.txt, which matches and stays.
  ModelCache::adoptLegacyCache(repo(), kRevision, {inside}, std::nullopt);
  EXPECT_THAT(tree(repo()), ElementsAre(ModelCache::kRevisionMarkerName, "unlisted.txt"));
}

TEST_F(LegacyCacheTest, LinksAreRemovedAsThemselvesAndNeverFollowed) {
  write(folder_ / "outside/secret.bin", "s");
  write(folder_ / "outside/weight.bin", "user file");
  put("vocab.json", "v");
  fs::create_symlink(folder_ / "outside/secret.bin", repo() / "secret.bin");
  fs::create_symlink(folder_ / "outside/secret.bin", repo() / "listed-link.bin");
  fs::create_directory_symlink(folder_ / "outside", repo() / "sub");
  const std::vector<RemoteFile> listing{
      listed("vocab.json", "v"),
      listed("listed-link.bin", "s"),           // a link is no regular file: removed as a link
      listed("sub/weight.bin", "other bytes"),  // mismatching, but its folder lies outside
  };
  // Links are never hashed or followed. The listed link is removed as itself, and the unlisted
  // link secret.bin is left in place. sub/weight.bin lies behind a folder link, so the user file
  // outside keeps its bytes.
  ModelCache::adoptLegacyCache(repo(), kRevision, listing, std::nullopt);

  EXPECT_EQ(testsupport::fileBytes(folder_ / "outside/secret.bin"), "s");
  EXPECT_EQ(testsupport::fileBytes(folder_ / "outside/weight.bin"), "user file");
  // symlink_status checks the link itself, so a link whose target still exists cannot pass as
  // present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(repo() / "listed-link.bin")));
  EXPECT_TRUE(fs::is_symlink(repo() / "secret.bin"));
  EXPECT_EQ(marker(), std::string(kRevision) + "\n");
}

TEST_F(LegacyCacheTest, UnreadableFileStopsTheAdoptionBeforeAnyRemoval) {
  // Permissions do not stop root from reading, so the EACCES path cannot be reached.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const auto locked = put("locked.bin", "l");
  put("unlisted.txt", "u");
  fs::permissions(repo() / "locked.bin", fs::perms::none);
  auto error = thrown([&] { ModelCache::adoptLegacyCache(repo(), kRevision, {locked}, std::nullopt); });
  // Permissions are restored before any assertion can return early, so the temporary folder can
  // still be removed.
  fs::permissions(repo() / "locked.bin", fs::perms::owner_all);
  ASSERT_NE(error, nullptr);
  // Hashing the locked file fails with EACCES, and the whole adoption stops: unlisted.txt stays
  // and no marker is written.
  EXPECT_EQ(error->code(), EACCES);
  EXPECT_THAT(tree(repo()), ElementsAre("locked.bin", "unlisted.txt"));
}

TEST_F(LegacyCacheTest, HasMatchingContentNeedsARegularFileOfTheListedSize) {
  const auto file = put("a.bin", "abc");
  fs::create_directories(repo() / "dir.bin");
  EXPECT_TRUE(ModelCache::hasMatchingContent(file, repo() / "a.bin"));
  EXPECT_FALSE(ModelCache::hasMatchingContent(file, repo() / "absent.bin"));
  // A folder is not a regular file, even with a file-like name.
  EXPECT_FALSE(ModelCache::hasMatchingContent(file, repo() / "dir.bin"));
  auto sha256 = listed("a.bin", "abc", true);
  EXPECT_TRUE(ModelCache::hasMatchingContent(sha256, repo() / "a.bin"));
  // A blob id is a 40-character SHA-1, so a 64-character SHA-256 text under the blob kind cannot
  // match.
  sha256.contentID->kind = Kind::gitBlobSHA1;  // a 64-character id is no blob id
  EXPECT_FALSE(ModelCache::hasMatchingContent(sha256, repo() / "a.bin"));
}

}  // namespace
}  // namespace tesselaudio
