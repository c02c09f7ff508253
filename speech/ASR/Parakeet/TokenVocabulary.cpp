/*
 * Implements a copy-on-write vocabulary. Default values all share one static empty map, and each
 * constructor wraps its map in a shared immutable pointer. The only mutator copies the map before
 * it writes.
 */
#include "speech/ASR/Parakeet/TokenVocabulary.h"

#include <cassert>
#include <utility>

namespace tesselaudio {
namespace {

const std::shared_ptr<const TokenVocabulary::Map>& emptyMap() {
  static const auto empty = std::make_shared<const TokenVocabulary::Map>();
  return empty;
}

}  // namespace

TokenVocabulary::TokenVocabulary() : pieces_(emptyMap()) {}

TokenVocabulary::TokenVocabulary(Map pieces) : pieces_(std::make_shared<const Map>(std::move(pieces))) {}

TokenVocabulary::TokenVocabulary(std::initializer_list<value_type> pieces)
    : pieces_(std::make_shared<const Map>(pieces)) {}

TokenVocabulary::TokenVocabulary(std::shared_ptr<const Map> pieces) : pieces_(std::move(pieces)) {
  assert(pieces_ != nullptr);
}

std::string& TokenVocabulary::operator[](int id) {
  // Writes are rare (tests, hand-made sets): a fresh copy each time keeps shared maps untouched.
  auto own = std::make_shared<Map>(*pieces_);
  // Inserts an empty piece for a missing id. The returned reference points into the new map, which
  // pieces_ keeps alive once the copy is assigned.
  std::string& piece = (*own)[id];
  pieces_ = std::move(own);
  return piece;
}

}  // namespace tesselaudio
