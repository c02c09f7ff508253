/*
 * Formats times given as seconds since the Unix epoch into locale text through ICU, and parses
 * text back into such seconds. Style and skeleton requests go through per-thread FormatterCache
 * maps keyed by the request and the canonical locale name, so each thread builds a formatter once
 * per key and reuses it. Explicit patterns build a fresh SimpleDateFormat on every call. Seconds
 * are scaled by 1000 into ICU's millisecond UDate on the way in and divided back on the way out.
 * DateParser keeps one strict formatter and reports any failure as nullopt.
 */
#include "platform/text/DateFormat.h"

#include <map>
#include <memory>
#include <string>
#include <tuple>

#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

namespace platform::text {
namespace {

icu::Locale localeNamed(std::string_view name) {
  // The empty name picks the process's default locale at each call, so a later change of the
  // default is followed.
  if (name.empty()) return icu::Locale::getDefault();
  return icu::Locale(std::string(name).c_str());
}

std::string formatWithPattern(double unixSeconds, const icu::UnicodeString& pattern,
                              const icu::Locale& locale) {
  UErrorCode status = U_ZERO_ERROR;
  icu::SimpleDateFormat format(pattern, locale, status);
  // A pattern that ICU rejects gives the empty string, not an error.
  if (U_FAILURE(status)) return {};
  icu::UnicodeString out;
  // UDate counts milliseconds, so 1.5 seconds becomes 1500.0.
  format.format(static_cast<UDate>(unixSeconds * 1000.0), out);
  std::string result;
  out.toUTF8String(result);
  return result;
}

// Making an ICU formatter loads the locale's patterns and costs far more than formatting with it
// (a list row asks for its date at every paint). Each thread keeps the ones it made: an ICU
// formatter must not be used by two threads at once.
template <class Key>
class FormatterCache {
 public:
  template <class Make>
  icu::DateFormat* find(const Key& key, Make&& make) {
    // The key is looked up first; make() runs only on a miss.
    auto found = formats_.find(key);
    if (found == formats_.end()) {
      // The maker returns a raw pointer, and the map owns it from here on. A null result is not
      // stored, so a key that fails calls make again on each later call.
      std::unique_ptr<icu::DateFormat> made(make());
      if (!made) return nullptr;
      found = formats_.emplace(key, std::move(made)).first;
    }
    icu::DateFormat* format = found->second.get();
    // A formatter keeps the zone that was the default when it was made; follow a later change.
    const std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createDefault());
    // The zones are compared by value. setTimeZone copies the zone, so the default fetched here
    // can be freed at the end of the call.
    if (zone && format->getTimeZone() != *zone) format->setTimeZone(*zone);
    return format;
  }

 private:
  // The map holds one formatter per key and never evicts one, so it grows with the number of
  // distinct keys a thread asks for.
  std::map<Key, std::unique_ptr<icu::DateFormat>> formats_;
};

// The key of a locale: its canonical name, so that "" and the default's name share a formatter
// only while the default is that locale.
std::string localeKey(const icu::Locale& locale) { return locale.getName(); }

std::string formatWith(const icu::DateFormat& format, double unixSeconds) {
  icu::UnicodeString out;
  format.format(static_cast<UDate>(unixSeconds * 1000.0), out);
  std::string result;
  out.toUTF8String(result);
  return result;
}

icu::DateFormat::EStyle icuStyle(DateStyle style) {
  switch (style) {
    case DateStyle::omitted: return icu::DateFormat::kNone;
    case DateStyle::numeric: return icu::DateFormat::kShort;
    case DateStyle::abbreviated: return icu::DateFormat::kMedium;
    case DateStyle::long_: return icu::DateFormat::kLong;
    case DateStyle::complete: return icu::DateFormat::kFull;
  }
  return icu::DateFormat::kNone;
}

icu::DateFormat::EStyle icuStyle(TimeStyle style) {
  switch (style) {
    case TimeStyle::omitted: return icu::DateFormat::kNone;
    case TimeStyle::shortened: return icu::DateFormat::kShort;
    case TimeStyle::standard: return icu::DateFormat::kMedium;
    case TimeStyle::complete: return icu::DateFormat::kFull;
  }
  return icu::DateFormat::kNone;
}

}  // namespace

