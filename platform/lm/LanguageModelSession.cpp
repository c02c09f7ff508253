#include "platform/lm/LanguageModelSession.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/lm/GenerationError.h"
#include "platform/lm/LanguageModelUnavailableError.h"
#include "platform/lm/NoModelLoadedError.h"
#include "platform/lm/RequestRefusedError.h"
#include "platform/lm/UnknownModelError.h"
#include "platform/net/HttpClient.h"
#include "platform/net/HttpStatusError.h"
#include "platform/net/TransportError.h"
#include "platform/sys/CancellationError.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Whitespace.h"

namespace platform {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::int64_t kMaxResponseBytes = 16 * 1024 * 1024;
// What a log line keeps of a server's message or of an answer that could not be read.
constexpr std::size_t kLoggedBytes = 400;

void addSampling(Json& body, const SamplingMode& sampling) {
  switch (sampling.kind) {
    case SamplingMode::Kind::greedy: body["top_k"] = 1; break;
    case SamplingMode::Kind::topK: body["top_k"] = sampling.topK; break;
    case SamplingMode::Kind::topP: body["top_p"] = sampling.probabilityThreshold; break;
  }
}

std::string requestBody(const LanguageModelConfiguration& configuration,
                        const std::string& instructions, const std::string& userMessage,
                        const GenerationSchema& schema, const GenerationOptions& options) {
  Json body = Json::object();
  if (!configuration.model.empty()) body["model"] = configuration.model;
  body["messages"] = Json::array({
      Json{{"role", "system"}, {"content", instructions}},
      Json{{"role", "user"}, {"content", userMessage}},
  });
  body["stream"] = false;
  if (options.sampling) addSampling(body, *options.sampling);
  if (options.temperature) body["temperature"] = *options.temperature;
  if (options.maximumResponseTokens) body["max_tokens"] = *options.maximumResponseTokens;
  body["response_format"] = Json{
      {"type", "json_schema"},
      {"json_schema",
       Json{{"name", schema.name()}, {"strict", true}, {"schema", Json::parse(schema.jsonText())}}}};
  return body.dump();
}

// The body's JSON, or a null value when the body is no JSON.
nlohmann::json parsedOrNull(const std::string& body) {
  return nlohmann::json::parse(body, nullptr, false);
}

std::string textOf(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return value.dump();
}

// The server's message of an error answer ({"error":{"message":…}}, {"error":"…"} or
// {"message":…}), or empty.
std::string serverMessage(const nlohmann::json& body) {
  if (!body.is_object()) return {};
  auto error = body.find("error");
  if (error == body.end()) return body.contains("message") ? textOf(body["message"]) : std::string();
  if (error->is_object()) return error->contains("message") ? textOf((*error)["message"]) : std::string();
  return textOf(*error);
}

// `text` cut to a log line's share, on one line.
std::string forLog(const std::string& text) {
  std::string line = text.size() <= kLoggedBytes ? text : text::graphemePrefixWithinBytes(text, kLoggedBytes) + "…";
  std::replace(line.begin(), line.end(), '\n', ' ');
  std::replace(line.begin(), line.end(), '\r', ' ');
  return line;
}

// What a notice shows of a server's message.
constexpr std::size_t kShownBytes = 200;

// The first line of `message` that holds text, cut to a notice's share.
std::string firstLine(const std::string& message) {
  std::string line;
  for (std::size_t from = 0; from <= message.size() && line.empty();) {
    std::size_t end = message.find_first_of("\r\n", from);
    if (end == std::string::npos) end = message.size();
    line = text::trimWhitespaceAndNewlines(std::string_view(message).substr(from, end - from));
    from = end + 1;
  }
  return line.size() <= kShownBytes ? line : text::graphemePrefixWithinBytes(line, kShownBytes) + "…";
}

// Whether an error answer says the request was too long for the model's context: in its message,
// wherever the server puts it, or in the type or code of an error object.
bool mentionsContext(const nlohmann::json& body) {
  std::string text = serverMessage(body);
  if (body.is_object() && body.contains("error") && body["error"].is_object()) {
    const auto& error = body["error"];
    for (const char* key : {"type", "code"}) {
      if (error.contains(key)) text += " " + textOf(error[key]);
    }
  }
  return text.find("context") != std::string::npos;
}

// A transfer that failed because the server cannot be reached or stopped answering, as opposed to
// one that the answer's size or the address itself ended.
bool meansServerGone(TransportError::Code code) {
  using Code = TransportError::Code;
  switch (code) {
    case Code::timedOut:
    case Code::cannotFindHost:
    case Code::cannotConnectToHost:
    case Code::networkConnectionLost:
    case Code::dnsLookupFailed:
    case Code::notConnectedToInternet:
    case Code::resourceUnavailable:
    case Code::badServerResponse:
    case Code::secureConnectionFailed:
      return true;
    default:
      return false;
  }
}

// A chat request answered 404 by a server whose models list answers named a model it lacks, or
// the server has none; one whose models list does not answer has no chat-completions server at its
// address. Any other 4xx but a refused key comes from a server that runs: it refused the request.
[[noreturn]] void throwForStatus(int status, const std::string& rawBody, SystemLanguageModel& model,
                                 std::stop_token stop) {
  const auto body = parsedOrNull(rawBody);
  const std::string message = serverMessage(body);
  if (status == 400 && mentionsContext(body)) throw GenerationError::exceededContextWindowSize(message);
  if (status == 429) throw GenerationError::rateLimited(message);
  if (status == 404) {
    const auto availability = model.refreshAvailability(stop);
    if (availability.isAvailable()) throw UnknownModelError(model.configuration().model, forLog(message));
    // The background probe, which waits while the server answers, follows it again from here: a
    // model loaded or an address mended is seen without a restart.
    model.probeAgainSoon();
    if (availability.unavailableReason == SystemLanguageModel::UnavailableReason::noModelLoaded) {
      throw NoModelLoadedError(forLog(message));
    }
  }
  if (status >= 400 && status <= 499 && status != 401 && status != 403 && status != 404) {
    throw RequestRefusedError(status, firstLine(message), forLog(message));
  }
  throw HttpStatusError(status, forLog(message));
}

LanguageModelSession::Response decodeAnswer(const std::string& rawBody) {
  const auto body = parsedOrNull(rawBody);
  if (!body.is_object()) throw GenerationError::decodingFailure("the answer is no JSON object");
  auto choices = body.find("choices");
  if (choices == body.end() || !choices->is_array() || choices->empty() ||
      !(*choices)[0].is_object()) {
    throw GenerationError::decodingFailure("the answer has no choices");
  }
  const auto& choice = (*choices)[0];
  const auto message = choice.value("message", nlohmann::json::object());
  if (message.is_object() && message.contains("refusal") && !message["refusal"].is_null()) {
    throw GenerationError::refusal(textOf(message["refusal"]));
  }
  const auto finishReason = choice.contains("finish_reason") ? textOf(choice["finish_reason"]) : "";
  if (finishReason == "content_filter") throw GenerationError::guardrailViolation();
  if (finishReason == "length") {
    throw GenerationError::decodingFailure("the answer was cut off at the token limit");
  }
  if (!message.is_object() || !message.contains("content") || !message["content"].is_string()) {
    throw GenerationError::decodingFailure("the answer has no content");
  }
  std::string raw = message["content"].get<std::string>();
  auto content = parsedOrNull(raw);
  if (!content.is_object()) throw GenerationError::decodingFailure("the content is no JSON object");
  return {GeneratedContent(std::move(content)), std::move(raw)};
}

}  // namespace

