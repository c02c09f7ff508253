/*
 * Maps each language case to its raw code and its encoder prompt id through one constant table
 * whose rows follow the enum's declaration order. A compile-time check enforces that order, so a
 * lookup by case indexes the table directly, while parsing a raw code scans the rows in turn.
 * allCases() returns a separate constant list of the cases as a span over static storage.
 */
#include "speech/ASR/Parakeet/Unified/NemotronUnifiedLanguage.h"

#include <array>

namespace tesselaudio {
namespace {

struct Entry {
  NemotronUnifiedLanguage language;
  std::string_view rawValue;
  std::int32_t promptId;
};

using L = NemotronUnifiedLanguage;

// One row per case, 26 in all. A new case needs a row at its declaration position here, or the
// static_assert below fails to compile.
constexpr std::array<Entry, 26> kTable = {{
    {L::auto_, "auto", 127}, {L::bg, "bg", 30}, {L::cs, "cs", 22},  {L::da, "da", 25},  {L::de, "de", 9},
    {L::el, "el", 21},       {L::en, "en", 0},  {L::es, "es", 3},   {L::et, "et", 60},  {L::fi, "fi", 26},
    {L::fr, "fr", 8},        {L::hr, "hr", 29}, {L::hu, "hu", 23},  {L::it, "it", 15},  {L::lt, "lt", 31},
    {L::lv, "lv", 61},       {L::mt, "mt", 102}, {L::nl, "nl", 16}, {L::pl, "pl", 17},  {L::pt, "pt", 13},
    {L::ro, "ro", 20},       {L::ru, "ru", 11}, {L::sk, "sk", 28},  {L::sl, "sl", 62},  {L::sv, "sv", 24},
    {L::uk, "uk", 19},
}};

// Kept in the same order as kTable and returned by allCases() without copying.
constexpr std::array<NemotronUnifiedLanguage, 26> kAllCases = {
    L::auto_, L::bg, L::cs, L::da, L::de, L::el, L::en, L::es, L::et, L::fi, L::fr, L::hr, L::hu,
    L::it,    L::lt, L::lv, L::mt, L::nl, L::pl, L::pt, L::ro, L::ru, L::sk, L::sl, L::sv, L::uk};

constexpr bool tableFollowsDeclarationOrder() {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    if (static_cast<std::size_t>(static_cast<NemotronUnifiedLanguage::Case>(kTable[i].language)) != i) return false;
  }
  return true;
}
static_assert(tableFollowsDeclarationOrder());

// The table follows the declaration order, so a case indexes its own row.
const Entry& entry(NemotronUnifiedLanguage language) {
  return kTable[static_cast<std::size_t>(static_cast<NemotronUnifiedLanguage::Case>(language))];
}

}  // namespace

std::optional<NemotronUnifiedLanguage> NemotronUnifiedLanguage::fromRawValue(std::string_view rawValue) {
  for (const auto& row : kTable) {
    // The match is exact and case-sensitive, so "EN" or " en" gives none.
    if (row.rawValue == rawValue) return row.language;
  }
  return std::nullopt;
}

std::span<const NemotronUnifiedLanguage> NemotronUnifiedLanguage::allCases() { return kAllCases; }

std::string_view NemotronUnifiedLanguage::rawValue() const { return entry(*this).rawValue; }

std::int32_t NemotronUnifiedLanguage::promptId() const { return entry(*this).promptId; }

}  // namespace tesselaudio