std::string formatDateStyle(double unixSeconds, DateStyle date, TimeStyle time,
                            std::string_view locale) {
  // When both parts are omitted, ICU is never asked and the result is "".
  if (date == DateStyle::omitted && time == TimeStyle::omitted) return {};
  thread_local FormatterCache<std::tuple<DateStyle, TimeStyle, std::string>> cache;
  const icu::Locale loc = localeNamed(locale);
  // The lambda runs only on a miss, while loc is still alive for the capture by reference.
  const icu::DateFormat* format = cache.find(std::tuple(date, time, localeKey(loc)), [&] {
    return icu::DateFormat::createDateTimeInstance(icuStyle(date), icuStyle(time), loc);
  });
  // A null formatter, which means ICU could not build one, gives "".
  return format ? formatWith(*format, unixSeconds) : std::string();
}

std::string formatDate(double unixSeconds, std::string_view pattern, std::string_view locale) {
  // This path has no cache: every call builds and drops a formatter, which takes the default zone
  // of that moment.
  return formatWithPattern(unixSeconds, icu::UnicodeString::fromUTF8(pattern), localeNamed(locale));
}

std::string formatDateSkeleton(double unixSeconds, std::string_view skeleton,
                               std::string_view locale) {
  // The skeleton is copied into the key as given, so two skeletons that differ only in field order
  // get separate entries even when they lead to the same pattern.
  thread_local FormatterCache<std::pair<std::string, std::string>> cache;
  const icu::Locale loc = localeNamed(locale);
  const icu::DateFormat* format =
      cache.find(std::pair(std::string(skeleton), localeKey(loc)), [&]() -> icu::DateFormat* {
        UErrorCode status = U_ZERO_ERROR;
        // The generator only turns the skeleton into this locale's best pattern, and it is freed
        // once the formatter exists.
        std::unique_ptr<icu::DateTimePatternGenerator> generator(
            icu::DateTimePatternGenerator::createInstance(loc, status));
        if (U_FAILURE(status) || !generator) return nullptr;
        const icu::UnicodeString pattern =
            generator->getBestPattern(icu::UnicodeString::fromUTF8(skeleton), status);
        if (U_FAILURE(status)) return nullptr;
        auto made = std::make_unique<icu::SimpleDateFormat>(pattern, loc, status);
        // release passes ownership to the cache through the raw pointer. On failure, the
        // unique_ptr frees the half-made formatter.
        return U_FAILURE(status) ? nullptr : made.release();
      });
  return format ? formatWith(*format, unixSeconds) : std::string();
}

struct DateParser::Impl {
  std::unique_ptr<icu::SimpleDateFormat> format;
};

// Impl is made even when the pattern fails, so parse can test impl_->format without first testing
// impl_.
DateParser::DateParser(std::string_view pattern, std::string_view locale) : impl_(new Impl) {
  UErrorCode status = U_ZERO_ERROR;
  auto format = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString::fromUTF8(pattern),
                                                        localeNamed(locale), status);
  // On failure the parser stays without a format, and every parse returns nullopt.
  if (U_FAILURE(status)) return;
  // Strict reading: a field out of range fails instead of rolling over into the next unit.
  format->setLenient(false);
  impl_->format = std::move(format);
}

DateParser::~DateParser() = default;

std::optional<double> DateParser::parse(std::string_view text) {
  if (!impl_->format) return std::nullopt;
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
  icu::ParsePosition position(0);
  const UDate date = impl_->format->parse(input, position);
  // Success needs no error index and every UTF-16 unit of the input consumed, so any text left
  // after a full match fails.
  if (position.getErrorIndex() >= 0 || position.getIndex() != input.length()) return std::nullopt;
  // Converts milliseconds back to seconds.
  return date / 1000.0;
}

std::optional<double> parseDate(std::string_view text, std::string_view pattern,
                                std::string_view locale) {
  // Each call builds a fresh parser; keep one DateParser to read many texts with the same pattern.
  return DateParser(pattern, locale).parse(text);
}

}  // namespace platform::text
