#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "speech/Diarizer/HungarianAssignment.h"

namespace tesselaudio {
namespace {

using Assignment = std::vector<std::int64_t>;

// The textbook solver: every step lowers all potentials and bounds at once and scans every column.
// Its order of steps is the one the solver promises on equal totals.
Assignment textbookSolve(const std::vector<std::int64_t>& cost, std::int64_t n) {
  constexpr std::int64_t kUnreachable = std::numeric_limits<std::int64_t>::max() / 4;
  const auto at = [](std::int64_t i) { return static_cast<std::size_t>(i); };
  std::vector<std::int64_t> u(at(n + 1)), v(at(n + 1)), p(at(n + 1)), way(at(n + 1));
  for (std::int64_t i = 1; i <= n; ++i) {
    p[0] = i;
    std::int64_t j0 = 0;
    std::vector<std::int64_t> minv(at(n + 1), kUnreachable);
    std::vector<char> used(at(n + 1), 0);
    do {
      used[at(j0)] = 1;
      const std::int64_t i0 = p[at(j0)];
      std::int64_t delta = kUnreachable, j1 = 0;
      for (std::int64_t j = 1; j <= n; ++j) {
        if (used[at(j)]) continue;
        const std::int64_t cur = cost[at((i0 - 1) * n + j - 1)] - u[at(i0)] - v[at(j)];
        if (cur < minv[at(j)]) {
          minv[at(j)] = cur;
          way[at(j)] = j0;
        }
        if (minv[at(j)] < delta) {
          delta = minv[at(j)];
          j1 = j;
        }
      }
      for (std::int64_t j = 0; j <= n; ++j) {
        if (used[at(j)]) {
          u[at(p[at(j)])] += delta;
          v[at(j)] -= delta;
        } else {
          minv[at(j)] -= delta;
        }
      }
      j0 = j1;
    } while (p[at(j0)] != 0);
    do {
      const std::int64_t j1 = way[at(j0)];
      p[at(j0)] = p[at(j1)];
      j0 = j1;
    } while (j0 != 0);
  }
  Assignment result(at(n), -1);
  for (std::int64_t j = 1; j <= n; ++j) result[at(p[at(j)] - 1)] = j - 1;
  return result;
}

// Sizes where augmenting paths run long and the potentials travel far, with cost ranges from
// nearly all ties to the documented limit, negative costs included: the same columns as the
// textbook order, not merely an equally cheap assignment.
TEST(HungarianAssignmentLargeMatrixTest, ChoosesAsTheTextbookSolver) {
  struct Case {
    std::int64_t n;
    std::int64_t low, high;
  };
  const Case cases[] = {{17, 0, 2},           {40, -3, 3},          {64, 0, 50},
                        {100, 0, 1'000'000},  {100, -500, 500},     {128, 0, std::int64_t{1} << 50},
                        {130, 0, 1},          {75, -(std::int64_t{1} << 49), std::int64_t{1} << 49}};
  std::mt19937_64 random(20261212);
  for (const auto& c : cases) {
    for (int trial = 0; trial < 4; ++trial) {
      SCOPED_TRACE(testing::Message() << "n " << c.n << " costs " << c.low << "..." << c.high << " trial " << trial);
      std::uniform_int_distribution<std::int64_t> value(c.low, c.high);
      std::vector<std::int64_t> cost(static_cast<std::size_t>(c.n * c.n));
      for (auto& x : cost) x = value(random);
      EXPECT_EQ(HungarianAssignment::solve(cost, c.n), textbookSolve(cost, c.n));
    }
  }
}

}  // namespace
}  // namespace tesselaudio
