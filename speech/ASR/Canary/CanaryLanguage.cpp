/*
 * Maps each CanaryLanguage case to its two-letter code and its prompt token id through one
 * constant table. Lookups by case index the table directly, and lookups by code scan it. The table
 * and the case list built from it are never modified after they are created.
 */
#include "speech/ASR/Canary/CanaryLanguage.h"

#include <array>
#include <cstddef>
#include <vector>

namespace tesselaudio {
namespace {

struct Entry {
  CanaryLanguage language;
  std::string_view rawValue;
  std::int32_t tokenId;
};

// In declaration order, so that a case's position is its index.
constexpr std::array<Entry, 25> kTable = {{
    {CanaryLanguage::bulgarian, "bg", 46},   {CanaryLanguage::croatian, "hr", 58},
    {CanaryLanguage::czech, "cs", 59},       {CanaryLanguage::danish, "da", 60},
    {CanaryLanguage::dutch, "nl", 62},       {CanaryLanguage::english, "en", 64},
    {CanaryLanguage::estonian, "et", 66},    {CanaryLanguage::finnish, "fi", 70},
    {CanaryLanguage::french, "fr", 71},      {CanaryLanguage::german, "de", 78},
    {CanaryLanguage::greek, "el", 79},       {CanaryLanguage::hungarian, "hu", 89},
    {CanaryLanguage::italian, "it", 99},     {CanaryLanguage::latvian, "lv", 117},
    {CanaryLanguage::lithuanian, "lt", 120}, {CanaryLanguage::maltese, "mt", 127},
    {CanaryLanguage::polish, "pl", 150},     {CanaryLanguage::portuguese, "pt", 151},
    {CanaryLanguage::romanian, "ro", 154},   {CanaryLanguage::russian, "ru", 157},
    {CanaryLanguage::slovak, "sk", 167},     {CanaryLanguage::slovenian, "sl", 168},
    {CanaryLanguage::spanish, "es", 171},    {CanaryLanguage::swedish, "sv", 175},
    {CanaryLanguage::ukrainian, "uk", 192},
}};

// The enum value serves as the table index. This only works while kTable lists the rows in
// declaration order, so a new case needs its row at the same position.
const Entry& entryOf(CanaryLanguage language) {
  return kTable[static_cast<std::size_t>(static_cast<CanaryLanguage::Case>(language))];
}

}  // namespace

std::optional<CanaryLanguage> CanaryLanguage::fromRawValue(std::string_view rawValue) {
  // A linear scan with exact byte comparison, so "EN" or "en-US" give nullopt.
  for (const Entry& entry : kTable) {
    if (entry.rawValue == rawValue) return entry.language;
  }
  return std::nullopt;
}

std::span<const CanaryLanguage> CanaryLanguage::allCases() {
  // Built once on the first call, with static initialisation that the language makes thread-safe.
  // The returned span therefore stays valid for the rest of the program.
  static const std::vector<CanaryLanguage> cases = [] {
    std::vector<CanaryLanguage> languages;
    for (const Entry& entry : kTable) languages.push_back(entry.language);
    return languages;
  }();
  return cases;
}

std::string_view CanaryLanguage::rawValue() const { return entryOf(*this).rawValue; }

std::int32_t CanaryLanguage::tokenId() const { return entryOf(*this).tokenId; }

}  // namespace tesselaudio
