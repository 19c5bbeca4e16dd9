// Test helper: whether the kernel was advised to back a mapping of this process
// with huge pages, and whether it takes such advice at all.
#pragma once

namespace vorlix::testing {

// True when the mapping that holds `address` carries the huge-page advice ("hg"
// in /proc/self/smaps); false also when the file cannot be read.
bool hugePagesAdvised(const void* address);

// True when the kernel takes huge-page advice (it has transparent huge pages).
bool kernelTakesHugePageAdvice();

}  // namespace vorlix::testing
