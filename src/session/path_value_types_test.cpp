/*
 * Feeds sequences of value types to PathValueTypes and checks the verdict on each one. The
 * sequences place the odd type first, second or later, since the outcome depends on whether the
 * path's type has been confirmed by then.
 */
#include "session/path_value_types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorlix {
namespace {

using Verdict = PathValueTypes::Verdict;

// The earlier type is compared only for verdicts other than fits, so rows that fit leave it out.
struct Frame {
  uint32_t valueType;
  Verdict verdict;
  uint32_t earlierType = 0;
};

struct VoteCase {
  const char* name;
  std::vector<Frame> frames;
};

// The frames of one path in order, and what each is judged.
TEST(PathValueTypes, TheFramesOfAPathAgreeOnItsType) {
  // In the fourth row 3 is not yet confirmed when 67 arrives, so the type changes to 67 and then
  // back to 3. The second 3 in a row confirms it, and the last 67 is foreign.
  const VoteCase cases[] = {
      {"one type throughout", {{3, Verdict::fits}, {3, Verdict::fits}, {3, Verdict::fits}}},
      {"a later frame of another type",
       {{3, Verdict::fits}, {3, Verdict::fits}, {32, Verdict::foreign, 3}, {3, Verdict::fits}}},
      {"the first frame of another type",
       {{32, Verdict::fits}, {3, Verdict::retyped, 32}, {3, Verdict::fits}, {32, Verdict::foreign, 3}}},
      {"the second frame of another type",
       {{3, Verdict::fits}, {67, Verdict::retyped, 3}, {3, Verdict::retyped, 67}, {3, Verdict::fits},
        {67, Verdict::foreign, 3}}},
      {"replies carry the path of their request",
       {{50, Verdict::fits}, {32, Verdict::fits}, {50, Verdict::fits}, {32, Verdict::fits}, {50, Verdict::fits}}},
  };
  for (const VoteCase& c : cases) {
    SCOPED_TRACE(c.name);
    PathValueTypes types;
    types.judge("/dev1/other", 1);
    for (size_t i = 0; i < c.frames.size(); ++i) {
      const PathValueTypes::Judgement judged = types.judge("/dev1/demods/0/sample", c.frames[i].valueType);
      EXPECT_EQ(judged.verdict, c.frames[i].verdict) << "frame " << i;
      if (judged.verdict != Verdict::fits) EXPECT_EQ(judged.earlierType, c.frames[i].earlierType) << "frame " << i;
    }
    // Another path keeps its own type.
    EXPECT_EQ(types.judge("/dev1/other", 1).verdict, Verdict::fits);
  }
}

TEST(PathValueTypes, AForgottenPathStartsAfresh) {
  PathValueTypes types;
  types.judge("/dev1/a", 3);
  types.judge("/dev1/a", 3);
  types.judge("/dev1/b", 3);
  types.forget("/dev1/a");
  EXPECT_EQ(types.size(), 1u);
  // After two values of type 3 a remembered path would call 32 foreign; fits shows that the
  // confirmation went too.
  EXPECT_EQ(types.judge("/dev1/a", 32).verdict, Verdict::fits);
  types.clear();
  EXPECT_EQ(types.size(), 0u);
  EXPECT_EQ(types.judge("/dev1/b", 67).verdict, Verdict::fits);
}

}  // namespace
}  // namespace vorlix
