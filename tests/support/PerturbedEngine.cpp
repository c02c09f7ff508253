#include "tests/support/PerturbedEngine.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ml/MLModelError.h"
#include "platform/sys/CancellationError.h"
#include "platform/sys/Error.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// What a run ended with: nothing, a project error, or another exception.
struct Outcome {
  // Set by every catch in runOnce. projectError is set only for CancellationError and the platform
  // errors, so the judges can tell an engine's refusal from any other exception.
  bool failed = false;
  bool projectError = false;
  std::string typeName;
  std::string description;
  bool runtimeRefusal = false;  // the runtime refused a value as a model input or backing
  std::string result;           // what the run returned
};

// The handlers are tried in order, so CancellationError and MLModelError match before the general
// platform::Error handler. result is set only when run returns. The default stop token is empty
// and never reports a stop; only stopInFlight passes a live one.
Outcome runOnce(const PerturbedEngine& engine, const fs::path& models, std::stop_token stop = {}) {
  Outcome outcome;
  try {
    outcome.result = engine.run(models, std::move(stop));
  } catch (const platform::CancellationError&) {
    outcome = {true, true, "CancellationError", "", false, ""};
  } catch (const platform::MLModelError& error) {
    // runtimeRefusal is true only for an MLModelError whose code is featureType, the runtime
    // turning a value away as an input or backing.
    outcome = {true, true, error.typeName(), error.description(),
               error.errorCode() == platform::MLModelError::Code::featureType, ""};
  } catch (const platform::Error& error) {
    outcome = {true, true, error.typeName(), error.description(), false, ""};
  } catch (const std::exception& error) {
    outcome = {true, false, "std::exception", error.what(), false, ""};
  } catch (...) {
    outcome = {true, false, "unknown", "", false, ""};
  }
  return outcome;
}

// How long a run may go on after its stop: far above a prediction's time between two looks at its
// stop, on a loaded machine and under the sanitizers.
constexpr std::chrono::seconds kStopBound{10};

fs::path bundleOf(const fs::path& models, const std::string& bundle) { return models / bundle; }

// Writes the engine's stand-ins afresh with `read` perturbed, runs it and returns the outcome.
Outcome runPerturbed(const PerturbedEngine& engine, const PerturbedEngine::ReadOutput& read,
                     const OutputPerturbation& perturbation, const fs::path& models) {
  engine.writeModels(models);
  perturbOutput(bundleOf(models, read.bundle), read.output, perturbation, engine.declaresPerturbedShapes);
  return runOnce(engine, models);
}

// Runs `engine` on its stand-ins as written, then once per read output and each perturbation
// `perturbations` gives it, and returns what `judge` finds wrong with each outcome (its line, or
// nothing) beside the unperturbed run's own failure and outputs without a declared shape.
using Perturbations = std::function<std::vector<OutputPerturbation>(const PerturbedEngine::ReadOutput& read,
                                                                    const DeclaredOutput& declared)>;
using Judge = std::function<std::optional<std::string>(const PerturbedEngine::ReadOutput& read,
                                                       const OutputPerturbation& perturbation, const Outcome& outcome,
                                                       const Outcome& expected)>;

