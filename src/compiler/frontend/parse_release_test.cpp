// Counts the allocations of the test program to show that a parse releases every
// node it built, whether it succeeds, stops at a syntax error or exhausts its stacks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "compiler/builtins/wavetable.h"
#include "compiler/frame/awg_compiler_config.h"
#include "compiler/frame/compiler.h"
#include "compiler/frame/compiler_exceptions.h"
#include "compiler/frame/device_constants.h"
#include "compiler/frontend/expression.h"

namespace {

std::atomic<long> liveAllocations{0};

void* allocate(size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (!block) {
    throw std::bad_alloc();
  }
  ++liveAllocations;
  return block;
}

void release(void* block) noexcept {
  if (block) {
    --liveAllocations;
    std::free(block);
  }
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, size_t) noexcept { release(block); }
void operator delete[](void* block, size_t) noexcept { release(block); }
// The no-throw forms too: a sanitizer's own would otherwise hand out blocks that
// the release above gives to free.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }

namespace vorlix::compiler {
namespace {

// Allocations a whole compiler with one parse of the text leaves behind.
long leftBehind(const std::string& text) {
  const long before = liveAllocations.load();
  {
    const AWGCompilerConfig config;
    const DeviceConstants constants = getDeviceConstants(config.deviceType);
    Compiler compiler(config, constants, std::make_shared<Wavetable>(constants, 0, 0, ""));
    try {
      compiler.parse(text);
    } catch (const CompilerException&) {
    }
  }
  return liveAllocations.load() - before;
}

TEST(ParseRelease, NodesOfFailedParsesAreReleased) {
  const std::string texts[] = {
      "var a, b = f(1, 2) + c[3] * -d; e += 1;",             // accepted
      "x = a + b * f(c, d) y",                               // stops inside an expression
      "void f(var a) { if (a) { var x = 1; y = 2; } else",  // stops at the end of the text
      "x; }",                                                // stops after the whole program was reduced
      "x = " + std::string(10000, '!') + "1;",               // exhausts the stacks
  };
  for (const std::string& text : texts) {
    leftBehind(text);  // first use of lazily built tables
    EXPECT_EQ(leftBehind(text), 0) << text.substr(0, 40);
  }
}

}  // namespace
}  // namespace vorlix::compiler
