#include "platform/update/Installation.h"

#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sys/FileIO.h"
#include "platform/update/ReleaseArchive.h"
#include "platform/update/UpdateError.h"
#include "tests/speech/Shared/Download/FileSystemFaults.h"
#include "tests/support/TarBuilder.h"
#include "tests/support/TemporaryFolder.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using testsupport::TarBuilder;
using Files = std::map<std::string, std::string>;
using ReleaseFiles = std::vector<std::pair<std::string, std::string>>;

// Releases as small shell programs that print their version, so that "starts" means it runs.
std::string program(const std::string& version) { return "#!/bin/sh\necho " + version + "\n"; }

const ReleaseFiles kRelease1 = {{"bin/veltovoice", program("1")},
                                {"lib/veltovoice/common.dat", "common 1"},
                                {"lib/veltovoice/dropped.dat", "only in 1"}};
const ReleaseFiles kRelease2 = {{"bin/veltovoice", program("2")},
                                {"lib/veltovoice/common.dat", "common 2"},
                                {"share/veltovoice/added.dat", "new in 2"}};

// What else a shared folder like ~/.local holds: the user's conversations and another program.
const Files kOthers = {{"share/VeltoVoice/Sessions/A.json", "{\"title\":\"定例\"}"},
                       {"bin/other-tool", "#!/bin/sh\necho other\n"},
                       {"lib/veltovoice/notes.txt", "the user's own file beside ours"}};

// Every regular file below `folder`, relative, with its bytes.
Files filesBelow(const fs::path& folder) {
  Files files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) files[entry.path().lexically_relative(folder).string()] = readFile(entry.path());
  }
  return files;
}

// What the installed program prints when started; empty when it does not start.
std::string runProgram(const fs::path& path) {
  const std::string command = "'" + path.string() + "' 2>/dev/null";
  std::unique_ptr<FILE, decltype(&::pclose)> pipe(::popen(command.c_str(), "r"), &::pclose);
  if (!pipe) return {};
  std::string output;
  char buffer[64];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) output += buffer;
  return output;
}

std::string listOf(const ReleaseFiles& release) {
  std::string list;
  for (const auto& [name, content] : release) list += name + "\n";
  return list;
}

// An installation of release 1 at <home>/<place>, beside the files `others`, and release 2 as an
// archive made the way scripts/make-release makes one.
class InstallationFaultsTest : public ::testing::Test {
 protected:
  void install(const fs::path& place, const Files& others, bool listed = true) {
    root_ = home_ / place;
    for (const auto& [name, content] : others) write(name, content);
    for (const auto& [name, content] : kRelease1) write(name, content);
    fs::permissions(root_ / "bin/veltovoice", fs::perms::owner_all, fs::perm_options::add);
    write(Installation::kMarkerFile, listed ? listOf(kRelease1) : "");
    others_ = others;
    TarBuilder().release(kRelease2).write(archive_);
  }

  void write(const std::string& name, const std::string& content) {
    fs::create_directories((root_ / name).parent_path());
    writeFileAtomically(root_ / name, content);
  }

  Installation locate() const { return Installation::locate(root_ / "bin/veltovoice", home_); }

  // The installation as it should be after release `release`, the others untouched.
  Files expected(const ReleaseFiles& release, const std::string& marker) const {
    Files files = others_;
    for (const auto& [name, content] : release) files[name] = content;
    files[Installation::kMarkerFile] = marker;
    return files;
  }

  testsupport::TemporaryFolder folder_;
  fs::path home_ = fs::canonical(folder_.path()) / "home";
  fs::path root_;
  fs::path archive_ = folder_ / "VeltoVoice-2.tar.gz";
  Files others_;
};

