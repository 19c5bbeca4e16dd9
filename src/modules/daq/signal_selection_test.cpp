/*
 * Checks the parser with two tables of cases, one of texts that must give a selection and one of
 * texts that must give null and log a reason. The remaining tests cover what happens to a
 * selection afterwards, namely merging indices and getting it back from a base class pointer, and
 * the two small name and path helpers. The expected numbers are written out by hand, so a change
 * to a name table has to be repeated here.
 */
#include "modules/daq/signal_selection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/qz_exception.h"
#include "foundation/testsupport/expect_throw.h"
#include "foundation/testsupport/log_messages.h"

namespace vorlix {
namespace {

using Info = DataAcquisitionModuleSigInfo;
using ::vorlix::testing::LogMessages;

constexpr const char* kDemod = "/dev1/demods/0/sample";

TEST(ParseSignal, AcceptedSelections) {
  // Cases are filled by position. The flags run fft, pwr, avg, std, which is not the order in
  // which the selection class declares them.
  struct Case {
    const char* path;
    const char* signal;
    uint64_t field;
    uint64_t second;
    int kind;
    int selector;
    bool fft, pwr, avg, std;
  };
  // Generated names are tested at the last step of their loops: trigawgmarker4 is 114 + 3 = 117,
  // triginhd8 is 100 + 7 = 107 and trigmiss8 is 120 + 7 = 127. The last two rows use paths without
  // a name table, where field 0 is expected even for an empty text.
  const Case cases[] = {
      {kDemod, "r.avg", 2, 0, Info::kPlain, Info::kSelectorNone, false, false, true, false},
      {kDemod, "xiy.fft.abs", 0, 1, Info::kComplexPair, Info::kSelectorAbs, true, false, false, false},
      {kDemod, "xiy.fft.real.filter", 0, 1, Info::kComplexPair, Info::kSelectorFilter, true, false, false, false},
      {kDemod, "theta.fft.phase.pwr.std", 3, 0, Info::kPhase, Info::kSelectorPhase, true, true, false, true},
      {kDemod, "df", 3, 0, Info::kPhaseDerivative, Info::kSelectorNone, false, false, false, false},
      {kDemod, "trigout3", 104, 0, Info::kPlain, 0, false, false, false, false},
      {kDemod, "trigout4", 105, 0, Info::kPlain, 0, false, false, false, false},
      {kDemod, "trigout1", 106, 0, Info::kPlain, 0, false, false, false, false},
      {kDemod, "trigawgmarker4", 117, 0, Info::kPlain, 0, false, false, false, false},
      {"/dev2/imps/1/sample", "z", 0, 1, Info::kComplexPair, 0, false, false, false, false},
      {"/dev2/imps/1/sample", "phasez.avg", 3, 0, Info::kPhase, 0, false, false, true, false},
      {"/dev2/imps/1/sample", "bias", 11, 0, Info::kPlain, 0, false, false, false, false},
      {"/dev2/auxins/0/sample", "auxin1", 1, 0, Info::kPlain, 0, false, false, false, false},
      {"/dev2/cnts/3/sample", "triginhd8", 107, 0, Info::kPlain, 0, false, false, false, false},
      {"/dev2/triggers/streams/0/sample", "trigmiss8", 127, 0, Info::kPlain, 0, false, false, false, false},
      {"/dev2/pids/0/stream/value", "", 0, 0, Info::kPlain, 0, false, false, false, false},
      {"/dev2/oscs/0/freq", "value.pwr.avg", 0, 0, Info::kPlain, 0, false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + "." + c.signal);
    const auto info = parseSignal(c.path, c.signal);
    // Must be an ASSERT, since the lines below dereference info. A null result therefore ends the
    // test and leaves the later cases unchecked.
    ASSERT_TRUE(info);
    EXPECT_EQ(c.field, info->fieldIndex);
    EXPECT_EQ(c.second, info->secondIndex);
    EXPECT_EQ(c.kind, info->kind);
    EXPECT_EQ(c.selector, info->complexSelector);
    EXPECT_EQ(c.fft, info->fft);
    EXPECT_EQ(c.pwr, info->pwr);
    EXPECT_EQ(c.avg, info->avg);
    EXPECT_EQ(c.std, info->std);
  }
}

TEST(ParseSignal, RejectedSelectionsLogTheirReason) {
  struct Case {
    const char* path;
    const char* signal;
    // Leftover extensions are expected as a warning, all other refusals as an error.
    const char* severity;
    const char* message;
  };
  // Each row stops at a different check or table. "x.fft" ends before a selector,
  // "x.fft.abs.filter" fails because x is no complex pair, and "xiy.fft.phase.filter" fails on its
  // selector alone. Counter "trigin5" is refused because that table ends its plain inputs at
  // trigin4.
  const Case cases[] = {
      {kDemod, "q", "error", "Unknown or not supported demod signal 'q'. Ignored."},
      {kDemod, "x.fft", "error",
       "The signal selector 'fft' must be followed by a complex selector, one of 'real', 'imag', 'abs', or 'phase'. "
       "Signal ignored."},
      {kDemod, "x.fft.abs.filter", "error",
       "The signal selector 'filter' can only be applied to 'abs', 'real', or 'imag' complex selector of "
       "demodulator FFT(X+iY). Signal ignored."},
      {kDemod, "xiy.fft.phase.filter", "error",
       "The signal selector 'filter' can only be applied to 'abs', 'real', or 'imag' complex selector of "
       "demodulator FFT(X+iY). Signal ignored."},
      {kDemod, "xiy.fft.abs.filter.avg", "error",
       "No further operations can be applied to the filter output. Signal ignored."},
      {kDemod, "r.avg.fft.abs", "warning", "Unsupported signal extensions 'fft.abs'. Signal ignored."},
      {kDemod, "r.bogus", "warning", "Unsupported signal extensions 'bogus'. Signal ignored."},
      {"/dev1/imps/0/sample", "", "error", "Node level subscription is not supported for impedance. Ignored."},
      {"/dev1/imps/0/sample", "x", "error", "Unknown or not supported impedance signal 'x'. Ignored."},
      {"/dev1/auxins/0/sample", "", "error", "Node level subscription is not supported for auxins. Ignored."},
      {"/dev1/auxins/0/sample", "auxin2", "error", "Unknown or not supported auxin signal 'auxin2'. Ignored."},
      {"/dev1/cnts/0/sample", "trigin5", "error", "Unknown or not supported counter signal 'trigin5'. Ignored."},
      {"/dev1/triggers/streams/0/sample", "trigout1", "error",
       "Unknown or not supported trigger signal 'trigout1'. Ignored."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + "." + c.signal);
    // Created inside the loop and ahead of the parse call, whose message it has to hold.
    LogMessages log;
    EXPECT_FALSE(parseSignal(c.path, c.signal));
    EXPECT_TRUE(log.contains(c.severity, c.message)) << ::testing::PrintToString(log.messages());
  }
}

TEST(SignalSelection, IndicesAreListedOnceEach) {
  std::vector<uint64_t> indices;
  // The pair adds 0 and 1, then r adds 2; x and y find their fields already listed, so the order
  // stays 0, 1, 2. The results are dereferenced unchecked, which needs texts the parser accepts.
  parseSignal(kDemod, "xiy.fft.abs")->addSignalIndices(indices);
  parseSignal(kDemod, "r")->addSignalIndices(indices);
  parseSignal(kDemod, "x.avg")->addSignalIndices(indices);
  parseSignal(kDemod, "y")->addSignalIndices(indices);
  EXPECT_EQ((std::vector<uint64_t>{0, 1, 2}), indices);
}

TEST(SignalSelection, GetRefusesAMissingOrForeignDetail) {
  VORLIX_EXPECT_THROW_TEXT(Info::get(nullptr), QZException, "Signal info missing - check subscription.");
  // A plain base object is not null but fails the cast, the second way to reach the same
  // exception.
  VORLIX_EXPECT_THROW_TEXT(Info::get(std::make_shared<ModuleSigInfo>()), QZException,
                           "Signal info missing - check subscription.");
  // Held through the base type, as get() receives it, so the cast back to the derived class is
  // what is tested.
  std::shared_ptr<ModuleSigInfo> detail = parseSignal(kDemod, "r");
  EXPECT_EQ(2u, Info::get(detail).fieldIndex);
}

TEST(SignalSelection, DemodIndexAndComplexSelectorNames) {
  EXPECT_EQ(std::optional<uint64_t>(12), demodIndexFromPath("/dev8/demods/12/sample"));
  EXPECT_EQ(std::nullopt, demodIndexFromPath("/dev8/demods/12/rate"));
  // Without the leading slash the path gives no index, because the pattern has to match the whole
  // text.
  EXPECT_EQ(std::nullopt, demodIndexFromPath("dev8/demods/12/sample"));
  // The path is well formed, but the number exceeds 18446744073709551615, the largest 64-bit
  // value, so this throws where the paths above give none.
  EXPECT_THROW(demodIndexFromPath("/dev8/demods/99999999999999999999999/sample"), QZException);
  EXPECT_EQ(Info::kSelectorPhase, complexSelectorFromName("phase"));
  // filter is an extension of its own, so "xiy.fft.filter" does not count as fft with a selector.
  EXPECT_EQ(Info::kSelectorNone, complexSelectorFromName("filter"));
}

}  // namespace
}  // namespace vorlix
