/*
 * Exercises SystemLanguageModel's availability. Before any probe, it is decided by the configured
 * address. After that, probes of the fake server decide it: 200 means available, 404 means
 * addressNotFound, and 503, an unreachable server or a non-HTTP answer mean modelNotReady.
 * Construction starts a background probe that repeats while the model is not ready.
 * refreshAvailability probes at once, returns the result and notifies observers of any change. The
 * tests also check that reads never block on a held probe and that a stale probe answer cannot
 * override a later refresh. A request's transport failure triggers a new probe. Last, it covers
 * how LanguageModelConfiguration derives the chat URL and takes overrides from the environment.
 */
#include "platform/lm/SystemLanguageModel.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/lm/LanguageModelSession.h"
#include "platform/sys/Error.h"
#include "tests/support/LanguageModelFake.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testsupport::LanguageModelFake;
using Availability = SystemLanguageModel::Availability;
using Reason = SystemLanguageModel::UnavailableReason;

const Availability kNotReady = Availability::unavailable(Reason::modelNotReady);

// Polls `model` until it reads `expected`, for at most a few seconds.
bool eventuallyReads(const SystemLanguageModel& model, Availability expected) {
  // Up to 1000 reads 10 ms apart, so about ten seconds before giving up.
  for (int i = 0; i < 1000; ++i) {
    if (model.availability() == expected) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Accepts connections and answers each with bytes that are not HTTP.
class GarbageServer {
 public:
  // Works the same way as the session test's raw server in its garbage mode: the kernel picks the
  // port, and shutdown in the destructor ends the accept loop.
  GarbageServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        char buffer[4096];
        (void)::recv(client, buffer, sizeof buffer, 0);
        // sizeof garbage - 1 leaves out the terminating null.
        const char garbage[] = "\x01\x02 no http here\r\n\r\n";
        (void)::send(client, garbage, sizeof garbage - 1, MSG_NOSIGNAL);
        ::close(client);
      }
    });
  }
  ~GarbageServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Each of these addresses decides availability without any probe, and refresh returns the same
// value. An empty address gives appleIntelligenceNotEnabled; an unknown scheme or a space in the
// host gives other, with or without a scheme.
TEST(SystemLanguageModelTest, AddressDecidesBeforeAnyProbe) {
  struct Case {
    const char* name;
    const char* url;
    Availability expected;
  };
  const Case cases[] = {
      {"none", "", Availability::unavailable(Reason::appleIntelligenceNotEnabled)},
      {"unknownScheme", "ftp://127.0.0.1:8080", Availability::unavailable(Reason::other)},
      {"spaces", "http://my server:8080", Availability::unavailable(Reason::other)},
      {"spacesWithoutScheme", "my server:8080", Availability::unavailable(Reason::other)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LanguageModelConfiguration configuration;
    configuration.url = c.url;
    SystemLanguageModel model(configuration);
    EXPECT_EQ(model.availability(), c.expected);
    EXPECT_EQ(model.refreshAvailability(), c.expected);
  }
}

TEST(SystemLanguageModelTest, ProbeAnswerDecides) {
  struct Case {
    const char* name;
    int status;
    Availability expected;
  };
  const Case cases[] = {
      {"ok", 200, Availability::available()},
      {"notFound", 404, Availability::unavailable(SystemLanguageModel::UnavailableReason::addressNotFound)},
      {"loading", 503, kNotReady},
  };
  // One fake serves every case, but each case builds its own model, so no result carries from one
  // case to the next.
  LanguageModelFake fake;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.setProbeAnswer(c.status);
    SystemLanguageModel model(fake.configuration());
    EXPECT_EQ(model.refreshAvailability(), c.expected);
    EXPECT_EQ(model.availability(), c.expected);
  }
}

// Observers hear each change once, from whichever probe found it, and nothing after their removal.
TEST(SystemLanguageModelTest, ObserversHearEachChange) {
  LanguageModelFake fake;
  fake.setProbeAnswer(503);
  SystemLanguageModel model(fake.configuration());
  std::mutex mutex;
  std::vector<Availability> heard;
  // The observer can be called from the background probe's thread, which is why the list is
  // guarded by a mutex.
  const auto token = model.addAvailabilityObserver([&](const Availability& availability) {
    std::scoped_lock lock(mutex);
    heard.push_back(availability);
  });
  const auto heardSoFar = [&] {
    std::scoped_lock lock(mutex);
    return heard;
  };
  // A model starts as not ready, as ReadDoesNotWaitForAHeldProbe shows, so three background probes
  // answered 503 change nothing and no observer is called.
  ASSERT_TRUE(fake.waitForProbes(3));
  EXPECT_TRUE(heardSoFar().empty()) << "still loading is no change";

  fake.setProbeAnswer(200);
  // Notification happens before refresh returns, so the change is already heard on the next line.
  EXPECT_EQ(model.refreshAvailability(), Availability::available());
  EXPECT_EQ(heardSoFar(), std::vector<Availability>{Availability::available()});

  fake.setProbeAnswer(503);
  EXPECT_EQ(model.refreshAvailability(), kNotReady);
  EXPECT_EQ(heardSoFar(), (std::vector<Availability>{Availability::available(), kNotReady}));

  model.removeAvailabilityObserver(token);
  fake.setProbeAnswer(200);
  EXPECT_EQ(model.refreshAvailability(), Availability::available());
  // Still two entries: the change back to available came after removal and was not heard.
  EXPECT_EQ(heardSoFar().size(), 2u);
}

