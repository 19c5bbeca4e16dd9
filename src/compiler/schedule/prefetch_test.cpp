/*
 * Checks the scheduler on small hand-built trees, from the placing of loads up to the emitted
 * instructions. Most tests follow one path: the fixture creates a fresh Prefetch, waveforms and
 * nodes are linked and hung below a root, build() inserts the loads, checkMemory() places them and
 * assigns blocks, and the result is compared as printed tree or as instruction texts. Some tests
 * leave out build() or call a single step to look at it alone. The configuration, the device
 * constants and the collected warnings are shared through the fixture, so the device has to be
 * chosen before waveforms are made. Register numbers in the expected texts depend on counters that
 * the fixture resets.
 */
#include "compiler/schedule/prefetch.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "compiler/asm/asm_commands.h"
#include "compiler/builtins/waveform.h"
#include "compiler/frame/awg_compiler_config.h"
#include "compiler/frame/compile_callbacks.h"
#include "compiler/frame/compiler_thread_state.h"
#include "compiler/frame/device_constants.h"
#include "compiler/scope/resources.h"
#include "foundation/qz_exception.h"
#include "foundation/testsupport/expect_throw.h"

namespace vorlix::compiler {
namespace {

using NodePtr = std::shared_ptr<Node>;

// Hand-built scheduling trees: nodes with chosen asm ids, linked by chain() and
// hung below a root of asm id 1.
class PrefetchTest : public ::testing::Test {
 protected:
  // Pralo and DorvanSG play directly from wave memory unless `direct` says otherwise.
  Prefetch& make(AwgDeviceType type = AwgDeviceType::VeskLI, int direct = -1) {
    // The counters belong to the thread and outlive a Prefetch. Without the reset the register
    // numbers in the expected texts would depend on the tests and cases that ran before.
    compilerThreadState().registerCounter = 1;
    compilerThreadState().labelCounter = 0;
    config.deviceType = type;
    // A direct of 1 or 0 forces the mode, and the default of -1 leaves the choice to the device
    // type.
    config.directWavePlay =
        direct >= 0 ? direct == 1 : type == AwgDeviceType::Pralo || type == AwgDeviceType::DorvanSG;
    // wave() builds on these constants, so make() has to come first whenever the test uses another
    // device than the default. Changes to config, such as groupedCores, are likewise made before
    // the call.
    constants = getDeviceConstants(type);
    commands = std::make_shared<AsmCommands>(type, nullptr);
    scope = std::make_shared<Resources>("global", std::weak_ptr<Resources>());
    prefetch = std::make_unique<Prefetch>(config, constants, commands, scope,
                                          [this](const std::string& text) { warnings.push_back(text); });
    return *prefetch;
  }

  // The length counts samples per channel, at two bytes each: 2 channels of 1000 samples make 4000
  // bytes. As a placeholder the waveform needs no sample data; a test that wants real samples
  // clears the flag and fills them in.
  std::shared_ptr<Waveform> wave(const std::string& name, uint16_t channels, uint64_t length) {
    auto w = std::make_shared<Waveform>(name, 2, constants);
    w->channels = channels;
    w->length = length;
    w->isPlaceholder = true;
    return w;
  }

  static NodePtr node(NodeType type, int32_t asmId, std::shared_ptr<Waveform> w = nullptr) {
    auto n = std::make_shared<Node>();
    n->type = type;
    n->asmId = asmId;
    n->waveform = std::move(w);
    return n;
  }

  // Sets the next links alone, not the parents; those are in place after tree(), as the tests that
  // move loads right after it depend on them. An empty list gives null.
  static NodePtr chain(std::initializer_list<NodePtr> nodes) {
    NodePtr previous;
    for (const NodePtr& n : nodes) {
      if (previous) previous->next = n;
      previous = n;
    }
    return nodes.size() == 0 ? nullptr : *nodes.begin();
  }

  static NodePtr loop(int32_t asmId, NodePtr body) {
    NodePtr n = node(NodeType::loop, asmId);
    n->body = std::move(body);
    return n;
  }

  static NodePtr branch(int32_t asmId, std::vector<NodePtr> alternatives) {
    NodePtr n = node(NodeType::branch, asmId);
    n->branches = std::move(alternatives);
    return n;
  }

  // Needs a Prefetch from make(). The root gets asm id 1, so the nodes of a test use other ids,
  // mostly from 0x10 on, to stay distinguishable in the output.
  Prefetch& tree(NodePtr first) {
    AsmEntry load(0);
    load.asmId = 1;
    prefetch->addRoot(std::move(first), load);
    EXPECT_EQ(load.node, prefetch->root());
    return *prefetch;
  }

  std::string printed() const {
    std::ostringstream out;
    prefetch->print(out, nullptr, 0);
    return out.str();
  }

