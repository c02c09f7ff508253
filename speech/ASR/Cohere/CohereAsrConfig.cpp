/*
 * Backs the Language class with one table row per case, holding its two-letter code, English name
 * and prompt token id. Every accessor indexes that table by the numeric value of the case, and
 * promptSequence builds the fixed decoding prompt from the special tokens around the language's
 * id.
 */
#include "speech/ASR/Cohere/CohereAsrConfig.h"

#include <array>
#include <cstddef>

#include "platform/sys/RawValue.h"

namespace tesselaudio::CohereAsrConfig {
namespace {

struct Entry {
  std::string_view rawValue;
  std::string_view englishName;
  int tokenId;
};

// In the order of Language::Case.
constexpr std::array<Entry, 14> kEntries = {{
    {"en", "English", 62},
    {"fr", "French", 69},
    {"de", "German", 76},
    {"es", "Spanish", 169},
    {"it", "Italian", 97},
    {"pt", "Portuguese", 149},
    {"nl", "Dutch", 60},
    {"pl", "Polish", 148},
    {"el", "Greek", 77},
    {"ar", "Arabic", 28},
    {"ja", "Japanese", 98},
    {"zh", "Chinese", 50},
    {"vi", "Vietnamese", 194},
    {"ko", "Korean", 110},
}};

// Relies on kEntries following the order of Language::Case: spanish is case 3, so kEntries[3]
// gives "es" with id 169; reordering either list silently pairs languages with the wrong code and
// token.
const Entry& entryOf(Language::Case value) { return kEntries[static_cast<std::size_t>(value)]; }

}  // namespace

std::optional<Language> Language::fromRawValue(std::string_view rawValue) {
  return platform::caseWithRawValue(allCases(), rawValue);
}

std::span<const Language> Language::allCases() {
  static constexpr std::array<Language, 14> kAll = {english, french, german, spanish, italian, portuguese, dutch,
                                                    polish,  greek,  arabic, japanese, chinese, vietnamese, korean};
  return kAll;
}

std::string_view Language::rawValue() const { return entryOf(value_).rawValue; }

std::string_view Language::englishName() const { return entryOf(value_).englishName; }

int Language::tokenId() const { return entryOf(value_).tokenId; }

std::vector<int> Language::promptSequence() const {
  using namespace SpecialTokens;
  // The language id appears twice, so the prompt is always ten ids long;
  // CoherePipeline::transcribeWindow subtracts this length from the cache length to get its decode
  // budget.
  return {wordBoundary, startOfContext, startToken, emoUndefined, tokenId(), tokenId(), pnc, noitn, notimestamp,
          nodiarize};
}

}  // namespace tesselaudio::CohereAsrConfig
