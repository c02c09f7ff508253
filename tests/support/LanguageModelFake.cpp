/*
 * Fakes an OpenAI-style chat completions server and its model-list probe for tests. Each POST is
 * parsed, recorded with its system and user messages and Authorization header, and answered by the
 * current Script, emptyAnswer until setScript replaces it. GET /v1/models answers with the probe
 * settings or redirects to /login. One mutex guards the script, records, probe settings and flags.
 * changed_ wakes waiters on every request, probe and release. Held answers wait for release() or
 * the hang guard, and after breakHeldAnswers() their body is never sent.
 */
#include "tests/support/LanguageModelFake.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// Bounds every wait of the fake; only reached when the code under test hangs.
constexpr auto kFakeHangGuard = 10s;

// Gives the content of the first message with that role, or empty when the body is not an object,
// has no messages, or no message matches.
std::string messageOf(const nlohmann::json& body, const char* role) {
  if (!body.is_object() || !body.contains("messages")) return {};
  for (const auto& message : body["messages"]) {
    if (message.value("role", "") == role) return message.value("content", "");
  }
  return {};
}

}  // namespace

LanguageModelFake::LanguageModelFake()
    : script_(&LanguageModelFake::emptyAnswer) {
  auto& s = server_.server();
  s.Post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
    // Parsing without exceptions turns a malformed body into a discarded value, for which
    // messageOf yields empty strings.
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    Request request{messageOf(body, "system"), messageOf(body, "user"), req.body,
                    req.get_header_value("Authorization")};
    Script script;
    {
      std::scoped_lock lock(mutex_);
      requests_.push_back(request);
      // The script is copied under the lock and run outside it, so a slow or held answer blocks
      // neither other requests nor setScript.
      script = script_;
    }
    changed_.notify_all();
    Answer answer = script(request);
    // The request is already recorded, so a test can wait for it with waitForRequests and then
    // call release().
    holdIfAsked(answer.held);
    res.status = answer.status;
    if (answer.held && breaksHeld()) {
      // The headers go out, then the connection closes before the body.
      res.set_content_provider(answer.body.size(), answer.contentType,
                               [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
      return;
    }
    res.set_content(answer.body, answer.contentType);
  });
  // The probe's answer, at the models address or where it redirects to.
  auto probeAnswer = [this](bool atLogin, httplib::Response& res) {
    int status;
    bool held;
    bool redirected;
    std::string body;
    std::string contentType;
    {
      std::scoped_lock lock(mutex_);
      // Only /v1/models counts as a probe, so a redirected probe counts once although it makes two
      // requests.
      if (!atLogin) ++probes_;
      status = probeStatus_;
      held = probeHeld_;
      redirected = probeRedirected_;
      body = probeBody_;
      contentType = probeContentType_;
    }
    changed_.notify_all();
    // /login never redirects, which keeps a redirected probe from looping.
    if (!atLogin && redirected) {
      res.set_redirect("/login", 302);
      return;
    }
    holdIfAsked(held);
    res.status = status;
    res.set_content(body, contentType);
  };
  s.Get("/v1/models", [probeAnswer](const httplib::Request&, httplib::Response& res) { probeAnswer(false, res); });
  s.Get("/login", [probeAnswer](const httplib::Request&, httplib::Response& res) { probeAnswer(true, res); });
}

const char* const LanguageModelFake::kModelsList = R"({"object":"list","data":[{"id":"fake","object":"model"}]})";

// Releasing here lets any handler waiting in holdIfAsked return at once instead of after the hang
// guard.
LanguageModelFake::~LanguageModelFake() { release(); }

void LanguageModelFake::breakHeldAnswers() {
  std::scoped_lock lock(mutex_);
  breakHeld_ = true;
}

bool LanguageModelFake::breaksHeld() const {
  std::scoped_lock lock(mutex_);
  return breakHeld_;
}

LanguageModelFake::Answer LanguageModelFake::content(const std::string& contentJson,
                                                     const std::string& finishReason) {
  nlohmann::json body = {
      {"id", "chatcmpl-1"},
      {"object", "chat.completion"},
      {"choices",
       {{{"index", 0},
         {"message", {{"role", "assistant"}, {"content", contentJson}}},
         {"finish_reason", finishReason}}}}};
  return {200, body.dump()};
}