// Folders are named "<engine> <kind> plain" for the expected run and "<engine> <kind> <n>" for
// each perturbed run, so no two runs share a bundle. When the unperturbed run fails or gives
// nothing, that is the only line returned and no perturbation is tried.
std::vector<std::string> sweep(const PerturbedEngine& engine, const fs::path& scratch, const std::string& kind,
                               const Perturbations& perturbations, const Judge& judge) {
  std::vector<std::string> wrong;
  const fs::path plain = scratch / (engine.name + " " + kind + " plain");
  engine.writeModels(plain);
  const Outcome expected = runOnce(engine, plain);
  if (expected.failed) {
    wrong.push_back(engine.name + " fails on its own stand-ins: " + expected.typeName + ": " + expected.description);
    return wrong;
  }
  // A result of nothing equals every perturbed run that also reads nothing.
  if (expected.result.find_first_not_of(" |;") == std::string::npos) {
    wrong.push_back(engine.name + " gives nothing on its own stand-ins: \"" + expected.result + "\"");
    return wrong;
  }
  int runs = 0;
  for (const auto& read : engine.outputs) {
    // The declared shape is read from the unperturbed copy. An output without one is reported and
    // skipped, while the other outputs are still swept.
    const auto declared = declaredOutput(bundleOf(plain, read.bundle), read.output);
    if (!declared) {
      wrong.push_back(engine.name + ": " + read.bundle + " declares no shape of " + read.output);
      continue;
    }
    for (const OutputPerturbation& perturbation : perturbations(read, *declared)) {
      const fs::path models = scratch / (engine.name + " " + kind + " " + std::to_string(runs++));
      const Outcome outcome = runPerturbed(engine, read, perturbation, models);
      if (auto line = judge(read, perturbation, outcome, expected)) {
        wrong.push_back(engine.name + " " + read.output + " " + perturbation.name() + ": " + *line);
      }
    }
  }
  return wrong;
}

std::string failureText(const Outcome& outcome) { return outcome.typeName + ": " + outcome.description; }

// A failure counts as the engine's own when its type name is errorType or any of moreErrorTypes.
bool isEngineError(const PerturbedEngine& engine, const Outcome& outcome) {
  return outcome.typeName == engine.errorType ||
         std::find(engine.moreErrorTypes.begin(), engine.moreErrorTypes.end(), outcome.typeName) !=
             engine.moreErrorTypes.end();
}

// Whether two results read alike where float16 values may have rounded their numbers: the same
// words, and numbers (before the same separators) within a hundredth of their size.
bool sameWithinFloat16(const std::string& a, const std::string& b) {
  // Compares whitespace-separated tokens pairwise. Equal tokens pass. Otherwise both must start
  // with a number, followed by the same text, within 1e-3 plus 1% of the larger size. Example:
  // "0.500" and "0.503" differ by 0.003, under 0.001 + 0.00503, so they match. "1.00;" and "1.02;"
  // differ by 0.02, over 0.0112, so they do not.
  std::istringstream left(a);
  std::istringstream right(b);
  std::string x;
  std::string y;
  while (left >> x) {
    if (!(right >> y)) return false;
    if (x == y) continue;
    char* xEnd = nullptr;
    char* yEnd = nullptr;
    const double u = std::strtod(x.c_str(), &xEnd);
    const double v = std::strtod(y.c_str(), &yEnd);
    if (xEnd == x.c_str() || yEnd == y.c_str() || std::string(xEnd) != std::string(yEnd)) return false;
    if (std::abs(u - v) > 1e-3 + 1e-2 * std::max(std::abs(u), std::abs(v))) return false;
  }
  // b must run out with a, so an extra token in b is a mismatch.
  return !(right >> y);
}

// Every folder under `models` that holds a network.
std::vector<fs::path> bundlesUnder(const fs::path& models) {
  // Each folder is listed once, however many .onnx files it holds, and nested folders are searched
  // as well.
  std::vector<fs::path> bundles;
  for (const auto& entry : fs::recursive_directory_iterator(models)) {
    if (entry.path().extension() == ".onnx" &&
        std::find(bundles.begin(), bundles.end(), entry.path().parent_path()) == bundles.end()) {
      bundles.push_back(entry.path().parent_path());
    }
  }
  return bundles;
}

}  // namespace