LanguageModelSession::LanguageModelSession(std::shared_ptr<SystemLanguageModel> model,
                                           std::string instructions)
    : model_(std::move(model)), instructions_(std::move(instructions)) {
  assert(model_);
}

LanguageModelSession::Response LanguageModelSession::respond(const std::string& prompt,
                                                             const GenerationSchema& schema,
                                                             bool includeSchemaInPrompt,
                                                             const GenerationOptions& options,
                                                             std::stop_token stop) {
  CancellationError::throwIfRequested(stop);
  const auto& configuration = model_->configuration();
  auto url = configuration.chatCompletionsUrl();
  if (!url) throw GenerationError::assetsUnavailable("no language-model server is configured");

  const std::string userMessage =
      includeSchemaInPrompt ? prompt + "\n\nJSON Schema:\n" + schema.jsonText() : prompt;
  HttpRequest request;
  request.method = HttpRequest::Method::post;
  request.url = *url;
  request.headers.set("Content-Type", "application/json");
  if (!configuration.apiKey.empty()) request.headers.set("Authorization", "Bearer " + configuration.apiKey);
  request.body = requestBody(configuration, instructions_, userMessage, schema, options);
  // Nothing moves while the server generates a whole answer, so the idle limit is the overall one.
  request.idleTimeout = configuration.timeoutSeconds;
  request.overallTimeout = configuration.timeoutSeconds;
  request.maxResponseBytes = kMaxResponseBytes;

  HttpResponse response;
  try {
    response = HttpClient::shared().send(request, stop);
  } catch (const TransportError& error) {
    if (!meansServerGone(error.transportCode())) {
      model_->probeAgainSoon();
      throw;
    }
    model_->markUnavailable();
    throw LanguageModelUnavailableError(std::current_exception());
  }
  if (response.statusCode >= 500 && response.statusCode <= 599) {
    model_->markUnavailable();
    throw LanguageModelUnavailableError(std::make_exception_ptr(
        HttpStatusError(response.statusCode, forLog(serverMessage(parsedOrNull(response.body))))));
  }
  if (response.statusCode < 200 || response.statusCode > 299) {
    throwForStatus(response.statusCode, response.body, *model_, stop);
  }
  Response answer = decodeAnswer(response.body);
  // A server that does not hold the model to the schema may answer in a shape of its own; a part
  // that cannot be read would read as an empty one.
  if (!answer.content.readsAs(schema)) {
    throw GenerationError::decodingFailure("the answer does not read as " + schema.name() +
                                           " asks: " + forLog(answer.rawContent));
  }
  return answer;
}

}  // namespace platform
