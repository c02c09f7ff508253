/*
 * Keeps a database of speakers keyed by string id and assigns each new voice embedding to the
 * closest speaker by cosine distance, or creates a speaker when none is close enough and the
 * speech is long enough. assignSpeaker drives the common path: it normalises the embedding, looks
 * up the closest speaker, then refines or extends that speaker, or creates one with the next free
 * numeric id. Two counters, nextSpeakerId_ and highestSpeakerId_, follow the numeric ids through
 * creation, reset, initialisation and upsert. The other methods load, merge, list, mark permanent
 * and remove speakers; permanence protects a speaker only where a call's flag asks for it.
 */
#include "speech/Diarizer/Clustering/SpeakerManager.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/dsp/VectorOps.h"
#include "platform/sys/Uuid.h"
#include "platform/text/DoubleText.h"
#include "speech/Diarizer/Offline/Utils/VDSPOperations.h"
#include "speech/Speaker/SpeakerClock.h"
#include "speech/Speaker/SpeakerId.h"
#include "speech/Speaker/SpeakerUtilities.h"

namespace tesselaudio {
namespace {

// Distance reported when there is no speaker at all, so any real distance is smaller.
constexpr float kInfinity = std::numeric_limits<float>::infinity();
// Highest id a speaker can get; after() and createSpeaker stop here.
constexpr std::int64_t kLargestId = std::numeric_limits<std::int64_t>::max();
// Weight of the old main embedding when a close embedding refines a speaker.
constexpr float kUpdateAlpha = 0.9f;
// An embedding whose sum of squares is at or below this does not update a main embedding.
constexpr float kMinimumSumOfSquares = 0.01f;

// The id after `id`, stopping at the largest one rather than overflowing.
std::int64_t after(std::int64_t id) { return id == kLargestId ? kLargestId : id + 1; }

}  // namespace

// minSpeechDuration is compared with each segment's speechDuration, which the log shows in
// seconds.
SpeakerManager::SpeakerManager(float speakerThreshold, float embeddingThreshold,
                               float minSpeechDuration, float minEmbeddingUpdateDuration)
    : logger_("SpeakerManager"),
      speakerThreshold_(speakerThreshold),
      embeddingThreshold_(embeddingThreshold),
      minSpeechDuration_(minSpeechDuration),
      minEmbeddingUpdateDuration_(minEmbeddingUpdateDuration) {}

std::optional<Speaker> SpeakerManager::assignSpeaker(std::span<const float> embedding,
                                                     float speechDuration, float /*confidence*/,
                                                     std::optional<float> speakerThreshold,
                                                     const std::optional<std::string>& /*newName*/) {
  if (embedding.size() != embeddingSize) {
    logger_.error("Invalid embedding size: " + std::to_string(embedding.size()));
    return std::nullopt;
  }
  // Stored, it would be a speaker that never matches again and uses up an id.
  if (!std::all_of(embedding.begin(), embedding.end(), [](float v) { return std::isfinite(v); })) {
    logger_.warning("Embedding holds values that are not finite; no speaker assigned");
    return std::nullopt;
  }
  // Both matching and storage use this L2-normalised copy, never the caller's values.
  const std::vector<float> normalized = VDSPOperations::l2Normalize(embedding);
  const float threshold = speakerThreshold.value_or(speakerThreshold_);
  const Lookup closest = findClosestSpeaker(normalized);
  // A closest distance equal to the threshold is not a match here, unlike findSpeaker; with an
  // empty database there is no id and the code goes on towards creation.
  if (closest.id && closest.distance < threshold) {
    updateExistingSpeaker(*closest.id, normalized, speechDuration, closest.distance);
    return getSpeaker(*closest.id);
  }
  // Written as a negated >= so that a NaN duration is refused too; a 0.4 s segment against a 1.0 s
  // minimum returns nothing and leaves the database unchanged.
  if (!(speechDuration >= minSpeechDuration_)) {
    logger_.debug("Audio segment too short (" + platform::text::shortestFloat(speechDuration) +
                  "s) to create new speaker");
    return std::nullopt;
  }
  // The closest distance is used only for the log line; it is infinity when the database was
  // empty.
  return createSpeaker(normalized, speechDuration, closest.distance);
}

SpeakerManager::Lookup SpeakerManager::findClosestSpeaker(std::span<const float> embedding) const {
  // Stays with no id and infinite distance when the database is empty; on equal distances the
  // first speaker met in iteration order wins, since only a strictly smaller distance replaces it.
  Lookup best{std::nullopt, kInfinity};
  const SpeakerUtilities::CosineDistanceFrom distanceTo(embedding);
  for (const auto& [id, speaker] : speakerDatabase_) {
    const float distance = distanceTo(speaker.currentEmbedding);
    if (distance < best.distance) best = {id, distance};
  }
  return best;
}

void SpeakerManager::updateExistingSpeaker(const std::string& speakerId,
                                           std::span<const float> embedding, float duration,
                                           float distance) {
  const auto it = speakerDatabase_.find(speakerId);
  if (it == speakerDatabase_.end()) {
    logger_.error("Speaker " + speakerId + " not found in database");
    return;
  }
  Speaker& speaker = it->second;
  // Close embeddings, below embeddingThreshold_, go to updateMainEmbedding with kUpdateAlpha and a
  // fresh random Uuid, and the duration is not added here; farther ones that still matched only
  // add their duration and refresh updatedAt. In the close branch, an embedding with a sum of
  // squares of 0.01 or less changes nothing.
  if (distance < embeddingThreshold_) {
    if (platform::dsp::dot(embedding, embedding) > kMinimumSumOfSquares) {
      speaker.updateMainEmbedding(duration, embedding, platform::Uuid::random(), kUpdateAlpha);
    }
    return;
  }
  speaker.duration += duration;
  speaker.updatedAt = SpeakerClock::now();
}

std::optional<Speaker> SpeakerManager::createSpeaker(const std::vector<float>& embedding,
                                                     float speechDuration, float distance) {
  // Speakers kept by a reset or stored before a load may already hold the next id: never
  // overwrite one, take the next id that is free.
  std::int64_t id = nextSpeakerId_;
  // Example: next id 3 with speakers "3" and "4" present takes 5 and sets the next id to 6.
  while (hasSpeaker(std::to_string(id))) {
    // A taken largest id cannot advance, so creation fails instead of wrapping around.
    if (id == kLargestId) {
      logger_.error("No speaker id left for a new speaker");
      return std::nullopt;
    }
    ++id;
  }
  // after() keeps the next id at the largest value once reached, so the following creation finds
  // it taken and fails.
  nextSpeakerId_ = after(id);
  highestSpeakerId_ = std::max(highestSpeakerId_, id);

  const std::string idText = std::to_string(id);
  const double now = SpeakerClock::now();
  // The name defaults to "Speaker <id>", created and updated times are equal, and the speaker is
  // not permanent; its first raw embedding is the same normalised vector under a fresh random
  // Uuid.
  Speaker speaker(idText, "Speaker " + idText, embedding, speechDuration, now, now, false);
  speaker.addRawEmbedding(RawEmbedding(platform::Uuid::random(), embedding, SpeakerClock::now()));
  speakerDatabase_.insert_or_assign(idText, speaker);
  logger_.info("Created new speaker " + idText + " (distance to closest: " +
               platform::text::shortestFloat(distance) + ")");
  return speaker;
}

SpeakerManager::Lookup SpeakerManager::findSpeaker(std::span<const float> embedding,
                                                   std::optional<float> speakerThreshold) const {
  const float threshold = speakerThreshold.value_or(speakerThreshold_);
  const Lookup closest = findClosestSpeaker(embedding);
  // Unlike assignSpeaker, a distance equal to the threshold counts as a match; on failure the
  // result has no id and infinite distance.
  if (closest.id && closest.distance <= threshold) return closest;
  return {std::nullopt, kInfinity};
}

std::vector<SpeakerManager::Match> SpeakerManager::findMatchingSpeakers(
    std::span<const float> embedding, std::optional<float> speakerThreshold) const {
  const float threshold = speakerThreshold.value_or(speakerThreshold_);
  std::vector<Match> matches;
  const SpeakerUtilities::CosineDistanceFrom distanceTo(embedding);
  for (const auto& [id, speaker] : speakerDatabase_) {
    const float distance = distanceTo(speaker.currentEmbedding);
    // Every speaker within the threshold, inclusive, is collected.
    if (distance <= threshold) matches.push_back({id, distance});
  }
  // Closest first; stable_sort keeps database iteration order among equal distances.
  std::stable_sort(matches.begin(), matches.end(),
                   [](const Match& a, const Match& b) { return a.distance < b.distance; });
  return matches;
}

std::vector<std::string> SpeakerManager::findSpeakers(
    const std::function<bool(const Speaker&)>& predicate) const {
  std::vector<std::string> ids;
  for (const auto& [id, speaker] : speakerDatabase_) {
    if (predicate(speaker)) ids.push_back(id);
  }
  return ids;
}

void SpeakerManager::initializeKnownSpeakers(const std::vector<Speaker>& speakers,
                                             SpeakerInitializationMode mode,
                                             bool preserveIfPermanent) {
  // In reset mode the database is cleared first, keeping permanent speakers when
  // preserveIfPermanent is set, so loadKnownSpeaker then meets only those or earlier entries of
  // this same list.
  if (mode == SpeakerInitializationMode::reset) reset(preserveIfPermanent);
  // Only numeric ids stored in this call count: if detail::numericSpeakerId reads "2" and "7", the
  // next id becomes 8, and with none it becomes 1, even when older speakers hold higher ids;
  // createSpeaker skips those.
  std::int64_t highest = 0;
  for (const Speaker& speaker : speakers) {
    if (speaker.currentEmbedding.size() != embeddingSize) {
      logger_.warning("Skipping speaker " + speaker.id + " - invalid embedding size: " +
                      std::to_string(speaker.currentEmbedding.size()));
      continue;
    }
    // False means the speaker was skipped, so its id does not raise the next id.
    if (!loadKnownSpeaker(speaker, mode, preserveIfPermanent)) continue;
    if (const auto value = detail::numericSpeakerId(speaker.id)) highest = std::max(highest, *value);
    logger_.info("Initialized known speaker: " + speaker.id + " with " +
                 std::to_string(speaker.rawEmbeddings.size()) + " raw embeddings");
  }
  continueAfter(highest);
  logger_.info("Initialized with " + std::to_string(speakerDatabase_.size()) +
               " known speakers, next ID will be: " + std::to_string(nextSpeakerId_));
}

bool SpeakerManager::loadKnownSpeaker(const Speaker& speaker, SpeakerInitializationMode mode,
                                      bool preserveIfPermanent) {
  // Returns whether the given speaker was stored, as new, merged or overwriting. A second speaker
  // with the same id in one list meets the first here as an existing entry.
  const auto it = speakerDatabase_.find(speaker.id);
  if (it == speakerDatabase_.end()) {
    speakerDatabase_.insert_or_assign(speaker.id, speaker);
    return true;
  }
  Speaker& existing = it->second;
  const bool protectedSpeaker = existing.isPermanent && preserveIfPermanent;
  switch (mode) {
    // Merge keeps the existing entry and folds the new one into it under the new speaker's name.
    case SpeakerInitializationMode::merge:
      if (protectedSpeaker) {
        logger_.warning("Failed to merge Speaker " + speaker.id + " into Speaker " + existing.id +
                        " because the existing speaker is permanent. Skipping");
        return false;
      }
      logger_.warning("Speaker " + speaker.id + " is already initialized. Merging with old speaker.");
      existing.mergeWith(speaker, speaker.name);
      return true;
    case SpeakerInitializationMode::overwrite:
    // In reset mode an entry found here either survived the reset as permanent, and so is
    // protected, or came earlier in the same list.
    case SpeakerInitializationMode::reset:
      if (protectedSpeaker) {
        logger_.warning("Failed to overwrite Speaker " + speaker.id +
                        " because it is permanent. Skipping");
        return false;
      }
      logger_.warning("Speaker " + speaker.id + " is already initialized. Overwriting old speaker.");
      existing = speaker;
      return true;
    case SpeakerInitializationMode::skip:
      logger_.warning("Speaker " + speaker.id + " is already initialized. Skipping new speaker.");
      return false;
  }
  // Reached only for a mode value outside the listed ones.
  return false;
}

void SpeakerManager::reset(bool keepIfPermanent) {
  // A full reset restarts numbering at 1.
  if (!keepIfPermanent) {
    speakerDatabase_.clear();
    nextSpeakerId_ = 1;
    highestSpeakerId_ = 0;
  } else {
    // Keeps permanent speakers and continues after their highest numeric id: kept "4" and "9" make
    // the next id 10.
    std::erase_if(speakerDatabase_, [](const auto& entry) { return !entry.second.isPermanent; });
    std::int64_t highest = 0;
    for (const auto& [id, speaker] : speakerDatabase_) {
      if (const auto value = detail::numericSpeakerId(id)) highest = std::max(highest, *value);
    }
    continueAfter(highest);
  }
  logger_.info("Speaker database reset");
}

// Sets both counters from `highest`, lowering them if it is smaller.
void SpeakerManager::continueAfter(std::int64_t highest) {
  highestSpeakerId_ = highest;
  nextSpeakerId_ = after(highest);
}

void SpeakerManager::upsertSpeaker(const Speaker& speaker) {
  upsertSpeaker(speaker.id, speaker.name, speaker.currentEmbedding, speaker.duration,
                speaker.rawEmbeddings, speaker.updateCount, speaker.createdAt, speaker.updatedAt,
                speaker.isPermanent);
}

// A new id is stored with the given fields, a missing name or time taken as the id or now;
// numbering only moves upward, so storing "12" makes the next id at least 13. An existing speaker
// gets its fields replaced except createdAt, its name only when one is given, and updatedAt set to
// now when none is given.
void SpeakerManager::upsertSpeaker(const std::string& id, const std::optional<std::string>& name,
                                   std::span<const float> currentEmbedding, float duration,
                                   const std::vector<RawEmbedding>& rawEmbeddings,
                                   std::int64_t updateCount, std::optional<double> createdAt,
                                   std::optional<double> updatedAt, bool isPermanent) {
  const double now = SpeakerClock::now();
  const auto it = speakerDatabase_.find(id);
  if (it == speakerDatabase_.end()) {
    Speaker speaker(id, name.value_or(id), currentEmbedding, duration, createdAt.value_or(now),
                    updatedAt.value_or(now), isPermanent);
    speaker.rawEmbeddings = rawEmbeddings;
    speaker.updateCount = updateCount;
    speakerDatabase_.insert_or_assign(id, std::move(speaker));
    // Non-numeric ids leave the counters alone.
    if (const auto value = detail::numericSpeakerId(id)) {
      highestSpeakerId_ = std::max(highestSpeakerId_, *value);
      nextSpeakerId_ = std::max(nextSpeakerId_, after(*value));
    }
    logger_.info("Inserted new speaker: " + id);
    return;
  }
  Speaker& existing = it->second;
  existing.currentEmbedding.assign(currentEmbedding.begin(), currentEmbedding.end());
  existing.duration = duration;
  existing.rawEmbeddings = rawEmbeddings;
  existing.updateCount = updateCount;
  existing.updatedAt = updatedAt.value_or(now);
  if (name) existing.name = *name;
  // An upsert never clears permanence.
  if (isPermanent) existing.isPermanent = true;
  logger_.info("Updated existing speaker: " + id);
}

std::vector<std::string> SpeakerManager::speakerIds() const {
  // Listed in database iteration order.
  return findSpeakers([](const Speaker&) { return true; });
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
  return findSpeakers([](const Speaker& speaker) { return speaker.isPermanent; });
}

std::vector<Speaker> SpeakerManager::getSpeakerList() const {
  std::vector<Speaker> speakers;
  speakers.reserve(speakerDatabase_.size());
  for (const auto& [id, speaker] : speakerDatabase_) speakers.push_back(speaker);
  return speakers;
}

std::optional<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
  const auto it = speakerDatabase_.find(id);
  if (it == speakerDatabase_.end()) return std::nullopt;
  return it->second;
}

