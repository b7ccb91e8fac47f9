#include <string>
#include <vector>

#include "tests/support/TestSupport.h"
#include "zuro/RefusalRuns.h"

// What the callers' own rows leave unjudged: a link's refusal of another thing ends its run and begins one; links'
// runs at once leave each other alone (each counts from its own last refusal); and the bound, which ends the run
// begun longest ago (a run begun anew is the newest), said with its count. Judged by which refusals begin a run and
// by the runs said, in order.
TEST(RefusalRuns, ARunEndsAtAnotherThingItsLinksEndOrTheBound) {
  constexpr int64_t kWindow = 1000;
  struct Step {
    uint64_t source;
    const char* key;  // what the link is refused; null: the link's request is taken (its run ends)
    int64_t now;
  };
  const struct Case {
    const char* what;
    size_t kept;
    std::vector<Step> steps;
    const char* begins;  // per refusal: 'b' it begins a run, '.' it is counted
    std::vector<std::string> said;
  } cases[] = {
      {"another thing at once ends the run and begins one",
       16,
       {{1, "start", 0}, {1, "start", 10}, {1, "piece", 20}, {1, "piece", 30}, {1, "piece", 40}, {1, nullptr, 50}},
       "b.b..",
       {"start 1", "piece 2"}},
      {"two links at once, each its own run and window",
       16,
       {{1, "a1", 0},
        {2, "a2", 0},
        {1, "a1", 900},
        {2, "a2", 900},
        {2, "a2", 1800},
        {2, nullptr, 1900},
        {1, "a1", 1900}},
       "bb...b",
       {"a2 2", "a1 1"}},
      {"the bound ends the run begun longest ago, a run begun anew the newest",
       3,
       {{1, "x1", 0},
        {1, "x1", 1},
        {2, "y2", 2},
        {2, "y2", 3},
        {3, "z3", 4},
        {1, "w1", 5},
        {1, "w1", 6},
        {4, "v4", 7},
        {1, "w1", 8},
        {1, nullptr, 9}},
       "b.b.bb.b.",
       {"x1 1", "y2 1", "w1 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> said;
    RefusalRuns<std::string> runs(kWindow, c.kept, [&said](const std::string& key, int repeats) {
      said.push_back(key + " " + std::to_string(repeats));
    });
    std::string begins;
    for (const Step& step : c.steps) {
      if (step.key == nullptr) {
        runs.ended(step.source);
      } else {
        begins += runs.refused(step.source, step.key, step.now) ? 'b' : '.';
      }
    }
    EXPECT_EQ(begins, c.begins);
    EXPECT_EQ(said, c.said);
  }
}
