/*
 * Drives LanguageModelSession::respond against the LanguageModelFake chat server and against raw
 * sockets. The tests cover what the request carries, how server answers become GenerationError
 * cases, which failures mark the shared SystemLanguageModel unavailable and raise
 * LanguageModelUnavailableError, 404s for unknown models, cancellation by stop token, timeouts,
 * and overlapping sessions. Each test scripts the fake's answer and builds a model from the fake's
 * configuration, sometimes altered. It then sends a fixed prompt with fixed instructions and the
 * one-property schema from itemsSchema, and reads back the requests the fake recorded.
 */
#include "platform/lm/LanguageModelSession.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/lm/GenerationError.h"
#include "platform/net/HttpStatusError.h"
#include "platform/lm/LanguageModelUnavailableError.h"
#include "platform/lm/RequestRefusedError.h"
#include "platform/lm/UnknownModelError.h"
#include "platform/net/TransportError.h"
#include "platform/sys/CancellationError.h"
#include "tests/support/LanguageModelFake.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using testsupport::LanguageModelFake;
using Answer = LanguageModelFake::Answer;

// The root name "List" is what the request's json_schema "name" carries, and the single array
// property is required.
GenerationSchema itemsSchema() {
  DynamicGenerationSchema root(
      "List", std::nullopt,
      {{"items", "項目", DynamicGenerationSchema::arrayOf(DynamicGenerationSchema::string()), false}});
  return GenerationSchema(root, {});
}

// A TCP listener that accepts connections and either resets each or answers with bytes that
// are not HTTP: the faults cpp-httplib cannot produce.
class RawServer {
 public:
  // With reset, the connection is closed with a zero linger so the peer sees a reset. With
  // garbage, the connection gets non-HTTP bytes and then a normal close.
  enum class Behaviour { reset, garbage };