void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
  const auto it = speakerDatabase_.find(id);
  if (it == speakerDatabase_.end()) {
    logger_.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
    return;
  }
  logger_.info("Marking speaker " + id + " as permanent.");
  it->second.isPermanent = true;
}

void SpeakerManager::revokePermanence(const std::string& from) {
  const auto it = speakerDatabase_.find(from);
  if (it == speakerDatabase_.end()) {
    logger_.warning("Failed to revoke permanence from speaker " + from + " (speaker not found).");
    return;
  }
  logger_.info("Revoking permanence from speaker " + from + ".");
  it->second.isPermanent = false;
}

// Clears permanence on every speaker, without logging.
void SpeakerManager::resetPermanentFlags() {
  for (auto& [id, speaker] : speakerDatabase_) speaker.isPermanent = false;
}

void SpeakerManager::mergeSpeaker(const std::string& source, const std::string& into,
                                  const std::optional<std::string>& mergedName, bool stopIfPermanent) {
  // Merging a speaker into itself, or with either id unknown, does nothing and logs nothing.
  if (source == into) return;
  const auto from = speakerDatabase_.find(source);
  const auto to = speakerDatabase_.find(into);
  if (from == speakerDatabase_.end() || to == speakerDatabase_.end()) return;
  // Only the source's permanence is checked; a permanent target may still absorb another speaker.
  if (stopIfPermanent && from->second.isPermanent) return;
  // The target takes the merged data and mergedName, then the source is erased.
  to->second.mergeWith(from->second, mergedName);
  speakerDatabase_.erase(from);
}

