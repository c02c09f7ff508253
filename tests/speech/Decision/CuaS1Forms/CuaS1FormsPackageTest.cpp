/*
 * Tests CuaS1FormsPackage::prepare and CuaS1FormsManager::loadFrom on .mlpackage and .mlmodelc
 * folders. When the package holds no symbolic links, prepare returns its canonical location.
 * Otherwise it returns a copy under $TMPDIR in which linked files and folders become ordinary
 * ones, reported through temporaryDirectory. The fixture points $TMPDIR at a folder of its own, so
 * each test can assert what preparing, compiling and loading leave behind, including after a
 * refusal. The location tests cover which paths and URLs loadFrom accepts.
 */
#include "speech/Decision/CuaS1Forms/CuaS1FormsPackage.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/MLModelError.h"
#include "platform/sys/FileError.h"
#include "speech/Decision/CuaS1Forms/CuaS1FormsError.h"
#include "speech/Decision/CuaS1Forms/CuaS1FormsManager.h"
#include "tests/support/CuaS1FormsModelBuilder.h"
#include "tests/support/ScopedVariable.h"
#include "tests/support/TemporaryFolder.h"
#include "tests/support/ThrownDescription.h"

namespace tesselaudio {
namespace {

namespace fs = std::filesystem;
using platform::MLComputeUnits;

// The description of the CuaS1FormsError a body throws, or "" when it returns.
constexpr auto packageFailure = &testsupport::thrownDescription<CuaS1FormsError>;

// A package of the stand-in with its weights in "weights.bin", and a $TMPDIR of the test's own, so
// that what preparing and compiling leave there can be counted.
class CuaS1FormsPackageTest : public testing::Test {
 protected:
  CuaS1FormsPackageTest() {
    // TMPDIR's folder must exist before anything creates temporary folders in it.
    fs::create_directories(temporary_);
    // Writes a package whose weights live in a separate weights.bin, which linkWeights can then
    // replace.
    package_ = testsupport::cuaS1FormsStandIn({.externalWeights = true}).writePackage(folder_ / "models");
  }

  std::set<std::string> temporaryEntries() const { return testsupport::folderContents(temporary_); }

  // Replaces the package's weight file by a link to a copy of it elsewhere.
  void linkWeights() {
    fs::create_directories(folder_ / "blobs");
    // The real bytes move outside the package, so the package keeps only a link to them.
    fs::rename(package_ / "weights.bin", folder_ / "blobs" / "weights");
    fs::create_symlink(folder_ / "blobs" / "weights", package_ / "weights.bin");
  }

  testsupport::TemporaryFolder folder_;
  // Declared after folder_ and before tmpdir_, because members are built in declaration order and
  // each uses the one before it.
  fs::path temporary_ = folder_ / "tmp";
  // Points TMPDIR at temporary_ while the fixture lives.
  testsupport::ScopedVariable tmpdir_{"TMPDIR", temporary_.string()};
  fs::path package_;
};

TEST_F(CuaS1FormsPackageTest, PackageWithoutLinksIsUsedWhereItResolves) {
  fs::create_directory_symlink(folder_ / "models", folder_ / "shortcut");
  // Reaches the package through a linked parent folder. With no link inside the package, no copy
  // is made and the resolved path is returned.
  const auto prepared = CuaS1FormsPackage::prepare(folder_ / "shortcut" / package_.filename());
  EXPECT_EQ(prepared.url, fs::canonical(package_));
  EXPECT_EQ(prepared.temporaryDirectory, std::nullopt);
  EXPECT_TRUE(temporaryEntries().empty());

  // A package that does not exist is no error for prepare: the parent is resolved and the name
  // appended.
  const auto missing = CuaS1FormsPackage::prepare(folder_ / "shortcut" / "Missing.mlpackage");
  EXPECT_EQ(missing.url, fs::canonical(folder_ / "models") / "Missing.mlpackage");
  EXPECT_EQ(missing.temporaryDirectory, std::nullopt);
}

TEST_F(CuaS1FormsPackageTest, LinkedWeightsAreCopiedAsAnOrdinaryFile) {
  linkWeights();
  // The copy in the temporary folder takes the name of this link, not the name of its target.
  fs::create_directory_symlink(package_, folder_ / "Named.mlpackage");
  const auto prepared = CuaS1FormsPackage::prepare(folder_ / "Named.mlpackage");

  ASSERT_TRUE(prepared.temporaryDirectory);
  EXPECT_EQ(prepared.temporaryDirectory->parent_path(), temporary_);
  EXPECT_EQ(prepared.url, *prepared.temporaryDirectory / "Named.mlpackage");
  const auto weights = prepared.url / "weights.bin";
  // symlink_status looks at the entry itself, so this proves weights.bin is now a real file and
  // not a link.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(weights)));
  EXPECT_EQ(testsupport::fileBytes(weights), testsupport::fileBytes(folder_ / "blobs" / "weights"));
  EXPECT_EQ(testsupport::folderContents(prepared.url),
            (std::set<std::string>{"metadata.json", "model.onnx", "weights.bin"}));
  // The caller owns the temporary copy, so the test removes it.
  fs::remove_all(*prepared.temporaryDirectory);
}

TEST_F(CuaS1FormsPackageTest, FolderLinksBecomeCopiesOfTheirContent) {
  fs::create_directories(folder_ / "shared" / "nested");
  std::ofstream(folder_ / "shared" / "nested" / "note.txt") << "kept";
  fs::create_directory_symlink(folder_ / "shared", package_ / "extras");
  // Two links to one folder are no cycle; each becomes a copy of its own.
  fs::create_directory_symlink(folder_ / "shared", package_ / "again");
  const auto prepared = CuaS1FormsPackage::prepare(package_);

  ASSERT_TRUE(prepared.temporaryDirectory);
  for (const char* link : {"extras", "again"}) {
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(prepared.url / link)));
    EXPECT_EQ(testsupport::fileBytes(prepared.url / link / "nested" / "note.txt"), "kept");
  }
  fs::remove_all(*prepared.temporaryDirectory);
}

