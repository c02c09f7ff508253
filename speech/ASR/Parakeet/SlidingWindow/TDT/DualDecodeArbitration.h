#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "speech/ASR/Parakeet/SlidingWindow/TDT/DecodedToken.h"

namespace tesselaudio {

// The choice between the three window plans of a dual decode, made from the first windows after
// the opening one decoded under each plan: A (starts in pauses), B (the same with warm-up
// prefixes), C (the regular grid). Pure functions; safe from any thread.
//
//   DualDecodeArbitration::ProbeTotals totals = ...;  // counts and confidence sums of the probe
//   totals.matchedA = DualDecodeArbitration::matchedTokens(probeA, probeC, tolerance);
//   const auto decision = DualDecodeArbitration::decide(totals);
//   logger.debug(DualDecodeArbitration::probeLine(totals, decision));
struct DualDecodeArbitration {
  // Most windows after the first that are decoded under all three plans.
  static constexpr std::int64_t probeWindowLimit = 3;
  // Warm-up prefix of plan B windows, in frames (8,960 samples).
  static constexpr std::int64_t dualWarmupPrefixFrames = 7;
  // How much B's mean confidence must exceed A's.
  static constexpr float bConfidenceMargin = 0.001F;
  // The token ratios B/A within which B can win.
  static constexpr float bMaxTokenRatio = 0.9F;
  static constexpr float bMinTokenRatio = 0.6F;
  // Smallest token ratio C/A for which C can win.
  static constexpr float cMinTokenRatio = 1.15F;
  // Largest distance of C's mean confidence from A's for which C can win.
  static constexpr float cConfidenceTolerance = 0.03F;
  // Smallest share of A's tokens confirmed by C for which C can win.
  static constexpr float cMinAgreement = 0.75F;

  enum class Plan { a, b, c };

  // What the probe windows of each plan gave.
  struct ProbeTotals {
    std::int64_t countA = 0;
    std::int64_t countB = 0;
    std::int64_t countC = 0;
    float confidenceSumA = 0;
    float confidenceSumB = 0;
    float confidenceSumC = 0;
    std::int64_t matchedA = 0;  // A tokens that C confirms

    bool operator==(const ProbeTotals&) const = default;
  };

  // The figures compared and the plan chosen. Without A tokens the means are minus infinity and
  // the ratios and the agreement 1.
  struct Decision {
    float confidenceA = 0;
    float confidenceB = 0;
    float confidenceC = 0;
    float ratioB = 1;
    float ratioC = 1;
    float agreement = 1;
    Plan plan = Plan::a;

    bool operator==(const Decision&) const = default;
  };

  // C when it has at least 1.15 times A's tokens, confirms at least 0.75 of them and its mean
  // confidence lies within 0.03 of A's; else A when B has less than 0.6 times A's tokens; else B
  // when it has at most 0.9 times A's tokens and a mean confidence above A's + 0.001; else A.
  static Decision decide(const ProbeTotals& totals);

  // The tokens of `a` (one list per probe window) for which the list of the same window in `c`
  // holds a token of the same id at most `toleranceFrames` away; each counts once.
  // REQUIRES: a and c hold as many lists.
  static std::int64_t matchedTokens(const std::vector<std::vector<DecodedToken>>& a,
                                    const std::vector<std::vector<DecodedToken>>& c, std::int64_t toleranceFrames);

  // "[dual-decode probe] A=(n=<count>, conf=<mean>) B=(...) C=(...) B/A=<ratio> C/A=<ratio>
  // C-agree=<share> -> <plan>", the figures in their shortest float text ("1.0", "-inf").
  static std::string probeLine(const ProbeTotals& totals, const Decision& decision);

  // "A", "B" or "C".
  static const char* letter(Plan plan);
};

}  // namespace tesselaudio