std::vector<SpeakerManager::MergePair> SpeakerManager::findMergeablePairs(std::optional<float> speakerThreshold,
                                                                          bool excludeIfBothPermanent) const {
  const float threshold = speakerThreshold.value_or(speakerThreshold_);
  std::vector<const Speaker*> speakers;
  speakers.reserve(speakerDatabase_.size());
  // Pointers give each unordered pair one visit, i before j in iteration order.
  for (const auto& [id, speaker] : speakerDatabase_) speakers.push_back(&speaker);
  std::vector<MergePair> pairs;
  for (std::size_t i = 0; i < speakers.size(); ++i) {
    for (std::size_t j = i + 1; j < speakers.size(); ++j) {
      const Speaker& a = *speakers[i];
      const Speaker& b = *speakers[j];
      // The skip is logged once for each such pair.
      if (excludeIfBothPermanent && a.isPermanent && b.isPermanent) {
        logger_.info("findMergeablePairs: Skipping " + a.id + " and " + b.id + " as both are permanent");
        continue;
      }
      if (SpeakerUtilities::cosineDistance(a.currentEmbedding, b.currentEmbedding) < threshold) {
        // Strictly below the threshold. When b is permanent the pair is (a, b), otherwise (b, a),
        // so whenever exactly one of the two is permanent, it comes second.
        pairs.push_back(b.isPermanent ? MergePair{a.id, b.id} : MergePair{b.id, a.id});
      }
    }
  }
  return pairs;
}