TEST_F(InstallationFaultsTest, UpdateWritesOnlyTheReleasesFilesInOwnAndSharedFolders) {
  struct Case {
    const char* name;
    fs::path place;
    Files others;
    bool listed;  // false: the empty marker of an earlier version
  };
  const Case cases[] = {
      {"folder of its own", ".local/opt/VeltoVoice", {}, true},
      {"shared folder", ".local", kOthers, true},
      {"shared folder, empty installed marker", ".local", kOthers, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    install(c.place, c.others, c.listed);

    EXPECT_EQ(locate().replace(archive_), root_ / "bin/veltovoice");

    Files after = expected(kRelease2, listOf(kRelease2));
    // Only what the installed release listed and the new one does not is removed.
    if (!c.listed) after["lib/veltovoice/dropped.dat"] = "only in 1";
    EXPECT_EQ(filesBelow(root_), after);
    EXPECT_EQ(runProgram(root_ / "bin/veltovoice"), "2\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(root_.parent_path()), fs::directory_iterator()), 1);
  }
}

TEST_F(InstallationFaultsTest, UsersFolderInTheWayStopsTheUpdateBeforeAnythingChanges) {
  install(".local", kOthers);
  fs::create_directories(root_ / "share/veltovoice/added.dat");
  writeFileAtomically(root_ / "share/veltovoice/added.dat/mine.txt", "mine");
  const Files before = filesBelow(root_);
  try {
    locate().replace(archive_);
    ADD_FAILURE() << "installed";
  } catch (const UpdateError& error) {
    EXPECT_EQ(error.updateCode(), UpdateError::Code::installationFailed);
  }
  EXPECT_EQ(filesBelow(root_), before);
}

TEST_F(InstallationFaultsTest, RefusedRenamesLeaveTheOldReleaseWhole) {
  install(".local", kOthers);
  const Files before = filesBelow(root_);
  filesystemfaults::setRenameError(EIO);
  try {
    locate().replace(archive_);
    ADD_FAILURE() << "installed";
  } catch (const UpdateError& error) {
    EXPECT_EQ(error.updateCode(), UpdateError::Code::installationFailed);
    EXPECT_NE(error.logDetail().find(root_.string()), std::string::npos) << error.logDetail();
  }
  filesystemfaults::setRenameError(0);
  EXPECT_EQ(filesBelow(root_), before);
  EXPECT_EQ(runProgram(root_ / "bin/veltovoice"), "1\n");
}

// Killed after each rename of the install in turn (the journal's two writes, each file, the
// marker), the installation still starts one whole release, and the next start makes it one
// release throughout; the last round is the install that runs to its end.
TEST_F(InstallationFaultsTest, KilledAtEveryStepStartsAndTheNextStartFinishesOrUndoes) {
  bool completed = false;
  int finished = 0;
  int undone = 0;
  for (int renames = 0; renames < 20 && !completed; ++renames) {
    SCOPED_TRACE(renames);
    fs::remove_all(home_);
    install(".local", kOthers);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      filesystemfaults::killAfterRenames(filesystemfaults::renameCount() + renames);
      try {
        locate().replace(archive_);
      } catch (...) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    completed = WIFEXITED(status);
    if (completed) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
    } else {
      ASSERT_EQ(WTERMSIG(status), SIGKILL);
    }

    const std::string started = runProgram(root_ / "bin/veltovoice");
    EXPECT_TRUE(started == "1\n" || started == "2\n") << started;

    Installation::recover(root_ / "bin/veltovoice", home_);
    const Files after = filesBelow(root_);
    if (after == expected(kRelease2, listOf(kRelease2))) {
      ++finished;
      EXPECT_EQ(runProgram(root_ / "bin/veltovoice"), "2\n");
    } else {
      EXPECT_EQ(after, expected(kRelease1, listOf(kRelease1))) << "a mix of two releases";
      ++undone;
      // Undone, the update installs as if nothing had happened.
      EXPECT_EQ(locate().replace(archive_), root_ / "bin/veltovoice");
      EXPECT_EQ(filesBelow(root_), expected(kRelease2, listOf(kRelease2)));
    }
  }
  EXPECT_TRUE(completed);
  EXPECT_GT(finished, 1);
  EXPECT_GT(undone, 0);
}

// What an earlier version's whole-folder swap leaves when killed between its renames (".<name>.old-…"
// and ".<name>.new-…", here beside ~/.local), and what a
// start does with it: the old folder comes back only where the program is missing; nothing else
// is moved or removed.
TEST_F(InstallationFaultsTest, StartPutsBackTheOldFolderOfAnInterruptedSwapAndKeepsEveryOther) {
  struct Case {
    const char* name;
    bool rootPresent;
    bool oldLeftover;
    bool startFromNew;  // the user starts the program in the new folder, the only one left to start
    bool restored;
  };
  const Case cases[] = {
      {"killed between the renames", false, true, true, true},
      {"old folder not removed after the swap", true, true, false, false},
      {"only the new folder left", false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_);
    install(".local", kOthers, false);
    const fs::path oldAside = home_ / "..local.old-1A2B3C4D";
    const fs::path newAside = home_ / "..local.new-5E6F7A8B";
    const Files old = filesBelow(root_);
    fs::create_directories(newAside / "bin");
    writeFileAtomically(newAside / "bin/veltovoice", program("2"));
    writeFileAtomically(newAside / Installation::kMarkerFile, "");
    fs::permissions(newAside / "bin/veltovoice", fs::perms::owner_all, fs::perm_options::add);
    if (c.oldLeftover) {
      fs::create_directories(oldAside);
      fs::copy(root_, oldAside, fs::copy_options::recursive);
    }
    if (!c.rootPresent) fs::remove_all(root_);

    const std::vector<Installation::Note> notes =
        Installation::recover((c.startFromNew ? newAside : root_) / "bin/veltovoice", home_);

    std::string logged;
    for (const Installation::Note& note : notes) logged += note.text + "\n";
    EXPECT_EQ(fs::exists(root_), c.rootPresent || c.restored);
    if (c.rootPresent || c.restored) {
      EXPECT_EQ(filesBelow(root_), old);
    }
    EXPECT_EQ(fs::exists(oldAside), c.oldLeftover && !c.restored);
    EXPECT_EQ(filesBelow(newAside).size(), 2u);
    EXPECT_NE(logged.find(newAside.string()), std::string::npos) << logged;
    if (c.oldLeftover) {
      EXPECT_NE(logged.find(oldAside.string()), std::string::npos) << logged;
    }
  }
}

TEST_F(InstallationFaultsTest, ReleaseScriptMakesAnArchiveTheUpdaterInstalls) {
  install(".local", kOthers);
  const fs::path build = folder_ / "build";
  fs::create_directories(build / "app");
  writeFileAtomically(build / "app/veltovoice", program("2"));
  writeFileAtomically(folder_ / "added.dat", "new in 2");
  const fs::path made = folder_ / "made.tar.gz";
  const std::string command = std::string("'") + VELTO_SOURCE_DIR + "/scripts/make-release' --build '" +
                              build.string() + "' '" + made.string() + "' 'share/veltovoice/added.dat=" +
                              (folder_ / "added.dat").string() + "' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);

  const ReleaseArchive release = ReleaseArchive::read(made);
  EXPECT_EQ(release.list(), "bin/veltovoice\nshare/veltovoice/added.dat\n");
  locate().replace(made);
  EXPECT_EQ(runProgram(root_ / "bin/veltovoice"), "2\n");
  Files after = expected({{"bin/veltovoice", program("2")}, {"share/veltovoice/added.dat", "new in 2"}},
                         release.list());
  // Release 1 listed these; the made release does not.
  after.erase("lib/veltovoice/common.dat");
  after.erase("lib/veltovoice/dropped.dat");
  EXPECT_EQ(filesBelow(root_), after);

  // A name that would land outside the installation is refused by the script itself.
  const std::string escaping = std::string("'") + VELTO_SOURCE_DIR + "/scripts/make-release' --build '" +
                               build.string() + "' '" + (folder_ / "bad.tar.gz").string() + "' '../x=" +
                               (folder_ / "added.dat").string() + "' 2>/dev/null";
  EXPECT_NE(std::system(escaping.c_str()), 0);
}

}  // namespace
}  // namespace platform