  // The address is zeroed, so the port is 0 and the kernel picks a free one; getsockname then
  // reads back which port that was.
  explicit RawServer(Behaviour behaviour) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Every connection gets the same treatment: the model's availability probe connects too.
    thread_ = std::thread([this, behaviour] {
      for (;;) {
        // accept fails once the destructor shuts the listening socket down, and that ends the
        // thread.
        int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;
        char buffer[4096];
        (void)::recv(client, buffer, sizeof buffer, 0);
        if (behaviour == Behaviour::reset) {
          // Linger on with a zero timeout makes the close below abort the connection instead of
          // ending it gracefully.
          linger option{1, 0};
          ::setsockopt(client, SOL_SOCKET, SO_LINGER, &option, sizeof option);
        } else {
          // The length drops the terminating null. MSG_NOSIGNAL keeps a peer that has already gone
          // from raising SIGPIPE.
          const char garbage[] = "\x01\x02 this is no http at all\r\n\r\n";
          (void)::send(client, garbage, sizeof garbage - 1, MSG_NOSIGNAL);
        }
        ::close(client);
      }
    });
  }

  // shutdown wakes the blocked accept, so join can return; the descriptor is closed only after the
  // thread stops using it.
  ~RawServer() {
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

class LanguageModelSessionTest : public ::testing::Test {
 protected:
  std::shared_ptr<SystemLanguageModel> model(LanguageModelConfiguration configuration) {
    return std::make_shared<SystemLanguageModel>(std::move(configuration));
  }

  // Each call builds a fresh model, so no availability state carries from one ask to the next.
  // withSchema decides whether the schema text is appended to the prompt.
  LanguageModelSession::Response ask(LanguageModelConfiguration configuration,
                                     GenerationOptions options = {}, bool withSchema = true,
                                     std::stop_token stop = {}) {
    LanguageModelSession session(model(std::move(configuration)), "指示");
    return session.respond("質問", itemsSchema(), withSchema, options, stop);
  }

  LanguageModelSession::Response ask() { return ask(fake_.configuration()); }

  LanguageModelFake fake_;
};

// The first ask uses the fake's plain configuration; the second sets model, key and options and
// passes withSchema false. Comparing the two shows that only what was given is sent.
TEST_F(LanguageModelSessionTest, SendsInstructionsPromptAndOnlyTheGivenOptions) {
  fake_.setScript([](const auto&) { return LanguageModelFake::content(R"({"items":["x"]})"); });

  auto plain = ask();
  EXPECT_EQ(plain.rawContent, R"({"items":["x"]})");
  // content is the parsed answer, so a typed value can be read by key.
  EXPECT_EQ(plain.content.value<std::vector<std::string>>("items"), std::vector<std::string>{"x"});

  auto configured = fake_.configuration();
  configured.model = "qwen";
  configured.apiKey = "secret";
  ask(configured, GenerationOptions{.sampling = std::nullopt, .temperature = 0.2, .maximumResponseTokens = 100}, false);

  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string schemaText = itemsSchema().jsonText();

  EXPECT_EQ(requests[0].system, "指示");
  // With withSchema true, the user message is the prompt, a blank line, the "JSON Schema:" label,
  // and the schema text.
  EXPECT_EQ(requests[0].user, "質問\n\nJSON Schema:\n" + schemaText);
  EXPECT_EQ(requests[0].authorization, "");
  auto first = nlohmann::json::parse(requests[0].body);
  EXPECT_FALSE(first.contains("model"));
  EXPECT_FALSE(first.contains("temperature"));
  EXPECT_FALSE(first.contains("max_tokens"));
  EXPECT_EQ(first["stream"], false);
  EXPECT_EQ(first["response_format"]["type"], "json_schema");
  EXPECT_EQ(first["response_format"]["json_schema"]["name"], "List");
  EXPECT_EQ(first["response_format"]["json_schema"]["strict"], true);
  // The schema is sent as JSON rather than as a string, so it is compared after parsing.
  EXPECT_EQ(first["response_format"]["json_schema"]["schema"], nlohmann::json::parse(schemaText));

  EXPECT_EQ(requests[1].user, "質問");
  // The API key becomes a bearer token; with no key, the header is empty, as the first request
  // shows.
  EXPECT_EQ(requests[1].authorization, "Bearer secret");
  auto second = nlohmann::json::parse(requests[1].body);
  EXPECT_EQ(second["model"], "qwen");
  EXPECT_EQ(second["temperature"], 0.2);
  EXPECT_EQ(second["max_tokens"], 100);
}

TEST_F(LanguageModelSessionTest, ServerAnswersMapToGenerationErrors) {
  using C = GenerationError::Case;
  struct Case {
    const char* name;
    Answer answer;
    C expected;
    const char* description;
  };
  // ok is a valid chat answer body, reused under a wrong content type.
  const std::string ok = LanguageModelFake::content(R"({"items":[]})").body;
  // A context overflow is recognised either by the server's message or by its error type. A null
  // description means only the case is checked, not the text.
  const Case cases[] = {
      {"contextByMessage",
       LanguageModelFake::error(400, "the request exceeds the available context size"),
       C::exceededContextWindowSize,
       "exceededContextWindowSize: the request exceeds the available context size"},
      {"contextByType", LanguageModelFake::error(400, "too long", "exceed_context_size_error"),
       C::exceededContextWindowSize, "exceededContextWindowSize: too long"},
      {"contentFilter", LanguageModelFake::content("", "content_filter"), C::guardrailViolation,
       "guardrailViolation"},
      {"tooManyRequests", LanguageModelFake::error(429, "busy"), C::rateLimited, "rateLimited: busy"},
      {"contentNoJson", LanguageModelFake::content("not json"), C::decodingFailure, nullptr},
      {"contentArray", LanguageModelFake::content("[1,2]"), C::decodingFailure, nullptr},
      {"cutAtTokenLimit", LanguageModelFake::content(R"({"items":[)", "length"), C::decodingFailure,
       nullptr},
      {"refusal", LanguageModelFake::refusal("I can't help"), C::refusal, "refusal: I can't help"},
      {"bodyNoJson", Answer{200, "<html>oops</html>", "text/html"}, C::decodingFailure, nullptr},
      {"noChoices", Answer{200, R"({"choices":[]})"}, C::decodingFailure, nullptr},
      {"choicesMissing", Answer{200, R"({"id":"x"})"}, C::decodingFailure, nullptr},
      {"emptyContent", LanguageModelFake::content(""), C::decodingFailure, nullptr},
      {"wrongContentType", Answer{200, ok, "text/plain"}, C::decodingFailure, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This answer is valid apart from its text/plain content type, and respond reads it anyway, so
    // here success is expected and an error is the failure.
    const bool readsAnyway = std::string(c.name) == "wrongContentType";
    // The script captures c by reference; this is fine because each request completes inside this
    // iteration.
    fake_.setScript([&](const auto&) { return c.answer; });
    try {
      ask();
      EXPECT_TRUE(readsAnyway) << "no error";
    } catch (const GenerationError& error) {
      EXPECT_FALSE(readsAnyway);
      EXPECT_EQ(error.errorCase(), c.expected);
      // Every case, whatever its cause, reports the GenerationError domain.
      EXPECT_EQ(error.domain(), GenerationError::kDomain);
      if (c.description) {
        EXPECT_EQ(error.description(), c.description);
      }
    }
  }
}

// A server that cannot be reached or cannot serve makes the model unavailable at once and ends the
// request with the language model's own error, the transport's or the status's underneath; any
// other failed status is the caller's to judge.
TEST_F(LanguageModelSessionTest, ServerThatCannotServeMakesTheModelUnavailable) {
  struct Case {
    const char* name;
    std::function<std::string()> url;
    bool unavailable;
    const char* domain;  // of the error, or of the one underneath for an unavailable model
    int code;
  };
  // Only the reset case starts a raw server. It is emplaced when that case's url function runs and
  // destroyed at the end of each iteration.
  std::optional<RawServer> raw;
  // Returns a function rather than a URL, so the fake's script is set only when its own case runs,
  // not when the table is built.
  const auto answering = [&](int status, const char* message) {
    return [&, status, message] {
      fake_.setScript([=](const auto&) { return LanguageModelFake::error(status, message); });
      return fake_.url();
    };
  };
  // The failed statuses 500, 502 and 503, a refused connection and a reset are expected to make
  // the model unavailable, with the transport codes -1004 and -1005. A 400 without a context
  // message and a 404 are left to the caller. Port 9 is relied on to have no listener.
  const Case cases[] = {
      {"serverError", answering(500, "boom"), true, HttpStatusError::kDomain, 500},
      {"loading", answering(503, "Loading model"), true, HttpStatusError::kDomain, 503},
      {"badGateway", answering(502, "upstream"), true, HttpStatusError::kDomain, 502},
      {"badRequestWithoutContext", answering(400, "bad grammar"), false, RequestRefusedError::kDomain,
       RequestRefusedError::kCode},
      {"notFound", answering(404, "no such route"), false, HttpStatusError::kDomain, 404},
      {"refused", [] { return std::string("http://127.0.0.1:9"); }, true, TransportError::kDomain, -1004},
      {"reset",
       [&] {
         raw.emplace(RawServer::Behaviour::reset);
         return raw->url();
       },
       true, TransportError::kDomain, -1005},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto configuration = fake_.configuration();
    configuration.url = c.url();
    // The model is available as after a probe that answered; probes after the failure find the
    // server still loading.
    auto languageModel = model(configuration);
    // A 200 probe plus a refresh makes every case start available, so the test can see a failure
    // turn that into unavailable.
    fake_.setProbeAnswer(200);
    languageModel->refreshAvailability();
    if (c.unavailable) fake_.setProbeAnswer(503);
    // A 404 with a models list at the address is a model the server lacks (below); without one,
    // no chat server is there.
    if (c.code == 404) fake_.setProbeAnswer(404);
    // Kept so the catch for other errors can check that availability did not change.
    const bool before = languageModel->availability().isAvailable();
    try {
      LanguageModelSession(languageModel, "指示").respond("質問", itemsSchema(), true, {});
      ADD_FAILURE() << "no error";
    } catch (const LanguageModelUnavailableError& error) {
      EXPECT_TRUE(c.unavailable);
      EXPECT_EQ(error.description(), "言語モデルのサーバーを使えなくなりました。");
      ASSERT_TRUE(error.underlying());
      EXPECT_EQ(error.underlying()->domain(), c.domain);
      EXPECT_EQ(error.underlying()->code(), c.code);
      // Unavailability always carries the modelNotReady reason, whatever the underlying error was.
      EXPECT_EQ(languageModel->availability(),
                SystemLanguageModel::Availability::unavailable(SystemLanguageModel::UnavailableReason::modelNotReady));
    } catch (const GenerationError& error) {
      ADD_FAILURE() << error.description();
    } catch (const Error& error) {
      EXPECT_FALSE(c.unavailable) << error.description();
      EXPECT_EQ(error.domain(), c.domain);
      EXPECT_EQ(error.code(), c.code);
      // After a 404 the models list is asked again, and it no longer answers either.
      EXPECT_EQ(languageModel->availability().isAvailable(), before && c.code != 404);
    }
    raw.reset();
  }
}

// A chat request answered 404 while the server's models list answers names a model the server
// lacks: the error names the model the request gave, and keeps the server's words for the log.
TEST_F(LanguageModelSessionTest, NotFoundWhileTheModelsListAnswersIsAnUnknownModel) {
  // The probe keeps the fake's default answer here, so the models list answers while the chat
  // request gets a 404.
  fake_.setScript([](const auto&) { return LanguageModelFake::error(404, "model 'llama-3-8b' not found"); });
  auto configuration = fake_.configuration();
  configuration.model = "llama-3-8b";
  auto languageModel = model(configuration);
  try {
    LanguageModelSession(languageModel, "指示").respond("質問", itemsSchema(), true, {});
    ADD_FAILURE() << "no error";
  } catch (const UnknownModelError& error) {
    EXPECT_EQ(error.model(), "llama-3-8b");
    EXPECT_EQ(error.logDetail(), "model 'llama-3-8b' not found");
  }
  // An unknown model is the request's fault, not the server's, so the model stays available.
  EXPECT_TRUE(languageModel->availability().isAvailable());
}

TEST_F(LanguageModelSessionTest, StopEndsAHeldRequestWithCancellation) {
  fake_.setScript([](const auto&) {
    auto answer = LanguageModelFake::content(R"({"items":[]})");
    // A held answer is not sent until the fake releases it, so the request stays in flight.
    answer.held = true;
    return answer;
  });
  std::stop_source source;
  auto pending = std::async(std::launch::async, [&] {
    return ask(fake_.configuration(), {}, true, source.get_token());
  });
  // Waiting for the request to arrive makes sure the stop interrupts a request in flight rather
  // than one not yet sent.
  ASSERT_TRUE(fake_.waitForRequests(1));
  source.request_stop();
  EXPECT_THROW(pending.get(), CancellationError);
}

TEST_F(LanguageModelSessionTest, ServerThatNeverAnswersTimesOut) {
  fake_.setScript([](const auto&) {
    auto answer = LanguageModelFake::content(R"({"items":[]})");
    answer.held = true;
    return answer;
  });
  auto configuration = fake_.configuration();
  // The held answer never comes, so the 0.2 second timeout decides. It surfaces as a transport
  // timedOut error beneath LanguageModelUnavailableError.
  configuration.timeoutSeconds = 0.2;
  try {
    ask(configuration);
    ADD_FAILURE() << "no error";
  } catch (const LanguageModelUnavailableError& error) {
    ASSERT_TRUE(error.underlying());
    EXPECT_EQ(error.underlying()->domain(), TransportError::kDomain);
    EXPECT_EQ(error.underlying()->code(), static_cast<int>(TransportError::Code::timedOut));
  }
}

TEST_F(LanguageModelSessionTest, TwoSessionsRunAtOnce) {
  // Each answer waits until both requests are in, so the test only completes when they overlap.
  fake_.setScript([this](const LanguageModelFake::Request& request) {
    // If the model serialised requests, the first answer would wait for a second request that
    // never comes, and both this wait and the test would fail.
    EXPECT_TRUE(fake_.waitForRequests(2));
    // Echoing each request's instructions lets each session be checked for getting its own answer.
    return LanguageModelFake::content(R"({"items":[")" + request.system + R"("]})");
  });
  auto shared = model(fake_.configuration());
  auto run = [&](std::string instructions) {
    LanguageModelSession session(shared, instructions);
    return session.respond("p", itemsSchema(), false, {}).content.value<std::vector<std::string>>("items");
  };
  auto one = std::async(std::launch::async, run, "one");
  auto two = std::async(std::launch::async, run, "two");
  EXPECT_EQ(one.get(), std::vector<std::string>{"one"});
  EXPECT_EQ(two.get(), std::vector<std::string>{"two"});
}

// A stop requested before the call throws CancellationError without any request reaching the fake.
TEST_F(LanguageModelSessionTest, StopRequestedBeforehandSendsNothing) {
  std::stop_source source;
  source.request_stop();
  EXPECT_THROW(ask(fake_.configuration(), {}, true, source.get_token()), CancellationError);
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
}  // namespace platform
