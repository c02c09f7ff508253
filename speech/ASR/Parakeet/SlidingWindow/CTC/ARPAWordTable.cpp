/*
 * Implements the word table as entries appended to one vector, their hashes in a parallel vector,
 * and slots_ as a linearly probed index holding entry positions plus one. operator[] grows the
 * index before it would pass half full; reserve, shrinkToFit and grow all resize it through
 * rehash, which rebuilds the slots from stored hashes without hashing any word again. The two
 * explicit instantiations at the end are the only value types this file compiles.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CTC/ARPAWordTable.h"

#include <functional>
#include <stdexcept>

#include "speech/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.h"

namespace tesselaudio {
namespace {

uint64_t hashOf(std::string_view word) { return std::hash<std::string_view>{}(word); }

}  // namespace

template <class Value>
ARPAWordTable<Value>::ARPAWordTable(std::initializer_list<value_type> entries) {
  for (const auto& [word, value] : entries) (*this)[word] = value;
}

template <class Value>
size_t ARPAWordTable<Value>::slotOf(std::string_view word, uint64_t hash) const {
  const size_t mask = slots_.size() - 1;
  // Wrapping with the mask needs slots_ to be a power of two, and the loop ends because every
  // resize leaves at least half the slots empty.
  for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const uint32_t index = slots_[slot];
    if (index == kEmpty) return slot;
    // Stored hashes are compared first, so most colliding words are ruled out without a string
    // comparison.
    if (hashes_[index - 1] == hash && entries_[index - 1].first == word) return slot;
  }
}

template <class Value>
const Value* ARPAWordTable<Value>::find(std::string_view word) const {
  if (slots_.empty()) return nullptr;
  const uint32_t index = slots_[slotOf(word, hashOf(word))];
  return index == kEmpty ? nullptr : &entries_[index - 1].second;
}

template <class Value>
Value* ARPAWordTable<Value>::find(std::string_view word) {
  return const_cast<Value*>(static_cast<const ARPAWordTable&>(*this).find(word));
}

template <class Value>
const Value& ARPAWordTable<Value>::at(std::string_view word) const {
  const Value* value = find(word);
  if (value == nullptr) throw std::out_of_range("no entry for the word \"" + std::string(word) + "\"");
  return *value;
}

template <class Value>
Value& ARPAWordTable<Value>::operator[](std::string_view word) {
  // Half-empty at most, so probes stay short.
  if ((entries_.size() + 1) * 2 > slots_.size()) grow();
  // Growing comes before the probe so the slot found stays valid: with 16 slots and 8 entries,
  // (8+1)*2 = 18 > 16 doubles the index to 32 first.
  const uint64_t hash = hashOf(word);
  const size_t slot = slotOf(word, hash);
  if (slots_[slot] != kEmpty) return entries_[slots_[slot] - 1].second;
  entries_.emplace_back(std::string(word), Value{});
  hashes_.push_back(hash);
  // Position plus one, so that 0 can stand for an empty slot.
  slots_[slot] = static_cast<uint32_t>(entries_.size());
  return entries_.back().second;
}

template <class Value>
void ARPAWordTable<Value>::reserve(size_t count) {
  entries_.reserve(count);
  hashes_.reserve(count);
  // For a count of 100 from an empty table, slots go 16, 32, 64, 128, then 256, since 200 > 128.
  size_t slots = slots_.empty() ? 16 : slots_.size();
  while (count * 2 > slots) slots *= 2;
  if (slots > slots_.size()) rehash(slots);
}

template <class Value>
void ARPAWordTable<Value>::shrinkToFit() {
  entries_.shrink_to_fit();
  hashes_.shrink_to_fit();
  // Room for one more entry is kept, so the next insertion need not grow: 7 entries fit 16 slots.
  size_t slots = 16;
  while ((entries_.size() + 1) * 2 > slots) slots *= 2;
  if (slots < slots_.size()) {
    rehash(slots);
    slots_.shrink_to_fit();
  }
}

template <class Value>
void ARPAWordTable<Value>::grow() {
  rehash(slots_.empty() ? 16 : slots_.size() * 2);
}

template <class Value>
void ARPAWordTable<Value>::rehash(size_t slots) {
  slots_.assign(slots, kEmpty);
  const size_t mask = slots_.size() - 1;
  for (size_t i = 0; i < hashes_.size(); ++i) {
    size_t slot = hashes_[i] & mask;
    while (slots_[slot] != kEmpty) slot = (slot + 1) & mask;
    slots_[slot] = static_cast<uint32_t>(i + 1);
  }
}

template <class Value>
bool ARPAWordTable<Value>::operator==(const ARPAWordTable& other) const {
  if (size() != other.size()) return false;
  // Words are unique within a table, so with equal sizes one direction of lookups proves both.
  for (const auto& [word, value] : entries_) {
    const Value* theirs = other.find(word);
    if (theirs == nullptr || !(*theirs == value)) return false;
  }
  return true;
}

template class ARPAWordTable<ARPALanguageModel::Entry>;
template class ARPAWordTable<ARPAWordTable<ARPALanguageModel::Entry>>;

}  // namespace tesselaudio
