// The sharing mode of the differential tool: whether fields whose
// conditions differ only in parameters (windows, thresholds, literals) cost
// what as many identical copies of one condition cost, counted by the
// engine's work counters (work.h) and kept bytes, without the reference.
//
// A seed draws a template (a condition of the differential's shapes written
// as policy text over the shapes' schema, with its windows, thresholds and
// literals as parameters), a way its N fields differ (not at all; or at one
// parameter, several, or every one, each field taking its own values there,
// literals carried by the log or not), and a log of a few thousand requests
// on a monotone or a stepping clock. Fields that differ are compared with N
// identical copies of the template; identical copies with the template
// alone, decided N times at every event (whose calls share every kept state
// by construction). Each program decides every field at every event, and
// each count per call (and the most bytes kept) is compared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/engine/fast_eval.h"

namespace quorrel::engine::differential {

// How the literals of the fields that differ in one stand to the log: each
// a value the log carries, none, or one field in two.
enum class Literals : std::uint8_t { Carried, NotCarried, Mixed };

struct SharingOptions {
  std::size_t fields = 50;
  std::size_t events = 2000;
  double factor = 2;
  const fast::Program::Tuning* tuning = nullptr;
  // Chosen rather than drawn (for tests): the template by name
  // (kSharingTemplates), the roles of the parameters where the fields
  // differ (empty: identical copies), the literals, a monotone clock, and
  // whether the outer windows saturate.
  std::optional<std::string> kind;
  std::optional<std::vector<std::string>> vary;
  std::optional<Literals> literals;
  bool monotone = false;
  // A clock by name (the sharing mode's clocks), rather than drawn.
  std::optional<std::string> clock;
  // Whether the base outer windows saturate (the largest Long), or drawn.
  std::optional<bool> saturating;
  // Whether the fields are compared with the sum of what each costs in a
  // program of its own, rather than with identical copies.
  bool alone = false;
};

// The names of the templates, in the order a seed draws them.
std::vector<std::string> sharing_templates();

// The name of the template a seed draws when none is chosen (so that a run
// over some templates keeps the seeds of a run over all of them).
std::string sharing_template_of(std::uint64_t seed);

struct Sharing {
  std::uint64_t seed = 0;
  std::string kind;   // the template's name
  std::string where;  // the roles of the parameters that differ, or "identical"
  // Each parameter that differs as a class of one position ("window",
  // "literal (carried)"): `where` is these joined.
  std::vector<std::string> positions;
  std::string clock;
  std::size_t fields = 0;
  std::size_t distinct = 0;  // distinct conditions among the fields of the program compared
  // The baseline's field: the template with its base parameters, but each
  // window that differs at the fields' widest.
  std::string base;
  std::string example;  // the text of one field that differs (or the base)
  // Per call (kept_bytes: the most kept after any event) in the baseline
  // and in the program compared, and the factor with a floor added to both:
  // one per event (1/N per call), 32 tree blocks per event, 4 KiB.
  struct Count {
    const char* name;
    double base = 0, compared = 0, factor = 0;
  };
  std::vector<Count> counts;  // every count but calls, then kept_bytes
  std::vector<Count> beyond;  // those beyond the factor
  double worst = 0;           // the largest factor
};

Sharing sharing(std::uint64_t seed, const SharingOptions& options = {});

}  // namespace quorrel::engine::differential