void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
  const auto it = speakerDatabase_.find(id);
  // Permanence is checked before existence; an unknown id logs "not found".
  if (keepIfPermanent && it != speakerDatabase_.end() && it->second.isPermanent) {
    logger_.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
    return;
  }
  if (it == speakerDatabase_.end()) {
    logger_.warning("Failed to remove speaker: " + id + " (Speaker not found)");
    return;
  }
  speakerDatabase_.erase(it);
  logger_.info("Removing speaker: " + id);
}

void SpeakerManager::removeSpeakersInactiveSince(double since, bool keepIfPermanent) {
  for (auto it = speakerDatabase_.begin(); it != speakerDatabase_.end();) {
    const Speaker& speaker = it->second;
    // A speaker updated exactly at `since` stays; erase returns the following entry so the walk
    // goes on.
    if (speaker.updatedAt < since && !(keepIfPermanent && speaker.isPermanent)) {
      logger_.info("Removing speaker " + speaker.id + " due to inactivity");
      it = speakerDatabase_.erase(it);
    } else {
      ++it;
    }
  }
}

void SpeakerManager::removeSpeakersInactiveFor(double seconds, bool keepIfPermanent) {
  // With now at 1000 and seconds 300, speakers last updated before 700 go.
  removeSpeakersInactiveSince(SpeakerClock::now() - seconds, keepIfPermanent);
}

