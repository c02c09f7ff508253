/*
 * Chooses among plans A, B and C from probe totals. decide turns the totals into mean confidences
 * and token ratios against A, then picks a plan. matchedTokens supplies the agreement count that
 * decide reads from totals.matchedA, so that count must be filled in before decide is called.
 * probeLine and letter render both as one log line, and every function is static and holds no
 * state.
 */
#include "speech/ASR/Parakeet/SlidingWindow/TDT/DualDecodeArbitration.h"

#include <cassert>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "platform/text/DoubleText.h"

namespace tesselaudio {
namespace {

// Minus infinity for an empty plan, so no finite confidence compares below it; e.g. a sum of 45
// over 50 tokens gives 0.9.
float meanOf(float sum, std::int64_t count) {
  return count >= 1 ? sum / static_cast<float>(count) : -std::numeric_limits<float>::infinity();
}

}  // namespace

DualDecodeArbitration::Decision DualDecodeArbitration::decide(const ProbeTotals& totals) {
  Decision decision;
  const std::int64_t countA = totals.countA;
  decision.confidenceA = meanOf(totals.confidenceSumA, countA);
  decision.confidenceB = meanOf(totals.confidenceSumB, totals.countB);
  decision.confidenceC = meanOf(totals.confidenceSumC, totals.countC);
  // Without A tokens the ratios keep their default of 1, so B's ratio cannot pass its 0.9 cap and
  // the last branch chooses A.
  if (countA >= 1) {
    decision.ratioB = static_cast<float>(totals.countB) / static_cast<float>(countA);
    decision.ratioC = static_cast<float>(totals.countC) / static_cast<float>(countA);
    decision.agreement = static_cast<float>(totals.matchedA) / static_cast<float>(countA);
  }
  const float confA = decision.confidenceA;
  const float confC = decision.confidenceC;
  if (countA >= 1 && decision.ratioC >= cMinTokenRatio && decision.agreement >= cMinAgreement &&
      confC <= confA + cConfidenceTolerance && confC >= confA - cConfidenceTolerance) {
    decision.plan = Plan::c;
  } else if (countA >= 1 && decision.ratioB < bMinTokenRatio) {
    decision.plan = Plan::a;
  } else if (decision.ratioB <= bMaxTokenRatio && confA + bConfidenceMargin < decision.confidenceB) {
    decision.plan = Plan::b;
  } else {
    decision.plan = Plan::a;
  }
  return decision;
}

std::int64_t DualDecodeArbitration::matchedTokens(const std::vector<std::vector<DecodedToken>>& a,
                                                  const std::vector<std::vector<DecodedToken>>& c,
                                                  std::int64_t toleranceFrames) {
  assert(a.size() == c.size());
  std::int64_t matched = 0;
  for (std::size_t window = 0; window < a.size(); ++window) {
    for (const DecodedToken& token : a[window]) {
      // A C token is not used up, so one C token can confirm several A tokens; the break makes
      // each A token count at most once.
      for (const DecodedToken& other : c[window]) {
        if (other.token == token.token && std::llabs(other.timestamp - token.timestamp) <= toleranceFrames) {
          ++matched;
          break;
        }
      }
    }
  }
  return matched;
}

std::string DualDecodeArbitration::probeLine(const ProbeTotals& totals, const Decision& decision) {
  using platform::text::shortestFloat;
  return fmt::format(
      "[dual-decode probe] A=(n={}, conf={}) B=(n={}, conf={}) C=(n={}, conf={}) B/A={} C/A={} C-agree={} -> {}",
      totals.countA, shortestFloat(decision.confidenceA), totals.countB, shortestFloat(decision.confidenceB),
      totals.countC, shortestFloat(decision.confidenceC), shortestFloat(decision.ratioB),
      shortestFloat(decision.ratioC), shortestFloat(decision.agreement), letter(decision.plan));
}

const char* DualDecodeArbitration::letter(Plan plan) {
  switch (plan) {
    case Plan::a:
      return "A";
    case Plan::b:
      return "B";
    case Plan::c:
      return "C";
  }
  return "A";
}

}  // namespace tesselaudio
