#pragma once

#include <filesystem>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "tests/support/OutputPerturbation.h"

namespace testsupport {

// An engine under the output-perturbation sweep: its stand-in networks, the outputs it reads, and
// one run of it on a little audio.
//
//   PerturbedEngine engine{"Canary", "ASRError", writeCanaryModels, {{"Encoder.mlmodelc", "encoder"}}, runCanary};
//   EXPECT_THAT(sweepOutputs(engine, folder.path()), testing::IsEmpty());
struct PerturbedEngine {
  // An output the engine reads elements of: its bundle folder, relative to the models folder.
  struct ReadOutput {
    std::string bundle;
    std::string output;
    // The engine does without the output when it holds no element (an optional score).
    bool mayBeEmpty = false;
    // What the values are to the engine: scores and ids are also tried out of their range.
    OutputValues values = OutputValues::plain;
    // The engine takes the last axis's extent from the output (the frames a chunk gives, a vector
    // it returns whole), so one more entry there is another result, not a misread.
    bool lastAxisFromOutput = false;
    // The engine does without the output when the network does not return it (it reads another).
    bool mayBeMissing = false;
    // An axis the engine reads only as far as a length it is given (frames past an encoder's
    // length output): padded past it, the result stays.
    std::optional<std::size_t> paddedAxis = std::nullopt;
    // For a row of scores, the ids it holds one score each of (the engine's vocabulary, with its
    // blank where it counts one): a row one narrower is refused naming both widths. 0 where the
    // engine ties no count of ids to the row.
    std::int64_t rowIds = 0;
  };

  std::string name;
  // platform::Error::typeName() of the engine's processing error.
  std::string errorType;
  // Writes the stand-in networks into a new folder.
  std::function<void(const std::filesystem::path& models)> writeModels;
  std::vector<ReadOutput> outputs;
  // Loads the engine from the folder and runs it once, stopped by the token where the engine takes
  // one; returns the engine's result as text that two equal results share (its transcript, token
  // ids or segments), and throws what the engine throws.
  std::function<std::string(const std::filesystem::path& models, std::stop_token stop)> run;
  // The engine makes its output arrays from the shapes the networks declare: a perturbed network
  // declares the shape it returns, so that the run reaches the engine's reads.
  bool declaresPerturbedShapes = false;
  // Other errors of the engine's own that name what they refuse (a decoder's error of its own).
  std::vector<std::string> moreErrorTypes = {};
};

// Runs `engine` on its stand-ins as written, then once per read output and perturbation of
// outputPerturbations(), each on networks written afresh under `scratch`. Returns a line per wrong
// outcome: the unperturbed run failing or giving nothing (no text but separators), an error that
// is not one of the project's, or an output emptied by its batch read or missing without the
// engine's processing error (or the runtime's refusal of the value as a later input) unless it may
// be empty. Other perturbations may succeed: a shorter
// or converted output can still hold what the engine reads.
std::vector<std::string> sweepOutputs(const PerturbedEngine& engine, const std::filesystem::path& scratch);

// Runs `engine` on its stand-ins as written, then once per read output and perturbation of
// readPerturbations(), each on networks written afresh under `scratch`. Returns a line for a
// unperturbed run that fails or gives nothing, and per run that ends otherwise than with the engine's error, the runtime's refusal of the value as a later input,
// or exactly the result of the unperturbed run (any result for an output that may be empty and is
// emptied).
std::vector<std::string> sweepReads(const PerturbedEngine& engine, const std::filesystem::path& scratch);

// Layouts of a real export (layoutPerturbations()) of one output that the engine refuses with its
// error, and why it cannot read them.
struct LayoutRefusal {
  std::string output;
  std::vector<std::string> layouts;  // OutputPerturbation::name() of each
  std::string why;
  // The bundle whose output it is, where networks of several bundles return outputs of one name;
  // empty for any.
  std::string bundle = {};
};

// The layouts that add, leave out or move an axis of 1, and those that declare no fixed shape.
inline const std::vector<std::string> kAxisOfOneLayouts = {"leading axis of 1", "trailing axis of 1",
                                                           "leading 1 dropped", "time-major",
                                                           "time-major with an axis of 1"};
inline const std::vector<std::string> kUnfixedLayouts = {"dynamic shape", "undeclared shape"};

// Runs `engine` on its stand-ins as written, then once per read output and perturbation of
// layoutPerturbations(), each on networks written afresh under `scratch`. Returns a line for a
// unperturbed run that fails or gives nothing, per run that gives another result (float16 values:
// beyond their rounding) or fails otherwise than with the engine's error or the runtime's refusal,
// per such refusal `refusals` does not list, and per listed refusal that reads. An output with
// `rowIds` is also given a row one narrower, which must be the engine's error naming the output
// and both widths.
std::vector<std::string> sweepLayouts(const PerturbedEngine& engine, const std::vector<LayoutRefusal>& refusals,
                                      const std::filesystem::path& scratch);

// Runs `engine` on its stand-ins as written, then on them with every input axis of every network
// open (openInputAxes()), or with `axis` that axis of every input alone, under `scratch`. Returns a
// line unless the second run gives the first's result or, where `refusal` says why the engine
// cannot size an open axis, fails with the engine's error or the runtime's refusal of the network.
std::optional<std::string> sweepOpenInputs(const PerturbedEngine& engine, const std::optional<std::string>& refusal,
                                           const std::filesystem::path& scratch,
                                           std::optional<std::size_t> axis = std::nullopt);

// An output a decoder takes token ids from, read as ids or by an argmax over its last axis: 0 ..<
// idCount are the engine's ids (its vocabulary, and for a transducer the blank after it).
struct IdRead {
  std::string bundle;
  std::string output;
  std::int64_t idCount = 0;
  // The engine's result when every id is the last one (the blank: nothing decoded); none where the
  // last id is no blank, which is then not tried.
  std::optional<std::string> lastIdResult;
  // ids or scores.
  OutputValues values = OutputValues::ids;
};

// Runs `engine` once per entry of `reads` and id of the table: the last id, the one past it, and
// for ids -1 and 2^30 (no argmax names those), each given for every id of the output or as the
// peak of every row of scores (widened to hold it), and for ids the output cast to float16,
// float32 and float64, on networks written afresh under `scratch`. Returns a line per run that
// ends otherwise than with the entry's lastIdResult for the last id, and with the engine's error
// naming the output for the others.
std::vector<std::string> sweepIds(const PerturbedEngine& engine, const std::vector<IdRead>& reads,
                                  const std::filesystem::path& scratch);

// Runs `engine` once per entry of `loops`, on networks written afresh under `scratch` whose output
// there passes through a loop that never ends, and requests the run's stop once it has had a
// moment to reach that prediction. Returns a line per run that ended otherwise than with
// CancellationError. A run still going 10 s after its stop ends the process, naming the run, on
// standard error.
std::vector<std::string> stopInFlight(const PerturbedEngine& engine,
                                      const std::vector<PerturbedEngine::ReadOutput>& loops,
                                      const std::filesystem::path& scratch);

// stopInFlight for networks that `loop` rewrites in the folder it is given (say with loopOutputOn(),
// a loop only some calls reach), named `what`: the line of a run that ended otherwise than with
// CancellationError, or none.
std::optional<std::string> stopInFlight(const PerturbedEngine& engine, const std::string& what,
                                        const std::function<void(const std::filesystem::path& models)>& loop,
                                        const std::filesystem::path& scratch);

}  // namespace testsupport
