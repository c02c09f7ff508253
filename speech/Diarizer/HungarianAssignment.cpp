#include "speech/Diarizer/HungarianAssignment.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include "platform/sys/InvalidArgumentError.h"

namespace tesselaudio::HungarianAssignment {
namespace {

// A quarter of the range, so that slack arithmetic on ordinary costs never overflows.
constexpr std::int64_t kUnreachable = std::numeric_limits<std::int64_t>::max() / 4;
constexpr double kScoreScale = 1'000'000;
// Far above any real score gap in millionths, far below kUnreachable.
constexpr double kCostCeiling = 1125899906842624.0;  // 2^50

std::size_t at(std::int64_t i) { return static_cast<std::size_t>(i); }

// The working lists of one solve, allocated once for all rows.
struct Workspace {
  explicit Workspace(std::int64_t n)
      : u(at(n + 1), 0), v(at(n + 1), 0), p(at(n + 1), 0), way(at(n + 1), 0), minv(at(n + 1), 0),
        enteredAt(at(n + 1), 0), freeColumns(at(n), 0) {
    usedColumns.reserve(at(n + 1));
  }

  std::vector<std::int64_t> u, v, p, way;
  // Shortest-path bounds of the columns not yet reached, each stored plus the distance covered
  // when it was written, so that a step need not lower every bound by its delta.
  std::vector<std::int64_t> minv;
  // The distance covered when each reached column was reached.
  std::vector<std::int64_t> enteredAt;
  // Columns not yet reached, in increasing order: a step scans only these, and the first least
  // bound wins as in a scan of all columns.
  std::vector<std::int64_t> freeColumns;
  std::vector<std::int64_t> usedColumns;
};

// Inserts row `i` into the matching along a shortest augmenting path, updating the potentials.
// The potentials of the reached columns and their rows change once, by the distance covered after
// each was reached: the sums the per-step updates would make, in exact integer arithmetic.
void insertRow(const std::vector<std::int64_t>& cost, std::int64_t n, std::int64_t i, Workspace& w) {
  auto& [u, v, p, way, minv, enteredAt, freeColumns, usedColumns] = w;
  p[0] = i;
  std::int64_t j0 = 0;
  for (std::int64_t j = 1; j <= n; ++j) {
    minv[at(j)] = kUnreachable;
    freeColumns[at(j - 1)] = j;
  }
  std::int64_t freeCount = n;
  usedColumns.clear();
  std::int64_t covered = 0;
  do {
    usedColumns.push_back(j0);
    enteredAt[at(j0)] = covered;
    const std::int64_t i0 = p[at(j0)];
    // Row i0's potential is still the one it entered with: its column was reached just now.
    const std::int64_t shift = covered - u[at(i0)];
    const std::int64_t* row = cost.data() + (i0 - 1) * n;
    std::int64_t best = std::numeric_limits<std::int64_t>::max();
    std::int64_t bestAt = 0;
    // Selects rather than branches: which bound falls, and where the least lies, is data.
    for (std::int64_t k = 0; k < freeCount; ++k) {
      const std::int64_t j = freeColumns[at(k)];
      const std::int64_t cur = row[j - 1] - v[at(j)] + shift;
      const bool lower = cur < minv[at(j)];
      minv[at(j)] = lower ? cur : minv[at(j)];
      way[at(j)] = lower ? j0 : way[at(j)];
      const bool least = minv[at(j)] < best;
      best = least ? minv[at(j)] : best;
      bestAt = least ? k : bestAt;
    }
    covered = best;
    j0 = freeColumns[at(bestAt)];
    std::copy(freeColumns.begin() + static_cast<std::ptrdiff_t>(bestAt) + 1,
              freeColumns.begin() + static_cast<std::ptrdiff_t>(freeCount),
              freeColumns.begin() + static_cast<std::ptrdiff_t>(bestAt));
    --freeCount;
  } while (p[at(j0)] != 0);
  for (const std::int64_t j : usedColumns) {
    const std::int64_t delta = covered - enteredAt[at(j)];
    u[at(p[at(j)])] += delta;
    v[at(j)] -= delta;
  }
  do {
    const std::int64_t j1 = way[at(j0)];
    p[at(j0)] = p[at(j1)];
    j0 = j1;
  } while (j0 != 0);
}

}  // namespace

std::vector<std::int64_t> solve(const std::vector<std::int64_t>& costSquare, std::int64_t n) {
  if (n < 0) throw platform::InvalidArgumentError("n", "negative size " + std::to_string(n));
  if (static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(n) != costSquare.size()) {
    throw platform::InvalidArgumentError(
        "costSquare", std::to_string(costSquare.size()) + " costs for a " + std::to_string(n) +
                          " × " + std::to_string(n) + " matrix");
  }
  if (n == 0) return {};
  // Rows and columns count from 1 here; column 0 is the virtual column of the row being inserted.
  Workspace workspace(n);
  for (std::int64_t i = 1; i <= n; ++i) insertRow(costSquare, n, i, workspace);
  const auto& p = workspace.p;

  std::vector<std::int64_t> result(at(n), -1);
  for (std::int64_t j = 1; j <= n; ++j) {
    if (p[at(j)] != 0) result[at(p[at(j)] - 1)] = j - 1;
  }
  return result;
}

std::vector<std::int64_t> maxScoreAssignment(const std::vector<std::vector<double>>& scores) {
  const std::size_t rows = scores.size();
  if (rows == 0) return {};
  const std::size_t cols = scores.front().size();
  for (std::size_t r = 0; r < rows; ++r) {
    if (scores[r].size() != cols) {
      throw platform::InvalidArgumentError(
          "scores", "row " + std::to_string(r) + " has " + std::to_string(scores[r].size()) +
                        " scores where the first has " + std::to_string(cols));
    }
  }
  if (cols == 0) return std::vector<std::int64_t>(rows, -1);

  bool anyFinite = false;
  double hi = 0;
  double lo = 0;
  for (const auto& row : scores) {
    for (double s : row) {
      if (!std::isfinite(s)) continue;
      hi = anyFinite ? std::max(hi, s) : s;
      lo = anyFinite ? std::min(lo, s) : s;
      anyFinite = true;
    }
  }
  const double replacement = anyFinite ? lo - 1 : -1;

  const std::size_t n = std::max(rows, cols);
  std::vector<std::int64_t> cost(n * n, 0);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      const double s = std::isfinite(scores[r][c]) ? scores[r][c] : replacement;
      // Clamped before rounding: a huge spread would leave the 64-bit range (and inf is no number).
      const double scaled = std::min((hi - s) * kScoreScale, kCostCeiling);
      cost[r * n + c] = static_cast<std::int64_t>(std::llround(scaled));
    }
  }
  const std::vector<std::int64_t> assignment = solve(cost, static_cast<std::int64_t>(n));

  std::vector<std::int64_t> result(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    result[r] = assignment[r] < static_cast<std::int64_t>(cols) ? assignment[r] : -1;
  }
  return result;
}

}  // namespace tesselaudio::HungarianAssignment
