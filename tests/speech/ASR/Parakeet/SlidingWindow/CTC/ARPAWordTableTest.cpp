/*
 * Tests ARPAWordTable, a table keyed by word that holds ARPALanguageModel entries. operator[]
 * finds or inserts, find returns a pointer or null, at throws std::out_of_range, and reserve and
 * shrinkToFit move entries to new slots. Equality compares the sets of word and value pairs,
 * regardless of order.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CTC/ARPAWordTable.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <tuple>

#include "speech/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.h"

namespace tesselaudio {
namespace {

using Entry = ARPALanguageModel::Entry;
using Table = ARPAWordTable<Entry>;

TEST(ARPAWordTableTest, FindsEveryWordAcrossGrowth) {
  Table table;
  // 5000 inserts from an empty table force many growth steps, and every word must still be found
  // afterwards.
  for (int i = 0; i < 5000; ++i) table["w" + std::to_string(i)] = {static_cast<float>(i), 0};
  table["w7"].backoff = -1;
  ASSERT_EQ(table.size(), 5000U);
  for (int i = 0; i < 5000; ++i) {
    const Entry* entry = table.find("w" + std::to_string(i));
    ASSERT_NE(entry, nullptr) << i;
    EXPECT_EQ(entry->logProb, static_cast<float>(i));
  }
  EXPECT_EQ(table.at("w7"), (Entry{7, -1}));
  EXPECT_EQ(table.find("w5000"), nullptr);
  EXPECT_EQ(table.find(""), nullptr);
  EXPECT_THROW(static_cast<void>(table.at("missing")), std::out_of_range);
  EXPECT_EQ(Table().find("w1"), nullptr);
  // Iteration is expected to start at the first word inserted.
  EXPECT_EQ(table.begin()->first, "w0");
}

// Reserving and shrinking move every entry to new slots: none may be lost or found twice.
TEST(ARPAWordTableTest, ReservingAndShrinkingKeepEveryEntry) {
  // Each tuple is (entries before reserve, requested room, entries after). In {40, 8, 5} the
  // request is below the current size, and in {0, 0, 3} nothing is reserved.
  for (const auto& [before, reserved, after] : {std::tuple{0, 100, 50}, {10, 100, 200}, {40, 8, 5}, {0, 0, 3}}) {
    SCOPED_TRACE(testing::Message() << before << " then room for " << reserved << ", then " << after);
    Table table;
    int added = 0;
    for (; added < before; ++added) table["w" + std::to_string(added)] = {static_cast<float>(added), 0};
    table.reserve(static_cast<size_t>(reserved));
    for (; added < before + after; ++added) table["w" + std::to_string(added)] = {static_cast<float>(added), 0};
    table.shrinkToFit();
    // Every case adds w0, so this call finds the existing entry. The size check below confirms
    // nothing was added.
    table["w0"].backoff = -1;  // found, not added again
    ASSERT_EQ(table.size(), static_cast<size_t>(added));
    for (int i = 0; i < added; ++i) {
      const Entry* entry = table.find("w" + std::to_string(i));
      ASSERT_NE(entry, nullptr) << i;
      EXPECT_EQ(entry->logProb, static_cast<float>(i));
    }
    EXPECT_EQ(table.find("w" + std::to_string(added)), nullptr);
  }
}

TEST(ARPAWordTableTest, EqualityIgnoresOrderButNotValues) {
  const Table ab = {{"a", {1, 0}}, {"b", {2, 0}}};
  EXPECT_EQ(ab, (Table{{"b", {2, 0}}, {"a", {1, 0}}}));
  // With "a" given twice, the later value {1, 0} is expected to stand, so the table equals ab.
  EXPECT_EQ(ab, (Table{{"a", {9, 0}}, {"b", {2, 0}}, {"a", {1, 0}}}));
  // Entries with the same words but a different backoff must compare unequal.
  EXPECT_NE(ab, (Table{{"a", {1, 0}}, {"b", {2, 1}}}));
  EXPECT_NE(ab, (Table{{"a", {1, 0}}, {"c", {2, 0}}}));
  EXPECT_NE(ab, (Table{{"a", {1, 0}}}));
  EXPECT_EQ(Table(), Table{});
}

}  // namespace
}  // namespace tesselaudio
