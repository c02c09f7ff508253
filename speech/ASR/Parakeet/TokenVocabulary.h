#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>

namespace tesselaudio {

// Token id to vocabulary piece, read like a const std::map<int, std::string>. Copies share one
// immutable map until a copy is changed: a loaded vocabulary holds thousands of pieces and passes
// from the loader to every engine. A value; distinct objects may be used from different threads.
class TokenVocabulary {
 public:
  using Map = std::map<int, std::string>;
  using value_type = Map::value_type;
  using const_iterator = Map::const_iterator;
  using iterator = const_iterator;

  // Empty.
  TokenVocabulary();
  TokenVocabulary(Map pieces);  // NOLINT(google-explicit-constructor): a map is a vocabulary
  TokenVocabulary(std::initializer_list<value_type> pieces);
  // Shares `pieces`, which nobody changes any more.
  // REQUIRES: pieces != nullptr.
  explicit TokenVocabulary(std::shared_ptr<const Map> pieces);

  const Map& pieces() const { return *pieces_; }
  operator const Map&() const { return *pieces_; }  // NOLINT(google-explicit-constructor)
  // The map, for holders that keep it beyond this value.
  std::shared_ptr<const Map> shared() const { return pieces_; }

  std::size_t size() const { return pieces_->size(); }
  bool empty() const { return pieces_->empty(); }
  const_iterator begin() const { return pieces_->begin(); }
  const_iterator end() const { return pieces_->end(); }
  const_iterator find(int id) const { return pieces_->find(id); }
  bool contains(int id) const { return pieces_->contains(id); }
  std::size_t count(int id) const { return pieces_->count(id); }
  // Throws std::out_of_range for an id without a piece.
  const std::string& at(int id) const { return pieces_->at(id); }

  // The piece of `id`, added empty when missing, in a map of this value's own (copied first). The
  // reference holds until this value is next copied or changed.
  std::string& operator[](int id);

  friend bool operator==(const TokenVocabulary& a, const TokenVocabulary& b) {
    return a.pieces_ == b.pieces_ || *a.pieces_ == *b.pieces_;
  }

 private:
  std::shared_ptr<const Map> pieces_;
};

}  // namespace tesselaudio
