#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <QProcess>
#include <QProcessEnvironment>
#include <gtest/gtest.h>

#include "tests/app/Editor/WidgetTestApplication.h"
#include "tests/support/EventLoop.h"
#include "tests/support/TemporaryFolder.h"

namespace veltovoice {
namespace {

// The signal mask of `pid` named `field` ("SigIgn", "SigCgt") in /proc, or nothing.
std::optional<std::uint64_t> signalMask(qint64 pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  return std::nullopt;
}

bool holds(std::optional<std::uint64_t> mask, int signal) {
  return mask && (*mask >> (signal - 1) & 1) != 0;
}

// The real program, started as a user would, with its own data and preference folders: a hang-up
// takes the one quit road, unless the program was started with it ignored (`nohup veltovoice &`),
// where it stays ignored and the program goes on until it is told to end.
TEST(HangUpProgramTest, HangUp) {
  struct Case {
    const char* name;
    bool ignoredAtStart;
  };
  // QProcess learns of its child's end through the event loop.
  testing::widgetApplication();
  for (const Case& c : {Case{"hang-up handled", false}, Case{"started under nohup", true}}) {
    SCOPED_TRACE(c.name);
    testsupport::TemporaryFolder folder;
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_DATA_HOME", QString::fromStdString((folder / "data").string()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString((folder / "config").string()));
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (c.ignoredAtStart) {
      program.start(QStringLiteral("nohup"), {QStringLiteral(VELTOVOICE_PROGRAM)});
    } else {
      program.start(QStringLiteral(VELTOVOICE_PROGRAM), {});
    }
    ASSERT_TRUE(program.waitForStarted());
    const std::filesystem::path log = folder / "data" / "VeltoVoice" / "Logs" / "veltovoice.log";
    auto started = [&] {
      std::ifstream in(log);
      for (std::string line; std::getline(in, line);) {
        if (line.find(" 起動 ") != std::string::npos) return true;
      }
      return false;
    };
    ASSERT_TRUE(testsupport::processEventsUntil(started));
    const auto pid = program.processId();
    EXPECT_EQ(holds(signalMask(pid, "SigIgn"), SIGHUP), c.ignoredAtStart);
    EXPECT_EQ(holds(signalMask(pid, "SigCgt"), SIGHUP), !c.ignoredAtStart);

    ::kill(static_cast<pid_t>(pid), SIGHUP);
    if (c.ignoredAtStart) {
      // An ignored signal is dropped as it is sent: the program is still there to be told to end.
      EXPECT_EQ(program.state(), QProcess::Running);
      ::kill(static_cast<pid_t>(pid), SIGTERM);
    }
    const bool ended = testsupport::processEventsUntil([&] { return program.state() == QProcess::NotRunning; });
    if (!ended) program.kill();
    ASSERT_TRUE(ended);
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << "ended by the signal itself";
    EXPECT_EQ(program.exitCode(), 0);
    // The quit road writes the window's frame before it lets the program end.
    std::ifstream settings(folder / "config" / "VeltoVoice" / "VeltoVoice.conf");
    const std::string text((std::istreambuf_iterator<char>(settings)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("VeltoVoiceMainWindow"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace veltovoice