TEST_F(CuaS1FormsPackageTest, LinkedPackageCompilesLoadsAndLeavesNothingBehind) {
  linkWeights();
  {
    const auto manager = CuaS1FormsManager::loadFrom(package_.string(), MLComputeUnits::cpuOnly);
    EXPECT_EQ(manager->score("x", {"b", "a"}).selectedOption, "b");
    // Only the compiled model, which lives as long as the model, is left in $TMPDIR.
    for (const auto& entry : fs::directory_iterator(temporary_)) {
      EXPECT_TRUE(entry.path().filename().string().starts_with("mlmodelc-")) << entry.path();
    }
  }
  // Leaving the scope releases the manager and model, and with them the compiled model's folder.
  EXPECT_TRUE(temporaryEntries().empty());
}

TEST_F(CuaS1FormsPackageTest, PackageWithoutLinksLoads) {
  { const auto manager = CuaS1FormsManager::loadFrom("file://" + package_.string(), MLComputeUnits::cpuOnly); }
  EXPECT_TRUE(temporaryEntries().empty());
}

struct RefusedPackageCase {
  const char* name;
  void (*damage)(const fs::path& package, const fs::path& outside);
  bool fileError;           // a file-system error rather than CuaS1FormsError
  std::string description;  // the start of it
};

void PrintTo(const RefusedPackageCase& c, std::ostream* out) { *out << c.name; }

class CuaS1FormsRefusedPackageTest : public CuaS1FormsPackageTest,
                                     public testing::WithParamInterface<RefusedPackageCase> {};

TEST_P(CuaS1FormsRefusedPackageTest, FailsAndLeavesNoTemporaryFolder) {
  const auto& c = GetParam();
  c.damage(package_, folder_.path());
  // Both entry points are tried on the same damaged package, and each must throw the expected kind
  // of error and leave $TMPDIR empty.
  for (const bool loading : {false, true}) {
    SCOPED_TRACE(loading ? "loadFrom" : "prepare");
    try {
      if (loading) {
        CuaS1FormsManager::loadFrom(package_.string(), MLComputeUnits::cpuOnly);
      } else {
        CuaS1FormsPackage::prepare(package_);
      }
      ADD_FAILURE() << "accepted";
    } catch (const CuaS1FormsError& e) {
      EXPECT_FALSE(c.fileError);
      EXPECT_TRUE(e.description().starts_with(c.description)) << e.description();
    } catch (const platform::FileError& e) {
      EXPECT_TRUE(c.fileError) << e.description();
      EXPECT_TRUE(e.description().starts_with(c.description)) << e.description();
    }
    EXPECT_TRUE(temporaryEntries().empty());
  }
}

