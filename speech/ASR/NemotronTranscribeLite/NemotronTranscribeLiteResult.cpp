/*
 * Turns recognised words into JSON, space-joined text and speaker turns, and gives the speed ratio
 * of a call; joined builds the text of both a result and a turn.
 */
#include "speech/ASR/NemotronTranscribeLite/NemotronTranscribeLiteResult.h"

#include <nlohmann/json.hpp>

#include "platform/sys/JsonFields.h"

namespace tesselaudio {
namespace {

std::string joined(const std::vector<NemotronTranscribeLiteWord>& words) {
  std::string text;
  for (const auto& word : words) {
    // Comparing addresses skips the space before the first word; an empty list never reaches
    // front() and yields "".
    if (&word != &words.front()) text += ' ';
    text += word.text;
  }
  return text;
}

}  // namespace

nlohmann::json NemotronTranscribeLiteWord::toJson() const {
  nlohmann::json json = {{"text", text}, {"start", platform::json::writeDouble(start, "start")}};
  if (speaker) json["speaker"] = *speaker;
  return json;
}

NemotronTranscribeLiteWord NemotronTranscribeLiteWord::fromJson(const nlohmann::json& json) {
  namespace pj = platform::json;
  pj::requireObject(json, "NemotronTranscribeLiteWord");
  NemotronTranscribeLiteWord word;
  word.text = pj::readString(pj::requiredMember(json, "text"), "text");
  word.start = pj::readDouble(pj::requiredMember(json, "start"), "start");
  word.speaker = pj::readOptional<int>(json, "speaker", pj::readInt);
  return word;
}

std::string NemotronTranscribeLiteResult::Turn::text() const { return joined(words); }

std::string NemotronTranscribeLiteResult::text() const { return joined(words); }

std::vector<NemotronTranscribeLiteResult::Turn> NemotronTranscribeLiteResult::turns() const {
  std::vector<Turn> turns;
  for (const auto& word : words) {
    // A turn starts whenever the optional speaker differs, so absent speakers group together but
    // absent and 0 differ; speakers 0, 0, 1, 0 give three turns.
    if (turns.empty() || turns.back().speaker != word.speaker) turns.push_back({word.speaker, word.start, {}});
    turns.back().words.push_back(word);
  }
  return turns;
}

double NemotronTranscribeLiteResult::rtfx() const {
  // 60 s of audio in 2 s gives 30; a zero total gives 0 rather than a division by zero.
  return timings.totalSeconds > 0 ? durationSeconds / timings.totalSeconds : 0;
}

}  // namespace tesselaudio
