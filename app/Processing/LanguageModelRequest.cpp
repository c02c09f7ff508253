/*
 * Runs one structured language-model request on a QtConcurrent worker thread and hands the result
 * back to a QCoro coroutine. respond() checks for cancellation, packs its arguments into a shared
 * RequestCall and awaits perform(). perform() opens a session with the instructions and asks for
 * content matching the schema. Any exception raised on the worker comes back inside a RequestReply
 * and is rethrown where the coroutine resumes.
 */
#include "app/Processing/LanguageModelRequest.h"

#include <exception>
#include <optional>
#include <utility>

#include <QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include "platform/lm/LanguageModelSession.h"
#include "platform/sys/CancellationError.h"

namespace veltovoice::LanguageModelRequest {
namespace {

// QtConcurrent carries only its own exception type, so the worker hands any error back as a value.
struct RequestReply {
  std::optional<platform::GeneratedContent> content;
  std::exception_ptr error;
};

struct RequestCall {
  std::shared_ptr<platform::SystemLanguageModel> model;
  std::string instructions;
  std::string prompt;
  platform::GenerationSchema schema;
  platform::GenerationOptions options;
  std::stop_token stop;
};

// Catches everything, cancellation included, so no exception escapes into QtConcurrent. Exactly
// one of the reply's two fields is set.
RequestReply perform(std::shared_ptr<RequestCall> call) {
  try {
    platform::LanguageModelSession session(call->model, call->instructions);
    return {session.respond(call->prompt, call->schema, true, call->options, call->stop).content, nullptr};
  } catch (...) {
    return {std::nullopt, std::current_exception()};
  }
}

}  // namespace

QCoro::Task<platform::GeneratedContent> respond(std::shared_ptr<platform::SystemLanguageModel> model,
                                                std::string instructions, std::string prompt,
                                                platform::GenerationSchema schema,
                                                platform::GenerationOptions options,
                                                std::stop_token stop) {
  platform::CancellationError::throwIfRequested(stop);
  // The worker gets its inputs in one shared block: g++ 12 mishandles by-copy lambda captures of
  // coroutine parameters.
  auto call = std::make_shared<RequestCall>(RequestCall{std::move(model), std::move(instructions), std::move(prompt),
                                          std::move(schema), std::move(options), std::move(stop)});
  RequestReply reply = co_await QtConcurrent::run(&perform, call);
  if (reply.error) std::rethrow_exception(reply.error);
  // content is empty only when error was set, and that case was rethrown above.
  co_return std::move(*reply.content);
}

}  // namespace veltovoice::LanguageModelRequest