// Fills every schema property with an empty value of its type: properties items (array), count
// (integer) and title (string) give {"items":[],"count":0,"title":""}, in schema order because
// ordered_json keeps it.
LanguageModelFake::Answer LanguageModelFake::emptyAnswer(const Request& request) {
  const auto body = nlohmann::ordered_json::parse(request.body, nullptr, false);
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  const nlohmann::ordered_json::json_pointer root("/response_format/json_schema/schema/properties");
  // contains with a JSON pointer checks that the whole path exists before it is read.
  if (body.is_object() && body.contains(root) && body[root].is_object()) {
    for (const auto& [name, property] : body[root].items()) {
      const std::string type = property.value("type", "");
      answer[name] = type == "array"     ? nlohmann::ordered_json::array()
                     : type == "integer" ? nlohmann::ordered_json(0)
                                         : nlohmann::ordered_json("");
    }
  }
  return content(answer.dump());
}

LanguageModelFake::Answer LanguageModelFake::refusal(const std::string& text) {
  nlohmann::json body = {
      {"choices",
       {{{"index", 0},
         {"message", {{"role", "assistant"}, {"content", nullptr}, {"refusal", text}}},
         {"finish_reason", "stop"}}}}};
  return {200, body.dump()};
}

LanguageModelFake::Answer LanguageModelFake::error(int status, const std::string& message,
                                                   const std::string& type) {
  nlohmann::json body = {{"error", {{"message", message}, {"type", type}}}};
  return {status, body.dump()};
}

void LanguageModelFake::setScript(Script script) {
  std::scoped_lock lock(mutex_);
  script_ = std::move(script);
}

void LanguageModelFake::setProbeAnswer(int status, bool held) {
  std::scoped_lock lock(mutex_);
  probeStatus_ = status;
  // This overload also restores the default model list and clears any redirect set by the other
  // one.
  probeBody_ = kModelsList;
  probeContentType_ = "application/json";
  probeRedirected_ = false;
  probeHeld_ = held;
}

void LanguageModelFake::setProbeAnswer(int status, std::string body, std::string contentType, bool redirected) {
  std::scoped_lock lock(mutex_);
  probeStatus_ = status;
  probeBody_ = std::move(body);
  probeContentType_ = std::move(contentType);
  probeRedirected_ = redirected;
  // Answers set through this overload are never held.
  probeHeld_ = false;
}

void LanguageModelFake::release() {
  {
    std::scoped_lock lock(mutex_);
    // Nothing here clears released_, so after release() every later held answer goes out at once.
    released_ = true;
  }
  changed_.notify_all();
}

std::vector<LanguageModelFake::Request> LanguageModelFake::requests() const {
  std::scoped_lock lock(mutex_);
  return requests_;
}

std::size_t LanguageModelFake::probeCount() const {
  std::scoped_lock lock(mutex_);
  return probes_;
}

bool LanguageModelFake::waitForRequests(std::size_t count) {
  // The predicate runs with mutex_ held by waitFor, so reading requests_ needs no lock of its own.
  return waitFor([this, count] { return requests_.size() >= count; });
}

bool LanguageModelFake::waitForProbes(std::size_t count) {
  return waitFor([this, count] { return probes_ >= count; });
}

platform::LanguageModelConfiguration LanguageModelFake::configuration() const {
  platform::LanguageModelConfiguration configuration;
  configuration.url = url();
  configuration.timeoutSeconds = 10.0;
  // Probes every 50 ms and times out after 10 s, so tests see probe-driven changes quickly.
  configuration.probeIntervalSeconds = 0.05;
  return configuration;
}

void LanguageModelFake::holdIfAsked(bool held) {
  if (!held) return;
  std::unique_lock lock(mutex_);
  // Gives up after the hang guard even without release(), so a hung test cannot block a server
  // thread for good.
  changed_.wait_for(lock, kFakeHangGuard, [this] { return released_; });
}

bool LanguageModelFake::waitFor(const std::function<bool()>& done) {
  std::unique_lock lock(mutex_);
  // False when the hang guard passes before `done` turns true.
  return changed_.wait_for(lock, kFakeHangGuard, done);
}

}  // namespace testsupport
