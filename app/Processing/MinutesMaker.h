#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <QCoroTask>

#include "platform/lm/SystemLanguageModel.h"

namespace veltovoice {

// Turns transcript rows into minutes with the language model: where topics start, with short
// headings, and the points and decisions of one topic. Stateless. The coroutines run on the GUI
// thread; the model requests run on workers.
namespace MinutesMaker {

struct Line {
  int index = 0;  // the sentence's position in the conversation
  std::string speaker;
  std::string text;
  bool operator==(const Line&) const = default;
};

struct Boundary {
  int index = 0;
  std::string title;
  bool operator==(const Boundary&) const = default;
};

struct Summary {
  std::vector<std::string> points;
  std::vector<std::string> decisions;
  bool operator==(const Summary&) const = default;
};

// A part the model declined: a chunk of rows of the boundary run, or the rows of one topic.
struct Declined {
  int firstIndex = 0;
  int lastIndex = 0;
  std::string topic;   // the topic's title; empty for a chunk of the boundary run
  std::string reason;  // TaskExtractor::reason()
  bool operator==(const Declined&) const = default;
};
using OnDeclined = std::function<void(const Declined&)>;

// The topic starts of `lines`, ascending, the first at the first row (none for no rows). Asks the
// model chunk by chunk (1,300 characters of text each) and calls `onProgress` on the GUI thread
// after each chunk with the fraction done. A chunk the model declined (TaskExtractor::declined())
// is logged, handed to `onDeclined` and skipped; when it declined every chunk, the first one's
// error is thrown instead. Any other
// failed request ends the run with its error (an HTTP status, a transport error, an answer that
// cannot be read, CancellationError, LanguageModelUnavailableError when the server went away).
QCoro::Task<std::vector<Boundary>> boundaries(std::shared_ptr<platform::SystemLanguageModel> model,
                                              std::vector<Line> lines,
                                              std::function<void(double)> onProgress,
                                              OnDeclined onDeclined, std::stop_token stop);

// The points and decisions of the topic `title` (at most 5 each), or nullopt when the model
// declined the topic (TaskExtractor::declined(); logged and handed to `onDeclined`). Throws the
// error of any other failed request, as boundaries() does.
QCoro::Task<std::optional<Summary>> summarize(std::shared_ptr<platform::SystemLanguageModel> model,
                                              std::string title, std::vector<Line> lines,
                                              OnDeclined onDeclined, std::stop_token stop);

extern const char* const kBoundaryInstructions;
extern const char* const kSummaryInstructions;

}  // namespace MinutesMaker
}  // namespace veltovoice
