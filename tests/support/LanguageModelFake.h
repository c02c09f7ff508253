#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/lm/LanguageModelConfiguration.h"
#include "tests/support/LoopbackServer.h"

namespace testsupport {

// An OpenAI-compatible chat-completions server on loopback, standing in for the language model.
// POST /v1/chat/completions answers what the script returns for each request (chosen by its system
// or user message); GET /v1/models answers the probe status. Every completion request is recorded.
// Answers may be held until release() (or the fake's end). Safe from any thread.
class LanguageModelFake {
 public:
  struct Request {
    std::string system;         // the system message
    std::string user;           // the user message
    std::string body;           // the request body as sent
    std::string authorization;  // the Authorization header, or empty
  };

  struct Answer {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    bool held = false;  // waits for release() before answering
  };

  using Script = std::function<Answer(const Request&)>;

  LanguageModelFake();
  ~LanguageModelFake();

  LanguageModelFake(const LanguageModelFake&) = delete;
  LanguageModelFake& operator=(const LanguageModelFake&) = delete;

  // A completion whose message content is `contentJson`, finished for `finishReason`.
  static Answer content(const std::string& contentJson, const std::string& finishReason = "stop");
  // The empty answer to the schema that `request` asks for: every property of its root an empty
  // list ({"items":[]}, {"points":[],"decisions":[]}), an empty text or 0.
  static Answer emptyAnswer(const Request& request);
  // A completion whose message refuses with `text`.
  static Answer refusal(const std::string& text);
  // An error answer {"error":{"message":…,"type":…}} with `status`.
  static Answer error(int status, const std::string& message, const std::string& type = "");

  // Replaces the script; by default every request gets its emptyAnswer().
  void setScript(Script script);
  // The status of GET /v1/models (200 by default) with a models list as its body; `held` holds it
  // until release().
  void setProbeAnswer(int status, bool held = false);
  // GET /v1/models answers `status` with `body` (of `contentType`); `redirected`, it answers 302 to
  // /login on this server, which answers them instead, as a login page in front of a server would.
  void setProbeAnswer(int status, std::string body, std::string contentType, bool redirected = false);

  // The body of a models list, as GET /v1/models answers by default.
  static const char* const kModelsList;
  // Lets every held answer go, now and from now on.
  void release();
  // From now on a held answer, once let go, breaks off its connection instead of answering, as a
  // server that dies in the middle of a request.
  void breakHeldAnswers();

  std::vector<Request> requests() const;
  std::size_t probeCount() const;
  // Waits (up to a few seconds) until `count` completion requests or probes have arrived.
  bool waitForRequests(std::size_t count);
  bool waitForProbes(std::size_t count);

  // Stops listening: requests and probes are refused until listenAgain(), on the same address.
  void stopListening() { server_.stop(); }
  void listenAgain() { server_.restart(); }

  // "http://127.0.0.1:<port>".
  std::string url() const { return server_.url(); }
  // A configuration naming this server, with short probe intervals for tests.
  platform::LanguageModelConfiguration configuration() const;

 private:
  void holdIfAsked(bool held);
  bool breaksHeld() const;
  bool waitFor(const std::function<bool()>& done);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Script script_;
  int probeStatus_ = 200;
  std::string probeBody_ = kModelsList;
  std::string probeContentType_ = "application/json";
  bool probeRedirected_ = false;
  bool probeHeld_ = false;
  bool released_ = false;
  bool breakHeld_ = false;
  std::vector<Request> requests_;
  std::size_t probes_ = 0;
  LoopbackServer server_;  // last: its threads stop before the state above goes
};

}  // namespace testsupport
