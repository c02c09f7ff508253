#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <QCoroTask>

#include "platform/lm/SystemLanguageModel.h"

namespace veltovoice {

// Finds action items in transcript lines with the language model, and proposes parent tasks for a
// list of task titles; also the fuzzy text match and reason texts that minutes and tasks share.
// Stateless. The coroutines run on the GUI thread; the model requests run on workers.
//
// Transcript lines read "[mm:ss] 話者A：text" ("[h:mm:ss] …" past the hour); outline lines are a
// task outline ("  - [ ] title").
namespace TaskExtractor {

struct Found {
  std::string title;
  std::string assignee;
  std::string due;
  std::string time;
  std::string parent;
  bool operator==(const Found&) const = default;
};

struct Skip {
  std::string range;
  std::string reason;
  // For the log: what the reason leaves out (loggedReason()).
  std::string detail;
  // The chunk's lines: their first position in the lines given and their count.
  std::size_t firstLine = 0;
  std::size_t lineCount = 0;
  bool operator==(const Skip&) const = default;
};

struct Group {
  std::string title;
  std::vector<int> members;
  bool operator==(const Group&) const = default;
};

// Asks the model chunk by chunk (at most 1,300 characters of lines each) for new tasks. After each
// chunk that the model answered it calls `onChunk` on the GUI thread, before the next chunk is
// sent, with that chunk's new items (maybe none), the position in `lines` of its first line and the
// number of lines up to its end (chunks declined before it included). Returns the chunks the model declined (declined()); when
// it declined every chunk, throws the first one's error instead. Any other failed request ends
// the run at once with its error: an HTTP status, a transport error, an answer that cannot be
// read (its "items" included), CancellationError when `stop` is requested,
// LanguageModelUnavailableError when the server went away.
using ChunkDone =
    std::function<void(const std::vector<Found>& found, std::size_t firstLine, std::size_t linesDone)>;
QCoro::Task<std::vector<Skip>> extract(std::shared_ptr<platform::SystemLanguageModel> model,
                                       std::vector<std::string> lines,
                                       std::vector<std::string> outline,
                                       ChunkDone onChunk,
                                       std::stop_token stop);

// Asks the model which of `titles` belong under a common parent. Throws the request's errors
// (cancellation included) and the error of reading "groups".
QCoro::Task<std::vector<Group>> regroup(std::shared_ptr<platform::SystemLanguageModel> model,
                                        std::vector<std::string> titles, std::stop_token stop);

// `text` without white space and the characters 。、・「」.
std::string normalized(std::string_view text);

// Whether two texts match after normalising: equal, one containing the other, or character
// bigram sets with a Jaccard index of at least 0.6. An empty normalised text matches nothing.
bool similar(std::string_view a, std::string_view b);

// Whether a failed request is one the model declined for its content (a refusal, the safety
// filter, a part too long for the context): such a part is skipped among answered ones. Every
// other failure fails the whole run.
bool declined(const std::exception& error);

// The short Japanese reason text of a failed request, fit for a notice: the generation error's
// case, or the error's localized description.
std::string reason(const std::exception& error);

// What a log line adds to reason(): the log description of an error that is no generation error
// (address, status, the library's words); empty for a generation error.
std::string reasonDetail(const std::exception& error);

// reason() followed by reasonDetail() in parentheses when there is one: a log line's reason.
std::string loggedReason(const std::exception& error);

// The text shown when the language model cannot be used, by the reason it gives; the minutes
// and task operations and their panels share it, and so does a job whose requests all failed
// for a reason that SystemLanguageModel::reasonForError() names.
std::string availabilityText(platform::SystemLanguageModel::UnavailableReason reason);

// The text shown when the server has no model of the configured name `model` (empty when none is
// configured).
std::string unknownModelText(const std::string& model);

// "mm:ss" or "h:mm:ss" in seconds; nullopt for any other shape, and for a time that no recording
// has: a part that is not finite or negative, or a total above 10⁹ s.
std::optional<double> seconds(std::string_view text);

// seconds() of `text` within the stretch from `first` to `last` seconds: as it is when it falls
// there, else plus the fewest whole hours that bring it there (the minutes and seconds of a line
// past the hour); nullopt when it does not read or no whole hours bring it there.
std::optional<double> secondsWithin(std::string_view text, double first, double last);

// "first〜last" from the "[stamp]" of the first and last line ("?" for a line without one).
std::string timeRange(const std::vector<std::string>& lines);

// `lines` cut into chunks of at most `limit` characters; a longer line is cut to `limit` and
// stands alone.
std::vector<std::vector<std::string>> chunks(const std::vector<std::string>& lines, std::size_t limit);

// The prompt for one chunk: the last 40 lines of `outline` ("（なし）" when there are none), then
// the chunk's lines.
std::string extractionPrompt(const std::vector<std::string>& outline, const std::vector<std::string>& chunk);

// The fixed instruction texts of the two requests.
extern const char* const kExtractionInstructions;
extern const char* const kGroupingInstructions;

}  // namespace TaskExtractor
}  // namespace veltovoice