void SpeakerManager::removeSpeakers(const std::function<bool(const Speaker&)>& where, bool keepIfPermanent) {
  // The predicate sees a snapshot, so that it may look at the database without seeing removals.
  const auto snapshot = speakerDatabase_;
  for (const auto& [id, speaker] : snapshot) {
    // A speaker the predicate picks stays only when it is permanent and keepIfPermanent is set.
    if (where(speaker) && !(keepIfPermanent && speaker.isPermanent)) {
      speakerDatabase_.erase(id);
      logger_.info("Removing speaker " + speaker.id + " based on predicate");
    }
  }
}

bool SpeakerManager::reassignSegment(platform::Uuid segmentId, const std::string& from, const std::string& to) {
  const auto source = speakerDatabase_.find(from);
  const auto destination = speakerDatabase_.find(to);
  if (source == speakerDatabase_.end() || destination == speakerDatabase_.end()) {
    logger_.warning("One or both speakers not found: from=" + from + ", to=" + to);
    return false;
  }
  // Only the first raw embedding with the segment id moves, and neither speaker's current
  // embedding changes; with `from` equal to `to`, the entry moves to the end of the same history.
  auto& history = source->second.rawEmbeddings;
  const auto entry = std::find_if(history.begin(), history.end(),
                                  [&](const RawEmbedding& raw) { return raw.segmentId == segmentId; });
  if (entry == history.end()) {
    logger_.warning("Segment " + segmentId.toString() + " not found in speaker " + from);
    return false;
  }
  RawEmbedding moved = std::move(*entry);
  history.erase(entry);
  destination->second.rawEmbeddings.push_back(std::move(moved));
  logger_.info("Reassigned segment " + segmentId.toString() + " from " + from + " to " + to);
  return true;
}

SpeakerManager::GlobalSpeakerStats SpeakerManager::getGlobalSpeakerStats() const {
  // An empty database returns default stats without logging.
  if (speakerDatabase_.empty()) return {};
  GlobalSpeakerStats stats;
  stats.totalSpeakers = static_cast<std::int64_t>(speakerDatabase_.size());
  std::int64_t updates = 0;
  for (const auto& [id, speaker] : speakerDatabase_) {
    stats.totalDuration += speaker.duration;
    updates += speaker.updateCount;
    if (!speaker.rawEmbeddings.empty()) ++stats.speakersWithHistory;
  }
  // Average update count per speaker divided by 10: 3 speakers with 45 updates give 1.5, logged as
  // 1.50 and stored capped at 1.0.
  const float confidence = static_cast<float>(updates) / static_cast<float>(stats.totalSpeakers) / 10.0f;
  logger_.info(fmt::format("Global stats - Speakers: {}, Duration: {:.1f}s, Avg confidence: {:.2f}, With history: {}",
                           stats.totalSpeakers, stats.totalDuration, confidence, stats.speakersWithHistory));
  stats.averageConfidence = std::min(confidence, 1.0f);
  return stats;
}

}  // namespace tesselaudio
