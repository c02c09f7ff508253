#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

namespace tesselaudio {

struct LFM3AudioEmbeddingTable;

// What one feed of the LFM3 audio language model appends to its context. A value.
//   tokens: one row per id, the id's embedding row;
//   embeddings: ⌊count / hidden⌋ rows taken from the list as they come;
//   interleaved: one row per id, a placeholder id taking the next audio row (counted from 0 in
//   every feed), any other id its embedding row.
struct LFM3AudioRows {
  struct Tokens {
    std::vector<std::int32_t> ids;
  };
  struct Embeddings {
    std::vector<std::uint16_t> values;
  };
  struct Interleaved {
    std::vector<std::int32_t> tokens;
    std::vector<std::uint16_t> audio;
    std::int32_t placeholder = 0;
  };

  static LFM3AudioRows tokens(std::vector<std::int32_t> ids) { return {Tokens{std::move(ids)}}; }
  static LFM3AudioRows embeddings(std::vector<std::uint16_t> values) { return {Embeddings{std::move(values)}}; }
  static LFM3AudioRows interleaved(std::vector<std::int32_t> tokens, std::vector<std::uint16_t> audio,
                                   std::int32_t placeholder) {
    return {Interleaved{std::move(tokens), std::move(audio), placeholder}};
  }

  // The rows of the feed for rows of `hidden` values.
  int count(int hidden) const;

  std::variant<Tokens, Embeddings, Interleaved> value;
};

// Writes the rows of one feed in order, a few at a time, as a backbone fills its calls. Borrows
// the rows and the table for its life. Not locked.
class LFM3AudioRowWriter {
 public:
  LFM3AudioRowWriter(const LFM3AudioRows& rows, const LFM3AudioEmbeddingTable& table);

  // Writes the next `count` rows (count · hidden half floats) to `into`.
  // Throws LFM3AudioError::processingFailed with "token id <id> out of range", "row overflow" when
  // an embeddings list ends within the rows, or "more placeholders than audio rows".
  void write(int count, std::uint16_t* into);

 private:
  void writeRow(std::uint16_t* into);

  const LFM3AudioRows& rows_;
  const LFM3AudioEmbeddingTable& table_;
  std::size_t next_ = 0;   // the feed's next row
  std::size_t audio_ = 0;  // the next audio row a placeholder takes
};

}  // namespace tesselaudio
