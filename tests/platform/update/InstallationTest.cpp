/*
 * Tests that Installation::locate finds a user-local installation and that replace unpacks a
 * release archive over it, using a temporary home that holds an old program, an empty marker file
 * and a file of the user's. locate takes the program path and the home folder and throws
 * UpdateError::notUserLocal when the layout does not qualify. replace takes an archive written by
 * TarBuilder and returns the program path. On success the marker holds the release's file list and
 * files it does not name stay. On a bad archive, replace throws and leaves the old files in place
 * with nothing new beside the root.
 */
#include "platform/update/Installation.h"

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/sys/FileIO.h"
#include "platform/update/UpdateError.h"
#include "tests/support/TarBuilder.h"
#include "tests/support/TemporaryFolder.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testsupport::TarBuilder;

// A user-local installation inside a temporary home: bin/veltovoice, the empty marker of earlier
// versions and a file of the user's.
class InstallationTest : public ::testing::Test {
 protected:
  // The release archive holds bin/veltovoice and share/new.txt; after replace, the marker must
  // list exactly these two.
  void SetUp() override {
    fs::create_directories(root_ / "bin");
    writeFileAtomically(root_ / "bin/veltovoice", "old program");
    writeFileAtomically(root_ / Installation::kMarkerFile, "");
    writeFileAtomically(root_ / "old-only.txt", "old");
    TarBuilder().release({{"bin/veltovoice", "new program"}, {"share/new.txt", "new"}}).write(archive_);
  }

  Installation locate() const { return Installation::locate(root_ / "bin/veltovoice", home_); }

  // Lists the root's parent folder, so a test can tell whether replace left any staging or
  // leftover folder beside the installation.
  std::set<std::string> namesBesideRoot() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_.parent_path())) names.insert(entry.path().filename());
    return names;
  }

  // Shared by every failing case: the old program and the user's file are unchanged, and the root
  // is still the only entry in its parent.
  void expectOldInstallationIntact() const {
    EXPECT_EQ(readFile(root_ / "bin/veltovoice"), "old program");
    EXPECT_EQ(readFile(root_ / "old-only.txt"), "old");
    EXPECT_EQ(namesBesideRoot(), std::set<std::string>{"VeltoVoice"});
  }

  testsupport::TemporaryFolder folder_;
  // The path is resolved once, so that expected paths match the resolved form that locate()
  // returns even when the temporary folder lies behind a link.
  fs::path home_ = fs::canonical(folder_.path()) / "home";
  fs::path root_ = home_ / ".local/opt/VeltoVoice";
  fs::path archive_ = folder_ / "update.tar.gz";
};

TEST_F(InstallationTest, LocatesTheFolderAboveTheProgramsBin) {
  EXPECT_EQ(locate().root(), root_);
}

TEST_F(InstallationTest, RefusesWhatIsNoUserLocalInstallation) {
  struct Case {
    const char* name;
    fs::path program;
    fs::path home;
    bool removeMarker;
  };
  const fs::path otherHome = folder_ / "other-home";
  fs::create_directories(otherHome);
  // A real file at the root, so the "program not in bin" case fails on where the program sits and
  // not on its absence.
  writeFileAtomically(root_ / "veltovoice-outside-bin", "x");
  const Case cases[] = {
      {"build tree without marker", root_ / "bin/veltovoice", home_, true},
      {"outside the home folder", root_ / "bin/veltovoice", otherHome, false},
      {"program not in bin", root_ / "veltovoice-outside-bin", home_, false},
      {"program missing", root_ / "bin/absent", home_, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the first case removes the marker; the rewrite at the end of the loop puts it back
    // before the next case.
    if (c.removeMarker) fs::remove(root_ / Installation::kMarkerFile);
    try {
      Installation::locate(c.program, c.home);
      ADD_FAILURE() << "accepted";
    } catch (const UpdateError& error) {
      EXPECT_EQ(error.updateCode(), UpdateError::Code::notUserLocal);
    }
    // Restores the empty marker so every case starts from the same installation.
    writeFileAtomically(root_ / Installation::kMarkerFile, "");
  }
}

TEST_F(InstallationTest, WritesTheReleasesFilesAndLeavesEverythingElse) {
  const fs::path program = locate().replace(archive_);
  EXPECT_EQ(program, root_ / "bin/veltovoice");
  EXPECT_EQ(readFile(program), "new program");
  // The unpacked program must keep the owner's execute bit.
  EXPECT_EQ(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_EQ(readFile(root_ / "share/new.txt"), "new");
  EXPECT_EQ(readFile(root_ / Installation::kMarkerFile), "bin/veltovoice\nshare/new.txt\n");
  // The empty marker of an earlier version lists nothing to remove.
  EXPECT_EQ(readFile(root_ / "old-only.txt"), "old");
  // No journal file is left once replacement has finished.
  EXPECT_FALSE(fs::exists(root_ / Installation::kJournalFile));
  EXPECT_EQ(namesBesideRoot(), std::set<std::string>{"VeltoVoice"});
}

TEST_F(InstallationTest, ArchivesThatCannotFormAnInstallationLeaveTheOldOneAlone) {
  struct Case {
    const char* name;
    TarBuilder archive;
    UpdateError::Code expected;
  };
  // Every list starts with the program, so each case differs from a valid list by only the fault
  // it names.
  const std::string program = "bin/veltovoice\n";
  const Case cases[] = {
      {"no marker", TarBuilder().file("bin/veltovoice", "new"), UpdateError::Code::archiveInvalid},
      {"empty list", TarBuilder().file("bin/veltovoice", "new").file(Installation::kMarkerFile, ""),
       UpdateError::Code::archiveInvalid},
      {"list names a file the archive lacks",
       TarBuilder().file("bin/veltovoice", "new").file(Installation::kMarkerFile, program + "lib/missing.so\n"),
       UpdateError::Code::archiveInvalid},
      {"list without the program", TarBuilder().file("bin/veltovoice", "new").release({{"share/x", "x"}}),
       UpdateError::Code::archiveInvalid},
      {"file the list does not name", TarBuilder().release({{"bin/veltovoice", "new"}}).file("share/extra", "x"),
       UpdateError::Code::archiveInvalid},
      {"list climbs out",
       TarBuilder().file("bin/veltovoice", "new").file(Installation::kMarkerFile, program + "../escaped\n"),
       UpdateError::Code::archiveInvalid},
      {"list names the marker", TarBuilder().file("bin/veltovoice", "new").file(
           Installation::kMarkerFile, program + Installation::kMarkerFile + "\n"),
       UpdateError::Code::archiveInvalid},
      {"program is a link", TarBuilder().symlink("bin/veltovoice", "x").file(Installation::kMarkerFile, program),
       UpdateError::Code::archiveInvalid},
      {"unsafe entry", TarBuilder().release({{"bin/veltovoice", "new"}}).file("../../escaped", "evil"),
       UpdateError::Code::archiveUnsafe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the same archive path each case; the installation is checked after each one, so
    // one case cannot hide another's damage.
    c.archive.write(archive_);
    try {
      locate().replace(archive_);
      ADD_FAILURE() << "accepted";
    } catch (const UpdateError& error) {
      EXPECT_EQ(error.updateCode(), c.expected);
    }
    expectOldInstallationIntact();
  }
}

}  // namespace
}  // namespace platform
