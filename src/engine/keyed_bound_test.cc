// Bounds on what fields of one keyed `formerly` shape cost together where
// they differ in their window and in a literal over a log whose timestamps
// are not monotone: what is kept, once; what is read, what each window
// reads alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <vector>

#include "src/engine/fast_eval.h"
#include "src/engine/fast_eval_testing.h"
#include "src/engine/test_length.h"
#include "src/extension/temporal/testing.h"
#include "src/interpreter/eval.h"

namespace quorrel::engine {
namespace {

using namespace extension::temporal::testing;  // NOLINT: the condition builders read as a small language
using extension::temporal::Condition;
using fast::Env;
using fast::LogIndex;
using fast::Program;
using fast::Work;
using interpreter::Event;
using interpreter::Trace;
using interpreter::Value;

// Fields `formerly within W (P{r: context.r} && !P{n: L})` for eight W from
// 59 s down to 10 s, each with a literal L the log does not carry, over a
// clock whose odd events lie 50 s ahead of the even ones. The fields keep
// one history of the shape (it takes in what the widest field alone takes
// in), but a narrow window cannot be answered from the newest entry alone:
// at an even event, that entry is most often an odd one, ahead of the
// window, and whether any timepoint below it lies within the window is
// found by one search of the timestamps (Run::none_within's `low`, once per
// answer). The widest window holds the even events' entries behind the
// odd ones and needs none. So the searches are a cost per field, which its
// window's answer must pay: the fields together visit at most the tree
// blocks that each visits in a program of its own (measured: 10,603
// against 13,195, the widest alone 358, the narrowest 4,641), and add the
// entries of one history (693 and 693; a history per field: 5,544).
TEST(KeyedWindows, NarrowerWindowsOverAClockThatInterleavesPayTheirOwnSearches) {
  std::vector<Condition> conds;
  for (std::int64_t k = 0; k < 8; ++k) {
    conds.push_back(formerly(and_(pred("P", {arg("r", ctx({"r"}))}), not_(pred("P", {arg("n", lng(1000 + k))}))),
                             within(59 - 7 * k)));
  }
  constexpr std::size_t kEvents = slices::length(2000, 800);
  auto replay = [&](std::span<const Condition> decided) {
    Program program;
    LogIndex index;
    Trace log;
    std::uint64_t state = 9;
    std::int64_t ts = 1000;
    for (std::size_t k = 0; k < kEvents; ++k) {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      Event e = Event::from_action_parts({"A"}, (state >> 40) % 3 == 0 ? "P" : "Q", "k");
      ts += static_cast<std::int64_t>((state >> 20) % 3);
      e.timestamp = k % 2 == 1 ? ts + 50 : ts;
      e.data.fields.emplace("n", Value::long_value(static_cast<std::int64_t>((state >> 50) % 8)));
      const Value r = Value::long_value(static_cast<std::int64_t>((state >> 30) % 3));
      e.data.fields.emplace("r", r);
      e.data.request_context.insert_or_assign("r", r);
      log.push(std::move(e));
      EXPECT_TRUE(fast::test_fixtures::agrees_at_newest(program, index, log, decided))
          << "after " << k + 1 << " events";
    }
    return program.work();
  };
  const Work together = replay(conds);
  Work alone;
  std::vector<Work> each;
  for (const Condition& c : conds) {
    each.push_back(replay(std::span(&c, 1)));
    for (const fast::WorkCount& count : fast::kWorkCounts) alone.*count.member += each.back().*count.member;
  }
  // The edge: the narrowest window searches on most of its calls, the
  // widest hardly.
  EXPECT_GT(each.back().tree_blocks, kEvents);
  EXPECT_LT(each.front().tree_blocks, kEvents / 2);
  EXPECT_LE(together.tree_blocks, alone.tree_blocks);
  EXPECT_GT(each.front().entries_added, 0U);
  EXPECT_LE(together.entries_added, each.front().entries_added);
}

}  // namespace
}  // namespace quorrel::engine
