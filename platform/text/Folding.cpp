/*
 * Folds UTF-8 text for loose matching with ICU by decomposing it, dropping nonspacing marks, case
 * folding, recomposing, or replacing width variants. Each public function converts to UTF-16,
 * transforms the text and converts it back. The normalisers are ICU's shared instances and are not
 * owned here. When ICU cannot supply a normaliser, that step is skipped instead of failing.
 */
#include "platform/text/Folding.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace platform::text {
namespace {

// NFD without the nonspacing marks (a normaliser that ICU cannot give leaves the text decomposed
// as it is).
icu::UnicodeString withoutNonspacingMarks(std::string_view utf8) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(utf8);
  // Without NFD, a precomposed letter such as é stays whole and keeps its accent, because only
  // separate marks are dropped.
  if (U_SUCCESS(status) && nfd) {
    icu::UnicodeString decomposed = nfd->normalize(text, status);
    if (U_SUCCESS(status)) text = decomposed;
  }
  icu::UnicodeString stripped;
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    // Only Mn is dropped; spacing marks (Mc) and enclosing marks (Me) stay.
    if (u_charType(c) != U_NON_SPACING_MARK) stripped.append(c);
    // Advances by one or two UTF-16 units, so a supplementary scalar is read once as a whole.
    i += U16_LENGTH(c);
  }
  return stripped;
}

}  // namespace

std::string foldCaseAndDiacritics(std::string_view utf8) {
  icu::UnicodeString stripped = withoutNonspacingMarks(utf8);
  // Folding comes after stripping, so "É" first loses its acute and then folds to "e". Full
  // folding can lengthen the text, as when ß becomes "ss".
  stripped.foldCase(U_FOLD_CASE_DEFAULT);
  std::string folded;
  stripped.toUTF8String(folded);
  return folded;
}

std::string foldWidth(std::string_view utf8) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(utf8);
  icu::UnicodeString folded;
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    i += U16_LENGTH(c);
    // Only wide and narrow decomposition types are replaced, one mapping level deep (U+FF21 gives
    // "A"). Unlike a full NFKC pass, this leaves ligatures, superscripts and other compatibility
    // forms alone.
    const auto type = u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE);
    icu::UnicodeString normal;
    // A width form's compatibility mapping is exactly its normal form, one level deep.
    if ((type == U_DT_WIDE || type == U_DT_NARROW) && U_SUCCESS(status) && nfkc &&
        nfkc->getRawDecomposition(c, normal)) {
      folded.append(normal);
    } else {
      folded.append(c);
    }
  }
  std::string out;
  folded.toUTF8String(out);
  return out;
}

std::string foldDiacritics(std::string_view utf8) {
  icu::UnicodeString stripped = withoutNonspacingMarks(utf8);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_SUCCESS(status) && nfc) {
    // NFC puts back together what NFD split and stripping left alone. For example, a Hangul
    // syllable decomposed into jamo is recomposed into one syllable.
    icu::UnicodeString composed = nfc->normalize(stripped, status);
    if (U_SUCCESS(status)) stripped = composed;
  }
  std::string folded;
  stripped.toUTF8String(folded);
  return folded;
}

}  // namespace platform::text
