/*
 * Checks how LFM3AudioRowWriter fills a backbone's input rows from three kinds of feed: token ids
 * looked up in the embedding table, audio embeddings copied as given, and token ids in which a
 * placeholder id takes the next audio row. A tiny table of 3 tokens by 4 values, whose values
 * encode token and column, makes each written row recognisable. The writer is driven in steps to
 * show that it keeps its place between calls.
 */
#include "speech/ASR/LFM3Audio/LFM3AudioRows.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/ASR/LFM3Audio/LFM3AudioEmbeddingTable.h"
#include "speech/ASR/LFM3Audio/LFM3AudioError.h"

namespace tesselaudio {
namespace {

constexpr int kRowsHidden = 4;
constexpr int kRowsVocab = 3;
constexpr std::int32_t kPlaceholder = 7;

// Runs body and returns the error text, or nullopt when nothing is thrown; any error thrown must
// be processingFailed.
std::optional<std::string> failure(const std::function<void()>& body) {
  try {
    body();
  } catch (const LFM3AudioError& error) {
    EXPECT_EQ(error.errorCase(), LFM3AudioError::Case::processingFailed);
    return error.text();
  }
  return std::nullopt;
}

// Token t's row is t·10 + 0 … t·10 + 3; audio row r is 100 + r·10 + 0 … 3.
class LFM3AudioRowsTest : public ::testing::Test {
 protected:
  LFM3AudioRowsTest() {
    auto bytes = std::make_shared<std::vector<std::uint16_t>>();
    for (int t = 0; t < kRowsVocab; ++t)
      for (int j = 0; j < kRowsHidden; ++j) bytes->push_back(static_cast<std::uint16_t>(t * 10 + j));
    // The shared_ptr points at the vector's data while owning the vector, so the table's bytes
    // live as long as the table.
    table_ = {kRowsVocab, kRowsHidden, std::shared_ptr<const std::byte>(bytes, reinterpret_cast<const std::byte*>(bytes->data()))};
  }

  static std::vector<std::uint16_t> audio(int rows, int extraValues = 0) {
    std::vector<std::uint16_t> values;
    for (int r = 0; r < rows; ++r)
      for (int j = 0; j < kRowsHidden; ++j) values.push_back(static_cast<std::uint16_t>(100 + r * 10 + j));
    // Extra values of 999 add a partial row after the whole ones.
    values.insert(values.end(), extraValues, 999);
    return values;
  }

  static std::vector<std::uint16_t> row(int first) { return {static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(first + 1), static_cast<std::uint16_t>(first + 2), static_cast<std::uint16_t>(first + 3)}; }

  // Writes every row of the feed, `perCall` at a time, as a backbone's calls do.
  std::vector<std::uint16_t> written(const LFM3AudioRows& rows, int perCall = 1) {
    const int count = rows.count(kRowsHidden);
    std::vector<std::uint16_t> out(static_cast<size_t>(count) * kRowsHidden);
    LFM3AudioRowWriter writer(rows, table_);
    // One writer serves all calls, and the last call takes only the rows left: for example, 3 rows
    // at 2 per call write 2 rows and then 1.
    for (int r = 0; r < count; r += perCall) writer.write(std::min(perCall, count - r), out.data() + r * kRowsHidden);
    return out;
  }

  static std::vector<std::uint16_t> concat(std::initializer_list<std::vector<std::uint16_t>> groups) {
    std::vector<std::uint16_t> all;
    for (const auto& values : groups) all.insert(all.end(), values.begin(), values.end());
    return all;
  }

  LFM3AudioEmbeddingTable table_;
};

TEST_F(LFM3AudioRowsTest, TokensGatherTheirRowsWithinTheTable) {
  EXPECT_EQ(written(LFM3AudioRows::tokens({kRowsVocab - 1, 0})), concat({row(20), row(0)}));
  // Id 3 equals the table's row count and -1 lies below it; both fail when written.
  EXPECT_EQ(failure([&] { written(LFM3AudioRows::tokens({0, kRowsVocab})); }), "token id 3 out of range");
  EXPECT_EQ(failure([&] { written(LFM3AudioRows::tokens({-1})); }), "token id -1 out of range");
}

TEST_F(LFM3AudioRowsTest, EmbeddingsFeedWholeRowsOnly) {
  // Two rows plus half a row: count gives 2, and the half row is never written.
  const auto rows = LFM3AudioRows::embeddings(audio(2, kRowsHidden / 2));
  EXPECT_EQ(rows.count(kRowsHidden), 2);
  EXPECT_EQ(written(rows), audio(2));
  // Asked for a row the list does not hold.
  const auto shortRows = LFM3AudioRows::embeddings(audio(1));
  std::vector<std::uint16_t> out(2 * kRowsHidden);
  EXPECT_EQ(failure([&] { LFM3AudioRowWriter(shortRows, table_).write(2, out.data()); }), "row overflow");
}

TEST_F(LFM3AudioRowsTest, PlaceholdersTakeAudioRowsInTurnAcrossCalls) {
  const auto rows = LFM3AudioRows::interleaved({kPlaceholder, 1, kPlaceholder}, audio(3), kPlaceholder);
  const auto expected = concat({audio(1), row(10), row(110)});
  EXPECT_EQ(written(rows, 1), expected);
  // Writing two rows per call gives the same result as one row per call, so the audio position
  // carries over from one write to the next.
  EXPECT_EQ(written(rows, 2), expected);
  // Every feed counts its audio rows from 0.
  const auto next = LFM3AudioRows::interleaved({0, kPlaceholder}, audio(1), kPlaceholder);
  EXPECT_EQ(written(next), concat({row(0), audio(1)}));

  const auto tooMany = LFM3AudioRows::interleaved({kPlaceholder, kPlaceholder, 2, kPlaceholder}, audio(2, 3), kPlaceholder);
  EXPECT_EQ(failure([&] { written(tooMany); }), "more placeholders than audio rows");
}

}  // namespace
}  // namespace tesselaudio