// Links to an ancestor or to the package's own folder are cycles, and a dangling link fails as a
// file error. Links to a FIFO or a device are refused as unsupported files, and the device case
// names its target path.
INSTANTIATE_TEST_SUITE_P(
    Cases, CuaS1FormsRefusedPackageTest,
    testing::Values(
        RefusedPackageCase{"LinkToAnAncestor",
                           [](const fs::path& package, const fs::path&) {
                             fs::create_directories(package / "inner");
                             fs::create_directory_symlink(package, package / "inner" / "loop");
                           },
                           false, "Invalid CUA-S1-FORMS model: Package contains a symbolic-link cycle"},
        RefusedPackageCase{"RelativeLinkToItsOwnFolder",
                           [](const fs::path& package, const fs::path&) {
                             fs::create_directory_symlink(".", package / "self");
                           },
                           false, "Invalid CUA-S1-FORMS model: Package contains a symbolic-link cycle"},
        RefusedPackageCase{"LinkToNothing",
                           [](const fs::path& package, const fs::path& outside) {
                             fs::create_symlink(outside / "gone", package / "weights.extra");
                           },
                           true, "ファイルを読み込めませんでした。"},
        RefusedPackageCase{"LinkToAFifo",
                           [](const fs::path& package, const fs::path& outside) {
                             // The FIFO is made in the outside folder, so only the link lies
                             // within the package.
                             ASSERT_EQ(::mkfifo((outside / "pipe").c_str(), 0600), 0);
                             fs::create_symlink(outside / "pipe", package / "weights.extra");
                           },
                           false, "Invalid CUA-S1-FORMS model: Package contains an unsupported file: "},
        RefusedPackageCase{"LinkToADevice",
                           [](const fs::path& package, const fs::path&) {
                             fs::create_symlink("/dev/zero", package / "weights.extra");
                           },
                           false, "Invalid CUA-S1-FORMS model: Package contains an unsupported file: /dev/zero"}),
    [](const testing::TestParamInfo<RefusedPackageCase>& info) { return std::string(info.param.name); });

struct LocationCase {
  const char* name;
  std::string location;
  std::string description;
};

void PrintTo(const LocationCase& c, std::ostream* out) { *out << c.name; }

class CuaS1FormsLocationTest : public testing::TestWithParam<LocationCase> {};

TEST_P(CuaS1FormsLocationTest, RefusesWhatIsNoLocalModel) {
  const auto& c = GetParam();
  // The error's description is compared whole, not by its start.
  EXPECT_EQ(packageFailure([&] { CuaS1FormsManager::loadFrom(c.location, MLComputeUnits::cpuOnly); }), c.description);
}

// The extension check is case-sensitive, only file URLs are accepted, and a file URL must name no
// host.
INSTANTIATE_TEST_SUITE_P(
    Cases, CuaS1FormsLocationTest,
    testing::Values(
        LocationCase{"UpperCaseExtension", "/models/Forms.MLPACKAGE",
                     "Invalid CUA-S1-FORMS model: Expected a .mlpackage or .mlmodelc URL"},
        LocationCase{"OnnxFile", "/models/forms.onnx",
                     "Invalid CUA-S1-FORMS model: Expected a .mlpackage or .mlmodelc URL"},
        LocationCase{"NoExtension", "file:///models/forms",
                     "Invalid CUA-S1-FORMS model: Expected a .mlpackage or .mlmodelc URL"},
        LocationCase{"WebUrl", "https://example.com/forms.mlpackage",
                     "Invalid CUA-S1-FORMS model: A local file URL is required"},
        LocationCase{"FileUrlOnAnotherHost", "file://server.example/forms.mlmodelc",
                     "Invalid CUA-S1-FORMS model: A local file URL is required"}),
    [](const testing::TestParamInfo<LocationCase>& info) { return std::string(info.param.name); });

TEST(CuaS1FormsCompiledModelTest, LoadsDirectlyFromAPathOrFileUrl) {
  testsupport::TemporaryFolder folder;
  const auto bundle = testsupport::cuaS1FormsStandIn().writeBundle(folder.path());
  // A plain path, the same path with a trailing slash and a file URL all name the same compiled
  // bundle.
  for (const auto& location : {bundle.string(), bundle.string() + "/", "file://" + bundle.string()}) {
    SCOPED_TRACE(location);
    const auto manager = CuaS1FormsManager::loadFrom(location, MLComputeUnits::cpuOnly);
    EXPECT_EQ(manager->score("x", {"a", "b"}).selectedIndex, 1u);
  }
  // A missing .mlmodelc passes the location checks and fails later in the platform loader, with
  // MLModelError.
  EXPECT_THROW(CuaS1FormsManager::loadFrom((folder.path() / "Missing.mlmodelc").string(), MLComputeUnits::cpuOnly),
               platform::MLModelError);
}

}  // namespace
}  // namespace tesselaudio
