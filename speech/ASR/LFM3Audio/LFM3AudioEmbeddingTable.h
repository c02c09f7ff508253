#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tesselaudio {

// The token embedding rows of the LFM3 audio backbone: `vocab` rows of `hidden` half floats
// (IEEE 754 binary16, little-endian), row-major, so the row of token t starts at byte 2·hidden·t.
// Immutable and shared by value; the bytes live as long as any copy (a mapped file is kept mapped
// through the pointer's owner). Safe from any thread.
struct LFM3AudioEmbeddingTable {
  int vocab = 0;
  int hidden = 0;
  // REQUIRES: at least vocab · hidden · 2 bytes.
  std::shared_ptr<const std::byte> data;

  // Copies the `hidden` half floats of `id`'s row into `into`, bit for bit.
  // Throws LFM3AudioError::processingFailed("token id <id> out of range") for an id below 0 or
  // not below vocab.
  void gather(std::int32_t id, std::uint16_t* into) const;
};

}  // namespace tesselaudio
