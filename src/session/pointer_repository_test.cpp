/*
 * Checks that a repository releases or resizes only the exact addresses it handed out and still
 * tracks, and that one going out of scope with blocks left logs a single message with their count.
 */
#include "session/pointer_repository.h"

#include <gtest/gtest.h>

#include "foundation/qz_exception.h"
#include "foundation/testsupport/expect_throw.h"
#include "foundation/testsupport/log_messages.h"

namespace vorlix {
namespace {

constexpr const char* kUntracked = "Attempt to free untracked memory.";

TEST(PointerRepositoryTest, OnlyTrackedStartAddressesAreReleased) {
  PointerRepository repository;
  VORLIX_EXPECT_THROW_TEXT(repository.deallocate(nullptr), QZException, kUntracked);
  char* block = static_cast<char*>(repository.allocate(16));
  VORLIX_EXPECT_THROW_TEXT(repository.deallocate(nullptr), QZException, kUntracked);
  VORLIX_EXPECT_THROW_TEXT(repository.deallocate(block + 1), QZException, kUntracked);
  VORLIX_EXPECT_THROW_TEXT(repository.reallocate(block + 1, 8), QZException, kUntracked);
  // The rejected calls above, one of them a reallocate, must leave the 16-byte block tracked.
  EXPECT_EQ(1u, repository.size());
  void* moved = repository.reallocate(block, 64);
  // Reallocation may grow the block in place; the old address then equals the new one and is still
  // tracked, so its absence is checked only after a move.
  if (moved != block) {
    EXPECT_FALSE(repository.contains(block));
  }
  EXPECT_TRUE(repository.contains(moved));
  repository.deallocate(moved);
  VORLIX_EXPECT_THROW_TEXT(repository.deallocate(moved), QZException, kUntracked);
  EXPECT_EQ(0u, repository.size());
}

TEST(PointerRepositoryTest, LeftoverBlocksAreReportedOnceAndFreed) {
  testing::LogMessages log;
  {
    // Must log nothing: the exact comparison below would fail on a second message.
    PointerRepository empty;
  }
  {
    PointerRepository repository;
    for (int i = 0; i < 3; ++i) repository.allocate(8);
  }
  EXPECT_EQ((std::vector<std::string>{"Memory leak detected: 3 pointers are still in repository on lifecycle end. "
                                      "They will be forcibly freed."}),
            log.messages("info"));
}

}  // namespace
}  // namespace vorlix
