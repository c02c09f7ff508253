/*
 * Counts and writes the rows of one language-model feed, dispatching on the variant through an
 * overload set of lambdas. The writer keeps one cursor over the feed's rows and another over its
 * audio rows, so each write call continues where the last one stopped. Token rows come from the
 * embedding table's gather, and embedding and audio rows are copied as raw half-float bits.
 */
#include "speech/ASR/LFM3Audio/LFM3AudioRows.h"

#include <algorithm>

#include "speech/ASR/LFM3Audio/LFM3AudioEmbeddingTable.h"
#include "speech/ASR/LFM3Audio/LFM3AudioError.h"

namespace tesselaudio {

namespace {

// Merges several lambdas into one visitor for std::visit; the deduction guide below lets
// Overloaded{...} be written without template arguments.
template <class... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};
template <class... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

}  // namespace

// Only whole embedding rows count: 5000 values with hidden 2048 give 2. A hidden of 0 or less
// gives 0 rather than dividing by zero.
int LFM3AudioRows::count(int hidden) const {
  return std::visit(Overloaded{
                        [](const Tokens& rows) { return static_cast<int>(rows.ids.size()); },
                        [&](const Embeddings& rows) { return hidden > 0 ? static_cast<int>(rows.values.size() / hidden) : 0; },
                        [](const Interleaved& rows) { return static_cast<int>(rows.tokens.size()); },
                    },
                    value);
}

LFM3AudioRowWriter::LFM3AudioRowWriter(const LFM3AudioRows& rows, const LFM3AudioEmbeddingTable& table)
    : rows_(rows), table_(table) {}

void LFM3AudioRowWriter::write(int count, std::uint16_t* into) {
  for (int r = 0; r < count; ++r) writeRow(into + static_cast<size_t>(r) * table_.hidden);
}

void LFM3AudioRowWriter::writeRow(std::uint16_t* into) {
  const size_t hidden = static_cast<size_t>(table_.hidden);
  // The row index is taken and advanced first, so every call consumes one feed row whatever its
  // kind.
  const size_t row = next_++;
  std::visit(Overloaded{
                 [&](const LFM3AudioRows::Tokens& rows) {
                   if (row >= rows.ids.size()) throw LFM3AudioError::processingFailed("row overflow");
                   table_.gather(rows.ids[row], into);
                 },
                 [&](const LFM3AudioRows::Embeddings& rows) {
                   // The whole row must lie inside the list, so a partial trailing row is never
                   // read.
                   if ((row + 1) * hidden > rows.values.size()) throw LFM3AudioError::processingFailed("row overflow");
                   std::copy_n(rows.values.data() + row * hidden, hidden, into);
                 },
                 [&](const LFM3AudioRows::Interleaved& rows) {
                   if (row >= rows.tokens.size()) throw LFM3AudioError::processingFailed("row overflow");
                   // A non-placeholder id takes its table row without moving audio_, so only
                   // placeholders consume audio rows, in order.
                   if (rows.tokens[row] != rows.placeholder) return table_.gather(rows.tokens[row], into);
                   if ((audio_ + 1) * hidden > rows.audio.size())
                     throw LFM3AudioError::processingFailed("more placeholders than audio rows");
                   std::copy_n(rows.audio.data() + audio_++ * hidden, hidden, into);
                 },
             },
             rows_.value);
}

}  // namespace tesselaudio