TEST(SystemLanguageModelTest, UnreachableOrNonHttpServerIsNotReady) {
  GarbageServer garbage;
  // A closed local port and a server answering non-HTTP bytes both read as not ready, not as a
  // wrong address.
  for (const std::string& url : {std::string("http://127.0.0.1:9"), garbage.url()}) {
    SCOPED_TRACE(url);
    LanguageModelConfiguration configuration;
    configuration.url = url;
    SystemLanguageModel model(configuration);
    EXPECT_EQ(model.refreshAvailability(), kNotReady);
  }
}

TEST(SystemLanguageModelTest, ReadDoesNotWaitForAHeldProbe) {
  LanguageModelFake fake;
  // The second argument holds the probe until release(), so the probe started by the constructor
  // stays open.
  fake.setProbeAnswer(200, true);
  SystemLanguageModel model(fake.configuration());
  ASSERT_TRUE(fake.waitForProbes(1));
  // The background probe is still waiting for its answer; a blocking read would hang here.
  EXPECT_EQ(model.availability(), kNotReady);
  fake.release();
  // The held probe's answer still counts once released, because no later refresh came before it.
  EXPECT_TRUE(eventuallyReads(model, Availability::available()));
}

TEST(SystemLanguageModelTest, SlowBackgroundProbeDoesNotUndoALaterRefresh) {
  LanguageModelFake fake;
  fake.setProbeAnswer(200, true);
  SystemLanguageModel model(fake.configuration());
  ASSERT_TRUE(fake.waitForProbes(1));
  // The server went down to load a model after the background probe was answered "ready".
  fake.setProbeAnswer(503);
  EXPECT_EQ(model.refreshAvailability(), kNotReady);
  fake.release();
  // The background probe's stale answer is dropped and, the model not being ready, it probes again.
  ASSERT_TRUE(fake.waitForProbes(3));
  EXPECT_EQ(model.availability(), kNotReady);
}

TEST(SystemLanguageModelTest, ProbeRepeatsUntilTheModelIsReady) {
  LanguageModelFake fake;
  fake.setProbeAnswer(503);
  SystemLanguageModel model(fake.configuration());
  ASSERT_TRUE(fake.waitForProbes(3));
  EXPECT_EQ(model.availability(), kNotReady);
  fake.setProbeAnswer(200);
  EXPECT_TRUE(eventuallyReads(model, Availability::available()));
}

TEST(SystemLanguageModelTest, TransportFailureOfARequestProbesAgain) {
  LanguageModelFake fake;
  auto configuration = fake.configuration();
  // An hour between probes means that, once the model is ready, the only further probe this test
  // sees is the one the failed request causes.
  configuration.probeIntervalSeconds = 3600;
  auto model = std::make_shared<SystemLanguageModel>(configuration);
  ASSERT_TRUE(eventuallyReads(*model, Availability::available()));
  const auto probes = fake.probeCount();

  fake.setScript([](const auto&) {
    auto answer = LanguageModelFake::content("{}");
    answer.held = true;
    return answer;
  });
  auto shortLived = configuration;
  shortLived.timeoutSeconds = 0.1;
  auto impatient = std::make_shared<SystemLanguageModel>(shortLived);
  // The impatient model probes once when it is built; waiting for that probe keeps it out of the
  // count taken next.
  ASSERT_TRUE(fake.waitForProbes(probes + 1));
  const auto before = fake.probeCount();
  LanguageModelSession session(impatient, "i");
  // The held answer outlasts the 0.1 second timeout, so respond throws a transport failure. An
  // empty root schema is enough to build a request.
  EXPECT_THROW(session.respond("p", GenerationSchema(DynamicGenerationSchema("R", std::nullopt, {}), {}),
                               false, {}),
               Error);
  // The request's transport failure alone makes the model probe again.
  EXPECT_TRUE(fake.waitForProbes(before + 1));
}

TEST(SystemLanguageModelTest, ConfigurationAddressesAndEnvironment) {
  struct Case {
    const char* url;
    const char* chat;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/v1/chat/completions"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/v1/chat/completions"},
      {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080/v1/chat/completions"},
      {"http://127.0.0.1:8080/v1/", "http://127.0.0.1:8080/v1/chat/completions"},
      {"http://h/api", "http://h/api/v1/chat/completions"},
      {"127.0.0.1:8080", "http://127.0.0.1:8080/v1/chat/completions"},
      {"localhost:8080/v1/", "http://localhost:8080/v1/chat/completions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    LanguageModelConfiguration configuration;
    configuration.url = c.url;
    EXPECT_EQ(configuration.chatCompletionsUrl(), c.chat);
  }
  // With no address there is no chat URL at all.
  EXPECT_EQ(LanguageModelConfiguration{}.chatCompletionsUrl(), std::nullopt);

  LanguageModelConfiguration settings;
  settings.url = "http://settings";
  settings.model = "from-settings";
  settings.apiKey = "settings-key";
  ::setenv("VELTOVOICE_LM_URL", "http://env", 1);
  ::setenv("VELTOVOICE_LM_MODEL", "", 1);
  ::setenv("VELTOVOICE_LM_API_KEY", "env-key", 1);
  // A non-empty variable overrides the setting. The empty model variable leaves "from-settings" in
  // place, and timeoutSeconds, untouched by either source, keeps its 300 second default.
  auto resolved = LanguageModelConfiguration::fromEnvironment(settings);
  ::unsetenv("VELTOVOICE_LM_URL");
  ::unsetenv("VELTOVOICE_LM_MODEL");
  ::unsetenv("VELTOVOICE_LM_API_KEY");
  EXPECT_EQ(resolved.url, "http://env");
  EXPECT_EQ(resolved.model, "from-settings");
  EXPECT_EQ(resolved.apiKey, "env-key");
  EXPECT_EQ(resolved.timeoutSeconds, 300.0);
  // With the variables unset again, resolving returns the settings unchanged.
  EXPECT_EQ(LanguageModelConfiguration::fromEnvironment(settings), settings);
}

}  // namespace
}  // namespace platform