  AWGCompilerConfig config;
  DeviceConstants constants = getDeviceConstants(AwgDeviceType::VeskLI);
  std::shared_ptr<AsmCommands> commands;
  std::shared_ptr<Resources> scope;
  std::unique_ptr<Prefetch> prefetch;
  std::vector<std::string> warnings;
};

// print() writes asm ids in hexadecimal, 0x2a as 2a. The 255 written afterwards must still come
// out in decimal; a leaked format would turn it into ff.
TEST_F(PrefetchTest, RootAloneAndRestoredStreamFormat) {
  make();
  AsmEntry load(0);
  load.asmId = 0x2a;
  prefetch->addRoot(nullptr, load);
  std::ostringstream out;
  out << std::dec;
  prefetch->print(out, nullptr, 0);
  out << 255;
  EXPECT_EQ(out.str(), "[       0]load asmID 2a\n255");

  // Standard output too keeps its format.
  ::testing::internal::CaptureStdout();
  // The overload without a stream writes to standard output, which therefore has to be captured
  // and checked separately.
  prefetch->print(nullptr, 0);
  std::cout << 255 << '\n';
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[       0]load asmID 2a\n255\n");
}

TEST_F(PrefetchTest, EveryPlayGetsItsOwnLoad) {
  make();
  auto w = wave("w", 2, 1000);  // 4000 bytes
  NodePtr first = node(NodeType::play, 0x10, w);
  first->playConfig.playField = 0x3ffe;
  // A play without a waveform and with noWave set: it must come through build() without a load,
  // unlike the two plays before it, which share a waveform but get R1 and R2.
  NodePtr silent = node(NodeType::play, 0x12);
  silent->playConfig.noWave = true;
  tree(chain({first, node(NodeType::play, 0x11, w), silent}));
  prefetch->build();
  EXPECT_EQ(printed(),
            "[       0]load asmID 1\n"
            "[       0]load w (1) with R1 asmID 10 pointing to asmID 10 (0,0)\n"
            "[    3ffe]play w (1) (load-asmID 10) with R1 asmID 10 rate 0 globalRate ffffffff precompFlags 0\n"
            "[       0]load w (1) with R2 asmID 11 pointing to asmID 11 (0,0)\n"
            "[       0]play w (1) (load-asmID 11) with R2 asmID 11 rate 0 globalRate ffffffff precompFlags 0\n"
            "[       0]play\n");
  // The waveform is listed once although it is played twice. With one core there is just slot 0,
  // so asking for slot 1 throws.
  EXPECT_EQ(prefetch->usedWaveforms(0), std::vector<std::shared_ptr<Waveform>>{w});
  EXPECT_TRUE(w->schedulerFlag);
  VORLIX_EXPECT_THROW_TEXT(prefetch->usedWaveforms(1), std::out_of_range, "invalid vector subscript");
}

TEST_F(PrefetchTest, DummyPlaysAndPlainLoadsOnlyMarkTheirWaveforms) {
  // Two cores give two lists of used waveforms. This has to be set before make(), which passes the
  // configuration on.
  config.groupedCores = 2;
  make();
  auto a = wave("a", 1, 64);
  auto b = wave("b", 1, 64);
  auto c = wave("c", 1, 64);
  NodePtr dummy = node(NodeType::dummyplay, 0x10);
  // The position in coreWaveforms is the core: a belongs to core 0 and b to core 1. The plain
  // load's waveform c joins the list of core 0. In the printed tree Rffffffff is a register of -1,
  // one that was not assigned.
  dummy->coreWaveforms = {a, b};
  tree(chain({dummy, node(NodeType::plainload, 0x11, c)}));
  prefetch->build();
  EXPECT_EQ(prefetch->usedWaveforms(0), (std::vector<std::shared_ptr<Waveform>>{a, c}));
  EXPECT_EQ(prefetch->usedWaveforms(1), std::vector<std::shared_ptr<Waveform>>{b});
  EXPECT_TRUE(a->schedulerFlag && b->schedulerFlag);
  EXPECT_FALSE(c->schedulerFlag);  // a plain load is not preloaded
  EXPECT_EQ(printed(),
            "[       0]load asmID 1\n"
            "[       0]dummyPlay asmID 10\n"
            "[       0]plainload c (1) with Rffffffff asmID 11\n");
}

TEST_F(PrefetchTest, LockRegionSharesOneLoadAheadOfTheLock) {
  make();
  auto w = wave("w", 1, 1000);  // 2000 bytes
  // Built apart from the chain because its release mode differs from that of the other plays. The
  // printed 7d0 of the two loads that serve the region is 2000, the size of the waveform in bytes.
  NodePtr kept = node(NodeType::play, 0x22, w);
  kept->releaseMode = 0;
  tree(chain({node(NodeType::lock, 0x20, w), node(NodeType::play, 0x21, w), kept, node(NodeType::unlock, 0x23, w),
              node(NodeType::play, 0x24, w)}));
  prefetch->build();
  // The second play of the region gets its own load when the walk reaches it;
  // the play after the unlock is not part of the region.
  EXPECT_EQ(printed(),
            "[       0]load asmID 1\n"
            "[       0]load w (1) with R1 asmID 20 pointing to asmID 21 (7d0,0)\n"
            "[       0]lock w\n"
            "[       0]play w (1) (load-asmID 20) with R1 asmID 21 rate 0 globalRate ffffffff precompFlags 0\n"
            "[       0]load w (1) with R2 asmID 22 pointing to asmID 22 (7d0,0)\n"
            "[       0]play w (1) (load-asmID 22) with R2 asmID 22 rate 0 globalRate ffffffff precompFlags 0\n"
            "[       0]unlock w\n"
            "[       0]load w (1) with R3 asmID 24 pointing to asmID 24 (0,0)\n"
            "[       0]play w (1) (load-asmID 24) with R3 asmID 24 rate 0 globalRate ffffffff precompFlags 0\n");
}

TEST_F(PrefetchTest, BranchesGetLevelsAndLoseEmptyAlternatives) {
  make();
  auto w = wave("w", 1, 64);
  NodePtr inner = branch(0x30, {node(NodeType::play, 0x31, w), node(NodeType::rate, 0x32)});
  // Four alternatives, one of them null. The null one is dropped from the list but remembered in
  // emptyBranch, so three are printed; the nested branch adds a further level.
  NodePtr outer = branch(0x20, {node(NodeType::play, 0x21, w), inner, nullptr, node(NodeType::wtrig, 0x22)});
  NodePtr vanishing = branch(0x40, {nullptr, nullptr});
  tree(chain({outer, vanishing, node(NodeType::syncFiorel, 0x41)}));
  prefetch->build();
  // The walk handles the last alternative first: the inner play's load is R1.
  EXPECT_TRUE(outer->emptyBranch);
  EXPECT_EQ(prefetch->maxLevel(), 4);
  // The first node of this alternative is by now the load that build() put ahead of the play. It
  // shares level 3 with the nested branch beside it, while the alternatives of that nested branch
  // are on level 4, the maximum.
  EXPECT_EQ(outer->branches.at(0)->level, 3);
  EXPECT_EQ(inner->level, 3);
  EXPECT_EQ(inner->branches.at(1)->level, 4);
  // The branch without alternatives left its place to the node after it.
  EXPECT_EQ(outer->next->type, NodeType::syncFiorel);
  EXPECT_EQ(printed(),
            "[       0]load asmID 1\n"
            "[       0]branch\n"
            "[       0]  load w (1) with R2 asmID 21 pointing to asmID 21 (0,0)\n"
            "[       0]  play w (1) (load-asmID 21) with R2 asmID 21 rate 0 globalRate ffffffff precompFlags 0\n"
            "          branch\n"
            "[       0]  branch\n"
            "[       0]    load w (1) with R1 asmID 31 pointing to asmID 31 (0,0)\n"
            "[       0]    play w (1) (load-asmID 31) with R1 asmID 31 rate 0 globalRate ffffffff precompFlags 0\n"
            "            branch\n"
            "[       0]    rate ffffffff\n"
            "          branch\n"
            "[       0]  wtrig 0\n"
            "[       0]sync_fiorel\n");
}

TEST_F(PrefetchTest, SetVarIsCopiedToTheStartOfEveryEnclosingLoop) {
  make();
  NodePtr set = node(NodeType::setvar, 0x30);
  set->param1 = 5;
  NodePtr after = node(NodeType::setvar, 0x40);
  after->param1 = 6;
  // The setvar is the last node of the inner loop, so a second pass would run the rate node after
  // the variable changed. R5 is therefore expected three times: the original and a copy at the
  // head of each of the two loops. R6 stands outside the loops and appears once.
  NodePtr inner = loop(0x21, chain({node(NodeType::rate, 0x22), set}));
  tree(chain({loop(0x20, chain({node(NodeType::rate, 0x23), inner})), after}));
  prefetch->build();
  EXPECT_EQ(printed(),
            "[       0]load asmID 1\n"
            "[       0]loop\n"
            "[       0]  setvar  R5 asmID 30\n"
            "[       0]  rate ffffffff\n"
            "[       0]  loop\n"
            "[       0]    setvar  R5 asmID 30\n"
            "[       0]    rate ffffffff\n"
            "[       0]    setvar  R5 asmID 30\n"
            "[       0]setvar  R6 asmID 40\n");
}

TEST_F(PrefetchTest, LargePlaysAreSplitAndLengthsAligned) {
  struct Case {
    AwgDeviceType type;
    uint64_t length;
    bool placeholder;
    uint64_t aligned;
    uint32_t parts;
  };
  // The first two cases lie on either side of the splitting limit. 30000 samples are 120000 bytes,
  // more than 65536, and still remain one part, so the limit is higher than the divisor used for
  // the number of parts.
  const Case cases[] = {
      {AwgDeviceType::VeskLI, 40000, false, 40000, 3},  // 160000 bytes: 160000 / 65536 + 1
      {AwgDeviceType::VeskLI, 30000, false, 30000, 1},
      {AwgDeviceType::DorvanQA, 1001, false, 1008, 1},
      {AwgDeviceType::DorvanQA, 1001, true, 1008, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length));
    make(c.type);
    auto w = wave("w", 2, c.length);
    w->isPlaceholder = c.placeholder;
    if (!c.placeholder) {
      // Two channels, hence two values per sample. Ones are used so that padding, which is zero,
      // can be told from the original data at the end.
      w->samples.assign(2 * c.length, 1.0);
      w->markers.assign(2 * c.length, 1);
    }
    NodePtr play = node(NodeType::play, 0x10, w);
    tree(play);
    prefetch->build();
    EXPECT_EQ(w->length, c.aligned);
    // Aligning 1001 to 1008 must extend the data as well, to 2016 values. A placeholder has its
    // length aligned but stays without samples.
    EXPECT_EQ(w->samples.size(), c.placeholder ? 0 : 2 * c.aligned);
    if (!c.placeholder) {
      EXPECT_EQ(w->samples.back(), c.aligned == c.length ? 1.0 : 0.0);
    }
    const NodePtr load = play->load.lock();
    ASSERT_TRUE(load);
    EXPECT_EQ(play->parts, c.parts);
    EXPECT_EQ(load->parts, c.parts);
    EXPECT_EQ(load->addressRegister, play->addressRegister);
    // Only a play in several parts gets an address register, and it must be the one its load uses;
    // for a single part both keep a negative number.
    EXPECT_EQ(play->addressRegister >= 0, c.parts > 1);
  }
}

// Each case changes one field of two equal configurations. The cases for the hold flag set the
// rate in both operands, so that the flag is the sole difference: it counts at rate 2 but not at 0
// or -1.
TEST_F(PrefetchTest, PlayConfigEqualityIsSeenFromTheSecondOperand) {
  PlayConfig base;
  base.channelMask = 3;
  struct Case {
    const char* name;
    // Plain function pointers are enough, as the lambdas in the table capture nothing.
    void (*changeA)(PlayConfig&);
    void (*changeB)(PlayConfig&);
    bool equal;
  };
  const Case cases[] = {
      {"pair flag is never compared", [](PlayConfig& a) { a.pairFlag = true; }, [](PlayConfig&) {}, true},
      {"hold flag at rate 0", [](PlayConfig& a) { a.holdFlag = true; }, [](PlayConfig&) {}, true},
      {"hold flag at a positive rate", [](PlayConfig& a) { a.holdFlag = true; a.rate = 2; },
       [](PlayConfig& b) { b.rate = 2; }, false},
      {"hold flag at a negative rate", [](PlayConfig& a) { a.holdFlag = true; a.rate = -1; },
       [](PlayConfig& b) { b.rate = -1; }, true},
      {"no wave", [](PlayConfig& a) { a.noWave = true; }, [](PlayConfig&) {}, false},
      {"top bits", [](PlayConfig& a) { a.topBits = 1; }, [](PlayConfig&) {}, false},
      {"mask in word", [](PlayConfig& a) { a.maskInWord = true; }, [](PlayConfig&) {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlayConfig a = base;
    PlayConfig b = base;
    c.changeA(a);
    c.changeB(b);
    EXPECT_EQ(a == b, c.equal);
    EXPECT_EQ(a != b, !c.equal);
  }
}

TEST_F(PrefetchTest, SettingsPropagateThroughRatesAndBranches) {
  make();
  auto w = wave("w", 1, 64);
  const auto play = [&w](int32_t asmId, int32_t field, bool pair = false) {
    NodePtr n = node(NodeType::play, asmId, w);
    n->playConfig.channelMask = 1;
    n->playConfig.playField = field;
    n->playConfig.pairFlag = pair;
    // A rate of -1 marks a play without a rate of its own, which takes the one set by the rate
    // node ahead of it, here 3.
    n->playConfig.rate = -1;
    return n;
  };
  NodePtr rate = node(NodeType::rate, 0x10);
  rate->rate = 3;
  NodePtr first = play(0x11, 7);
  // Both alternatives end with field 7 and differ in the pair flag alone, which the comparison
  // ignores, so the branch counts as ending in one configuration. The next branch ends with 7 and
  // 8 and so falls back to the default.
  NodePtr same = branch(0x20, {play(0x21, 7), play(0x22, 7, true)});
  NodePtr afterSame = node(NodeType::wtrig, 0x23);
  NodePtr differing = branch(0x30, {play(0x31, 7), play(0x32, 8)});
  NodePtr afterDiffering = node(NodeType::wtrig, 0x33);
  NodePtr last = play(0x40, 7);
  tree(chain({rate, first, same, afterSame, differing, afterDiffering, last}));
  prefetch->build();
  // The starting value of the propagation, set here by hand because checkMemory(), which does the
  // same, is not called.
  prefetch->root()->settingsAfter = prefetch->root()->playConfig;
  prefetch->propagateSettings(prefetch->root());
  // The rate node's rate reaches the plays without a rate of their own.
  EXPECT_EQ(first->rate, 3);
  EXPECT_EQ(first->playConfig.rate, 3);
  EXPECT_EQ(afterSame->settingsAfter, first->playConfig);
  EXPECT_EQ(afterDiffering->settingsAfter.channelMask, -1);  // the default configuration
  EXPECT_FALSE(prefetch->uniformSettings());
  EXPECT_TRUE(prefetch->needsSettingsUpdate(first));  // after the default configuration
  // build() has put a load at the head of each alternative, so the play is the node after it.
  EXPECT_FALSE(prefetch->needsSettingsUpdate(same->branches.at(1)->next));  // equal but for the pair flag
  EXPECT_TRUE(prefetch->needsSettingsUpdate(differing->branches.at(1)->next));
  EXPECT_TRUE(prefetch->needsSettingsUpdate(last));  // after a branch that ended differently

  // A branch with an empty alternative keeps the configuration in force before
  // it only when its alternatives end with that same configuration.
  for (const int32_t field : {7, 8}) {
    SCOPED_TRACE(field);
    make();
    // Field 7 matches the play before the branch, so both ways through it leave 7 with mask 1 in
    // force. With field 8 the empty way leaves 7 and the other 8, so the node after it sees the
    // default: field 0 and mask -1.
    NodePtr optional = branch(0x20, {nullptr, play(0x21, field)});
    NodePtr after = node(NodeType::wtrig, 0x22);
    tree(chain({play(0x10, 7), optional, after}));
    prefetch->build();
    EXPECT_TRUE(optional->emptyBranch);
    prefetch->propagateSettings(prefetch->root());
    EXPECT_EQ(after->settingsAfter.playField, field == 7 ? 7 : 0);
    EXPECT_EQ(after->settingsAfter.channelMask, field == 7 ? 1 : -1);
  }

  // All plays alike but for the pair flag: uniform.
  make();
  NodePtr a = play(0x50, 7);
  // Two plays whose difference lies in the pair flag must still count as uniform, which lets the
  // settings word be written once.
  tree(chain({a, play(0x51, 7, true)}));
  prefetch->build();
  prefetch->propagateSettings(prefetch->root());
  EXPECT_TRUE(prefetch->uniformSettings());
  EXPECT_EQ(prefetch->firstSettings(), a->playConfig);
}

TEST_F(PrefetchTest, ShortPlaysKeepTheSettingsInForce) {
  make(AwgDeviceType::DorvanSG);
  auto w = wave("w", 1, 64);
  NodePtr played = node(NodeType::play, 0x10, w);
  played->playConfig.channelMask = 1;
  played->playConfig.playField = 5;
  // Comes before the real play, so the default mask of -1 must still be in force after it. The
  // first settings are taken from the play behind it, not from this one.
  NodePtr silent = node(NodeType::play, 0x11);
  silent->playConfig.noWave = true;
  silent->playConfig.rate = 0;
  tree(chain({silent, played}));
  prefetch->build();
  prefetch->propagateSettings(prefetch->root());
  EXPECT_TRUE(prefetch->isShortPlay(*silent));
  EXPECT_EQ(silent->settingsAfter.channelMask, -1);
  EXPECT_EQ(prefetch->firstSettings(), played->playConfig);
  EXPECT_FALSE(prefetch->needsSettingsUpdate(silent));
}

TEST_F(PrefetchTest, MemoryCheckFailures) {
  // A play without load.
  make();
  NodePtr play = node(NodeType::play, 0x10, wave("w", 1, 64));
  // build() is left out on purpose: the play has no load and no noWave, so the cache walk at the
  // end of checkMemory() fails on it.
  tree(play);
  VORLIX_EXPECT_THROW_TEXT(prefetch->checkMemory(), QZAWGCompilerException, "prefetch Error: play without load");

  // DorvanSG: waves beyond the wave memory leave the tree as it was.
  make(AwgDeviceType::DorvanSG);
  // Two waveforms of 2 x 50000 samples, 200000 bytes each. This device plays directly by default,
  // yet the size check comes first and throws, so allFit() stays false and the printed tree does
  // not change.
  tree(chain({node(NodeType::play, 0x10, wave("a", 2, 50000)), node(NodeType::play, 0x11, wave("b", 2, 50000))}));
  prefetch->build();
  const std::string before = printed();
  VORLIX_EXPECT_THROW_TEXT(prefetch->checkMemory(), QZAWGCompilerException,
                           "waveforms are not fitting into wave memory");
  EXPECT_EQ(printed(), before);
  EXPECT_FALSE(prefetch->allFit());
}

TEST_F(PrefetchTest, DirectPlayPreloadsEveryWaveformOnce) {
  struct Case {
    uint64_t cores;
    const char* tail;
  };
  // The group of two cores expects one additional node, the synchronisation between the last
  // preload and the first play; everything else is the same for both cases.
  for (const Case& c : {Case{1, ""}, Case{2, "[       0]sync_brastow asmID 1\n"}}) {
    SCOPED_TRACE(c.cores);
    config.groupedCores = c.cores;
    make(AwgDeviceType::Pralo);
    auto a = wave("a", 2, 200000);  // 800000 bytes
    auto b = wave("b", 2, 100000);  // 400000 bytes: together beyond the cache, preloaded all the same
    // build() gives the three plays loads with R1 to R3. The preloads then take R4 and R5 and
    // replace them, so both plays of a end up with R4. The printed fff3cb00 and ffe79600 are
    // negative numbers in 32 bits, -800000 and -1600000.
    tree(chain({node(NodeType::play, 0x10, a), node(NodeType::play, 0x11, b), node(NodeType::play, 0x12, a)}));
    prefetch->build();
    prefetch->checkMemory();
    EXPECT_TRUE(prefetch->allFit());
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(printed(),
              std::string("[       0]load asmID 1\n"
                          "[       0]load a (1) @ 0 with R4 asmID 1 pointing to asmID 10 12 (fff3cb00,0)\n"
                          "[       0]load b (1) @ 0 with R5 asmID 1 pointing to asmID 11 (ffe79600,0)\n") +
                  c.tail +
                  "[       0]play a (1) @ 0 (load-asmID 1) with R4 asmID 10 rate 0 globalRate ffffffff "
                  "precompFlags 0\n"
                  "[       0]play b (1) @ 0 (load-asmID 1) with R5 asmID 11 rate 0 globalRate ffffffff "
                  "precompFlags 0\n"
                  "[       0]play a (1) @ 0 (load-asmID 1) with R4 asmID 12 rate 0 globalRate ffffffff "
                  "precompFlags 0\n");
  }
}

TEST_F(PrefetchTest, WavesBeyondTheCacheWarnAndHoistLoads) {
  struct Case {
    AwgDeviceType type;
    uint64_t cores;
    uint64_t length;
    const char* warning;
  };
  const Case cases[] = {
      {AwgDeviceType::VeskLI, 1, 20000,
       "waveforms are not fitting into cache memory, gapless playback is not guaranteed"},
      {AwgDeviceType::Pralo, 2, 200000,
       "waveforms are not fitting into cache memory, load not aligned across AWGs - every play will be prepended "
       "by sync"},
  };
  for (const Case& c : cases) {
    // The warnings gather in the fixture across the cases, so they are cleared for each one.
    SCOPED_TRACE(c.warning);
    warnings.clear();
    config.groupedCores = c.cores;
    // Direct play is switched off explicitly: Pralo would otherwise preload everything and give no
    // warning. Each waveform takes 80000 bytes in the first case and 800000 in the second, and the
    // two together exceed the cache.
    make(c.type, 0);
    auto a = wave("a", 2, c.length);
    auto b = wave("b", 2, c.length);
    NodePtr silent = node(NodeType::play, 0x10);
    silent->playConfig.noWave = true;
    NodePtr first = node(NodeType::play, 0x11, a);
    NodePtr second = node(NodeType::play, 0x12, b);
    tree(chain({silent, first, second}));
    prefetch->build();
    prefetch->checkMemory();
    EXPECT_FALSE(prefetch->allFit());
    EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
    // The first load moved ahead of the silent play that hangs below the root
    // and took the root's id; the second stays, as the play before it is not.
    const NodePtr hoisted = first->load.lock();
    ASSERT_TRUE(hoisted);
    EXPECT_EQ(prefetch->root()->next, hoisted);
    EXPECT_EQ(hoisted->next, silent);
    EXPECT_EQ(hoisted->asmId, 1);
    const NodePtr stays = second->load.lock();
    ASSERT_TRUE(stays && stays->allocation && hoisted->allocation);
    EXPECT_EQ(stays->next, second);
    // With the first block still pending, the second is split after it.
    EXPECT_EQ(stays->allocation->position, hoisted->allocation->size);
    EXPECT_GT(stays->allocation->parts, 1u);
  }
}

TEST_F(PrefetchTest, FifoAllocationMarksWaveformsThatMustStayResident) {
  // assignAllocation() is called on the bare tree without build(), so the plays follow each other
  // directly and the look-back meets no loads but the root.
  make(AwgDeviceType::DorvanSG);
  const auto sized = [this](const char* name, uint32_t bytes) {
    auto w = wave(name, 1, 64);
    // Set by hand, so that the size compared with the limit does not depend on the 64 samples the
    // waveform has.
    w->allocationSize = bytes;
    return w;
  };
  auto first = sized("first", 1 << 20);
  auto small = sized("small", 8128);
  auto large = sized("large", 8192);
  auto behindFixed = sized("behind", 8192);
  auto longAfter = sized("longAfter", 8192);
  NodePtr longPlay = node(NodeType::play, 0x14, first);
  // The waveform of this play is already fixed, so the play itself changes no mark. It serves as
  // the long gap that ends the look-back of the play behind it before behindFixed or large is
  // reached.
  longPlay->param2 = 40000;  // 80000 bytes played: enough time to fetch the next
  tree(chain({node(NodeType::play, 0x10, first), node(NodeType::play, 0x11, small),
              node(NodeType::play, 0x12, large), node(NodeType::play, 0x13, behindFixed), longPlay,
              node(NodeType::play, 0x15, longAfter)}));
  prefetch->assignAllocation();
  EXPECT_TRUE(first->fixedAllocation);  // first play in walk order
  EXPECT_TRUE(small->fixedAllocation);  // below two pages
  EXPECT_FALSE(large->fixedAllocation);  // follows resident waveforms only
  EXPECT_TRUE(behindFixed->fixedAllocation);  // follows a play of a waveform that is not resident
  EXPECT_FALSE(longAfter->fixedAllocation);  // the play before it lasts long enough
}

TEST_F(PrefetchTest, GeneratesTheSettingsWordOnceWhenUniform) {
  make();
  auto w = wave("w", 1, 64);
  // Address and size can be found again in the expected texts: 0x40 is the 64 loaded into R3, and
  // 64 samples of two bytes are the 128 of prf and wvf.
  w->address = 0x40;
  NodePtr play = node(NodeType::play, 0x10, w);
  play->playConfig.channelMask = 1;
  play->playConfig.playField = 0x3ffe;
  AsmList list;
  list.emplace_back(makeInstruction(kCommandLabel), 0, false);
  // An entry ahead of the root's. The label must stay first, with the settings word and the fetch
  // placed behind it.
  list.back().instr.label = "start";
  AsmEntry rootEntry(3);
  rootEntry.elementId = 9;
  AsmEntry placeholder(4);
  placeholder.asmId = 0x10;
  prefetch->addRoot(play, rootEntry);
  list.push_back(rootEntry);
  list.push_back(placeholder);
  prefetch->build();
  prefetch->checkMemory();
  ASSERT_TRUE(prefetch->uniformSettings());
  const AsmList out = prefetch->generateAsm(list);
  std::vector<std::string> texts;
  for (const AsmEntry& e : out) {
    // An entry without a command, such as a placeholder, is shown as a dash, so the comparison
    // also covers where the new instructions stand relative to it.
    texts.push_back(e.instr.command == kCommandNone ? "-" : e.instr.str());
  }
  // The preload shares the root's placeholder, after the settings word; the
  // play word is mask 1 and field 0x3ffe: 0xfff81.
  EXPECT_EQ(texts, (std::vector<std::string>{"start:", "\tcwvf 1048449", "\taddi R3, R0, 64", "\taddi R2, R0, 0",
                                             "\tprf R3, R2, 128", "\twprf", "-", "\twvf R2, R0, 128", "-"}));
  EXPECT_EQ(out.at(1).elementId, 9);
  EXPECT_EQ(out.at(1).line, 3);
  EXPECT_EQ(out.at(5).line, 3);
  EXPECT_EQ(out.at(7).line, 4);
  EXPECT_EQ(prefetch->getChannelMask(), ~0x3ffe);
  EXPECT_FALSE(prefetch->hasFlaggedPlay());
}

TEST_F(PrefetchTest, GenerationFailuresAndCancel) {
  make();
  // The list below has entries for ids 1 and 0x10 but none for 0x11, so the second node has no
  // place to go and generation must fail.
  tree(chain({node(NodeType::wtrig, 0x10), node(NodeType::wtrig, 0x11)}));
  AsmList list;
  list.emplace_back(0).asmId = 1;
  list.emplace_back(0).asmId = 0x10;
  VORLIX_EXPECT_THROW_TEXT(prefetch->generateAsm(list), QZAWGCompilerException,
                           "invalid identifier while placing the fetch and play commands");

  class Yes : public CancelCallback {
   public:
    bool cancel() const override { return true; }
  };
  auto yes = std::make_shared<Yes>();
  // The same tree and list no longer throw: generation stops before it reaches the node with the
  // unknown id. Two placeholders and the leading word make three entries.
  prefetch->setCancelCallback(yes);
  const AsmList out = prefetch->generateAsm(list);
  // Not uniform: the settings reset word leads; then only the root was emitted.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out.front().instr.str(), "\tcwvf 5242816");  // 0x4fffc0
  EXPECT_EQ(prefetch->getChannelMask(), 0);
}

}  // namespace
}  // namespace vorlix::compiler

namespace vorlix::compiler {
namespace {

// The asm list of a hand-built tree: a placeholder per asm id, in order.
std::vector<std::string> generated(Prefetch& prefetch, const std::vector<int32_t>& ids) {
  // The ids must cover each node that emits something, and their order fixes the order of the
  // output. Entries without a command become a dash.
  AsmList list;
  for (int32_t id : ids) {
    list.emplace_back(0).asmId = id;
  }
  std::vector<std::string> texts;
  for (const AsmEntry& e : prefetch.generateAsm(list)) {
    texts.push_back(e.instr.command == kCommandNone ? "-" : e.instr.str());
  }
  return texts;
}

TEST_F(PrefetchTest, SplitBlockSwitchesHalvesWithItsAddressMask) {
  make(AwgDeviceType::DorvanQA);
  // Two bytes per sample. The addresses are set by hand so that b lies directly behind a and ends
  // at 0x140000.
  auto a = wave("a", 1, 131072);  // 0x40000 bytes
  auto b = wave("b", 1, 524288);  // 0x100000 bytes
  a->address = 0;
  b->address = 0x40000;
  NodePtr second = node(NodeType::play, 0x11, b);
  tree(chain({node(NodeType::play, 0x10, a), second}));
  prefetch->build();
  prefetch->checkMemory();
  const std::shared_ptr<CachePointer> block = second->load.lock()->allocation;
  ASSERT_TRUE(block);
  EXPECT_EQ(block->position, 0x40000u);
  // Half the size of the waveform, so the block is filled again while it plays. In the expected
  // loop the fetch address starts at 0x40000 and grows by 0x40000 a pass; it reaches 0x140000 in
  // the fourth, which ends the loop after 4 x 0x40000 bytes, the whole of b.
  EXPECT_EQ(block->size, 0x80000u);
  EXPECT_EQ(block->parts, 5u);
  // The switch of halves is an xnor with this mask, which flips the bits of 0xc0000: 0x40000
  // becomes 0x80000 and the next time 0x40000 again. In the listing the mask is put together from
  // 4095 and 1048383 shifted by 12 bits.
  EXPECT_EQ(block->addressMask, ~0xc0000u);
  // The first load went ahead to the root; the second block is fetched and
  // played in halves of 0x40000 until the end address 0x140000 is reached. The
  // mask is beyond an immediate, so the switch of halves builds it in a
  // register of its own.
  EXPECT_EQ(generated(*prefetch, {1, 0x10, 0x11}),
            (std::vector<std::string>{
                "\tcwvf 3", "\taddi R3, R0, 0", "\taddi R1, R0, 0", "\tprf R3, R1, 262144", "\twprf", "-",
                "\twvfe R1, 262144", "-",
                "\taddi R4, R0, 262144", "\taddi R2, R0, 262144", "\tprf R4, R2, 262144", "\twprf",
                "\taddi R5, R0, 0", "\taddiu R5, R5, 320", "\taddi R6, R2, 0", "\taddi R7, R4, 0", "play0:",
                "\twvfe R6, 262144", "\taddi R8, R0, 4095", "\taddiu R8, R8, 1048383", "\txnorr R6, R8",
                "\taddi R7, R7, 262144", "\taddi R9, R7, 1", "\tsubr R9, R5", "\tbrgz R9, done2",
                "\tprf R7, R6, 262144", "\twprf", "\tjmp play0", "done2:", "-"}));
}

}  // namespace
}  // namespace vorlix::compiler

namespace vorlix::compiler {
namespace {

TEST_F(PrefetchTest, GeneratesEachKindOfNode) {
  struct Case {
    const char* name;
    // A function rather than a finished tree, for two reasons: wave() needs the constants that
    // make() sets, and each program is built twice, as scheduling changes the nodes.
    std::function<NodePtr()> program;  // nodes of asm ids 0x10 and up
    std::vector<std::string> listing;
  };
  // The dashes show the entries for ids 1 and 0x10: what precedes the first dash comes from
  // preloading at the root, the rest from the node itself. The plain load has nothing ahead of the
  // first dash but the settings word, as it is not preloaded.
  const Case cases[] = {
      {"plain load: prefetch without wait",
       [this] {
         auto w = wave("w", 1, 64);
         w->address = 0x100;
         return node(NodeType::plainload, 0x10, w);
       },
       {"\tcwvf 5242816", "-", "\taddi R1, R0, 256", "\tprf R1, R0, 128", "-"}},
      {"table: play word, register and length to the map",
       [this] {
         NodePtr table = node(NodeType::table, 0x10, wave("w", 1, 64));
         // This number appears in the three words stored to 98: as 5 itself, as 1029, which is
         // 1024 + 5, and as 2053, which is 2048 + 5. They go with the play word, the register and
         // the length stored to 99.
         table->param4 = 5;
         table->playConfig.channelMask = 1;
         return table;
       },
       // Tables do not make the settings uniform: the reset word leads.
       {"\tcwvf 5242816", "\taddi R3, R0, 0", "\taddi R2, R0, 0", "\tprf R3, R2, 128", "\twprf", "-",
        "\taddi R5, R0, 1", "\taddi R4, R0, 1029", "\tst R4, 98", "\tst R5, 99", "\taddi R4, R0, 5", "\tst R4, 98",
        "\tst R2, 99", "\taddi R5, R0, 128", "\taddi R4, R0, 2053", "\tst R4, 98", "\tst R5, 99", "-"}},
      {"a block of the whole cache: fetched and played in halves",
       [this] { return node(NodeType::play, 0x10, wave("w", 1, 65536)); },
       {"\tcwvf 3", "\taddi R3, R0, 0", "\taddi R2, R0, 0", "\tprf R3, R2, 65536", "\taddi R4, R2, 65536",
        "\taddi R5, R3, 65536", "\twprf", "\tprf R5, R4, 65536", "\twprf", "-", "\twvf R2, R0, 65536",
        "\taddi R6, R2, 65536", "\twvf R6, R0, 65536", "-"}},
      {"a play word beyond 24 bits goes through a register",
       [this] {
         NodePtr play = node(NodeType::play, 0x10, wave("w", 1, 64));
         // This sets bit 24 of the play word. Together with the 3 in the low bits that is
         // 0x1000003, which the listing builds in R3 as 3 plus 4096 shifted by 12 bits.
         play->playConfig.markerBits = 1;
         return play;
       },
       {"\taddi R3, R0, 3", "\taddiu R3, R3, 4096", "\tcwvfr R3", "\taddi R4, R0, 0", "\taddi R2, R0, 0",
        "\tprf R4, R2, 128", "\twprf", "-", "\twvf R2, R0, 128", "-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    tree(c.program());
    prefetch->build();
    prefetch->checkMemory();
    EXPECT_EQ(generated(*prefetch, {1, 0x10}), c.listing);
    // The same with an entry whose asm id lies far from the others'.
    make();
    tree(c.program());
    prefetch->build();
    prefetch->checkMemory();
    std::vector<std::string> spread = c.listing;
    // The distant id belongs to no node, so its entry passes through unchanged and adds one dash
    // at the end.
    spread.push_back("-");
    EXPECT_EQ(generated(*prefetch, {1, 0x10, 1 << 24}), spread);
  }
}

TEST_F(PrefetchTest, LoadsAfterACoreSynchronisationMoveAheadOfIt) {
  make();
  NodePtr sync = node(NodeType::syncFiorel, 0x10);
  NodePtr first = node(NodeType::load, 0x11, wave("a", 1, 64));
  NodePtr second = node(NodeType::load, 0x12, wave("b", 1, 64));
  NodePtr after = node(NodeType::wtrig, 0x13);
  tree(chain({sync, first, second, after}));
  // Called directly after tree(), without build(): the loads are made by hand and need no plays
  // for this step.
  prefetch->moveLoadsBeforeFiorelSync(prefetch->root());
  EXPECT_EQ(prefetch->root()->next, first);
  // The loads must keep their order among themselves: each one stops right ahead of the
  // synchronisation and so behind the load moved before it.
  EXPECT_EQ(first->next, second);
  EXPECT_EQ(second->next, sync);
  EXPECT_EQ(sync->next, after);
  // The parent link is checked as well as next, since later steps climb through parents and a
  // stale link would lead them to a load that has moved away.
  EXPECT_EQ(after->parent.lock(), sync);
  // Each took the synchronisation's place in the list.
  EXPECT_EQ(first->asmId, 0x10);
  EXPECT_EQ(second->asmId, 0x10);
}

}  // namespace
}  // namespace vorlix::compiler