std::vector<std::string> sweepLayouts(const PerturbedEngine& engine, const std::vector<LayoutRefusal>& refusals,
                                      const fs::path& scratch) {
  // Besides the layouts of the declared shape, a read of scored rows gets a row narrowed by one
  // score. The perturbation's id carries the narrowed width.
  const auto perturbations = [](const PerturbedEngine::ReadOutput& read, const DeclaredOutput& declared) {
    auto all = layoutPerturbations(declared, read.paddedAxis);
    if (read.rowIds > 0) all.push_back({OutputPerturbation::Kind::rowNarrowed, 0, read.rowIds - 1});
    return all;
  };
  const auto judge = [&](const PerturbedEngine::ReadOutput& read, const OutputPerturbation& perturbation,
                         const Outcome& outcome, const Outcome& expected) -> std::optional<std::string> {
    // A narrowed row must be refused by the engine, naming both widths. Example: rowIds 5 needs
    // "holds rows of 4 scores; the read needs 5" in the description.
    if (perturbation.kind == OutputPerturbation::Kind::rowNarrowed) {
      const std::string widths = "Model output \"" + read.output + "\" holds rows of " + std::to_string(perturbation.id) +
                                 " scores; the read needs " + std::to_string(read.rowIds);
      if (!outcome.failed) return "gives \"" + outcome.result + "\", no error";
      if (!isEngineError(engine, outcome) || outcome.description.find(widths) == std::string::npos) {
        return "not refused naming both widths: " + failureText(outcome);
      }
      return std::nullopt;
    }
    // A refusal entry matches on the output name and the layout name. An empty bundle in the entry
    // matches every bundle.
    const bool listed = std::any_of(refusals.begin(), refusals.end(), [&](const LayoutRefusal& refusal) {
      return refusal.output == read.output && (refusal.bundle.empty() || refusal.bundle == read.bundle) &&
             std::find(refusal.layouts.begin(), refusal.layouts.end(), perturbation.name()) != refusal.layouts.end();
    });
    // A layout may be refused only with the engine's error or the runtime's featureType refusal,
    // and only when it is listed.
    if (outcome.failed) {
      if (!isEngineError(engine, outcome) && !outcome.runtimeRefusal) return failureText(outcome);
      if (!listed) return "refused, not listed: " + failureText(outcome);
      return std::nullopt;
    }
    // A layout that reads must give the expected result. Only a float16 layout may differ, and
    // only by sameWithinFloat16's rounding. It must also not be listed as refused.
    const bool same = outcome.result == expected.result ||
                      (perturbation.kind == OutputPerturbation::Kind::asFloat16 &&
                       sameWithinFloat16(outcome.result, expected.result));
    if (!same) return "gives \"" + outcome.result + "\", not \"" + expected.result + "\"";
    if (listed) return std::string("listed as refused, reads");
    return std::nullopt;
  };
  return sweep(engine, scratch, "layout", perturbations, judge);
}

std::optional<std::string> sweepOpenInputs(const PerturbedEngine& engine, const std::optional<std::string>& refusal,
                                           const fs::path& scratch, std::optional<std::size_t> axis) {
  const fs::path fixed = scratch / (engine.name + " fixed inputs");
  engine.writeModels(fixed);
  const Outcome expected = runOnce(engine, fixed);
  if (expected.failed || expected.result.find_first_not_of(" |;") == std::string::npos) {
    return engine.name + " fails or gives nothing on its own stand-ins: " + failureText(expected);
  }
  const fs::path open = scratch / (engine.name + " open inputs");
  engine.writeModels(open);
  // Every network folder under the open copy has its input axes opened, with `axis` passed on to
  // openInputAxes.
  for (const auto& bundle : bundlesUnder(open)) openInputAxes(bundle, {}, axis);
  const Outcome outcome = runOnce(engine, open);
  const std::string where = engine.name + " with open inputs: ";
  if (outcome.failed) {
    // The runtime may refuse such a network itself (a state of no fixed size).
    if (refusal && outcome.projectError && outcome.typeName != "CancellationError") return std::nullopt;
    return where + failureText(outcome);
  }
  if (refusal) return where + "reads, though listed as refused";
  if (outcome.result != expected.result) return where + "gives \"" + outcome.result + "\", not \"" + expected.result + "\"";
  return std::nullopt;
}

std::vector<std::string> sweepReads(const PerturbedEngine& engine, const fs::path& scratch) {
  const auto perturbations = [](const PerturbedEngine::ReadOutput& read, const DeclaredOutput& declared) {
    // When read.lastAxisFromOutput is set, no widerLastAxis perturbation is tried for that output.
    auto all = readPerturbations(declared.extents.size(), read.values);
    if (read.lastAxisFromOutput) {
      std::erase_if(all, [](const OutputPerturbation& p) { return p.kind == OutputPerturbation::Kind::widerLastAxis; });
    }
    return all;
  };
  const auto judge = [&engine](const PerturbedEngine::ReadOutput& read, const OutputPerturbation& perturbation,
                               const Outcome& outcome, const Outcome& expected) -> std::optional<std::string> {
    // In this sweep any refusal by the engine or the runtime is accepted; only another kind of
    // failure is reported.
    if (outcome.failed) {
      if (isEngineError(engine, outcome) || outcome.runtimeRefusal) return std::nullopt;
      return failureText(outcome);
    }
    // An optional output emptied is one the engine does without.
    const bool emptied = perturbation.kind == OutputPerturbation::Kind::trailingAxis && perturbation.axis == 0;
    // A successful run must match the expected result, except when the output was emptied at axis
    // 0 and read.mayBeEmpty allows it.
    if (outcome.result == expected.result || (emptied && read.mayBeEmpty)) return std::nullopt;
    return "gives \"" + outcome.result + "\", not \"" + expected.result + "\"";
  };
  return sweep(engine, scratch, "read", perturbations, judge);
}

std::vector<std::string> sweepOutputs(const PerturbedEngine& engine, const fs::path& scratch) {
  const auto perturbations = [](const PerturbedEngine::ReadOutput&, const DeclaredOutput& declared) {
    return outputPerturbations(declared.extents.size());
  };
  const auto judge = [&engine](const PerturbedEngine::ReadOutput& read, const OutputPerturbation& perturbation,
                               const Outcome& outcome, const Outcome&) -> std::optional<std::string> {
    // A failure that is not a project error is always reported. Project errors pass for every kind
    // of perturbation except an emptied batch or a missing output.
    if (outcome.failed && !outcome.projectError) return failureText(outcome);
    using Kind = OutputPerturbation::Kind;
    // A missing output is excused by read.mayBeMissing, an emptied batch by read.mayBeEmpty.
    const bool doesWithout = perturbation.kind == Kind::missing ? read.mayBeMissing : read.mayBeEmpty;
    if ((perturbation.kind != Kind::emptyBatch && perturbation.kind != Kind::missing) || doesWithout) {
      return std::nullopt;
    }
    if (isEngineError(engine, outcome) || outcome.runtimeRefusal) return std::nullopt;
    return outcome.failed ? failureText(outcome) : std::string("no error");
  };
  return sweep(engine, scratch, "output", perturbations, judge);
}

// For each id read, the last valid id must read as read.lastIdResult, and everything else must be
// refused. Example: idCount 1024 makes 1023 the valid case and 1024 a case to refuse. Ids as
// opposed to scores also try -1, 2^30 and three floating element types.
std::vector<std::string> sweepIds(const PerturbedEngine& engine, const std::vector<IdRead>& reads,
                                  const fs::path& scratch) {
  std::vector<std::string> wrong;
  int runs = 0;
  for (const IdRead& read : reads) {
    using Kind = OutputPerturbation::Kind;
    struct Case {
      std::string name;
      OutputPerturbation perturbation;
    };
    const bool scores = read.values == OutputValues::scores;
    // Score rows are perturbed to peak at the id in every row; ids are perturbed to all hold it.
    const auto kind = scores ? Kind::everyRowPeaksAt : Kind::everyIdAt;
    std::vector<Case> cases{{"the last id", {kind, 0, read.idCount - 1}},
                            {"one past the last", {kind, 0, read.idCount}}};
    if (!scores) {
      // Ids of a floating type are refused whatever they hold.
      cases.insert(cases.end(), {{"-1", {kind, 0, -1}},
                                 {"2^30", {kind, 0, std::int64_t{1} << 30}},
                                 {"float16", {Kind::asFloat16}},
                                 {"float32", {Kind::asFloat32}},
                                 {"float64", {Kind::asFloat64}}});
    }
    for (const Case& c : cases) {
      // Only the "last id" case is valid; the float cases carry another kind and never match.
      const bool valid = c.perturbation.kind == kind && c.perturbation.id == read.idCount - 1;
      // The valid case is skipped when the read gives no lastIdResult to compare with.
      if (valid && !read.lastIdResult) continue;
      const fs::path models = scratch / (engine.name + " ids " + std::to_string(runs++));
      // Only the bundle and output are given; the ReadOutput's other fields keep their defaults.
      const Outcome outcome = runPerturbed(engine, {read.bundle, read.output}, c.perturbation, models);
      const std::string where = engine.name + " " + read.output + " " + c.name + ": ";
      if (valid) {
        if (outcome.failed) {
          wrong.push_back(where + failureText(outcome));
        } else if (outcome.result != *read.lastIdResult) {
          wrong.push_back(where + "gives \"" + outcome.result + "\", not \"" + *read.lastIdResult + "\"");
        }
        continue;
      }
      // A refusal must quote the output's name, as "\"token_id\"", so the error points at the read
      // that failed.
      const bool named = outcome.description.find("\"" + read.output + "\"") != std::string::npos;
      if (!outcome.failed) {
        wrong.push_back(where + "gives \"" + outcome.result + "\", no error");
      } else if (!isEngineError(engine, outcome) || !named) {
        wrong.push_back(where + failureText(outcome));
      }
    }
  }
  return wrong;
}

// Makes each listed output loop forever and passes it to the single-output overload, keeping one
// line per loop that did not stop.
std::vector<std::string> stopInFlight(const PerturbedEngine& engine,
                                      const std::vector<PerturbedEngine::ReadOutput>& loops, const fs::path& scratch) {
  std::vector<std::string> wrong;
  for (const auto& loop : loops) {
    const auto perturb = [&](const fs::path& models) {
      perturbOutput(bundleOf(models, loop.bundle), loop.output, {OutputPerturbation::Kind::loopForever, 0},
                    engine.declaresPerturbedShapes);
    };
    if (auto line = stopInFlight(engine, loop.output, perturb, scratch)) wrong.push_back(std::move(*line));
  }
  return wrong;
}

std::optional<std::string> stopInFlight(const PerturbedEngine& engine, const std::string& what,
                                        const std::function<void(const fs::path& models)>& loop,
                                        const fs::path& scratch) {
  // The counter is static and atomic, so folders stay distinct across calls and across threads
  // that call at once.
  static std::atomic<int> runs = 0;
  const fs::path models = scratch / (engine.name + " looping " + std::to_string(runs++));
  engine.writeModels(models);
  loop(models);
  std::stop_source stop;
  Outcome outcome;
  std::promise<void> ended;
  // The thread captures outcome and stop by reference. It is joined only after `ended` is set, so
  // both outlive it.
  std::thread running([&] {
    outcome = runOnce(engine, models, stop.get_token());
    ended.set_value();
  });
  // Not a condition of the test: a stop that comes before the prediction ends the run as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop.request_stop();
  // A thread that never ends can be neither joined nor destroyed while joinable, since destroying
  // a joinable std::thread calls std::terminate. So the binary exits at once with code 3 after
  // flushing the message.
  if (ended.get_future().wait_for(kStopBound) == std::future_status::timeout) {
    // The run cannot be ended from here: end the binary, naming it, before the suite's limit does.
    std::fprintf(stderr, "%s looping in %s went on %lld s after its stop\n", engine.name.c_str(), what.c_str(),
                 static_cast<long long>(kStopBound.count()));
    std::fflush(stderr);
    std::_Exit(3);
  }
  running.join();
  // Only a CancellationError passes. A run that completes or fails in another way after its stop
  // is reported.
  if (outcome.typeName == "CancellationError") return std::nullopt;
  return engine.name + " looping in " + what + ": " +
         (outcome.failed ? outcome.typeName + ": " + outcome.description : std::string("no error"));
}

}  // namespace testsupport
