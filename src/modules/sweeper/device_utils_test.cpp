/*
 * Pins down the results and exact error texts of the device helpers. The list and text tests need
 * no session, while the path test runs against a simulated one whose node listings it fills in
 * itself. The last test checks which families each sweeper implementation takes.
 */
#include "modules/sweeper/device_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/qz_exception.h"
#include "session/testsupport/session_fixture.h"
#include "session/testsupport/sim_facade.h"

namespace vorlix {
namespace {

using testsupport::failureText;

// Letter case and blanks survive the split: " dev2" keeps its blank although the check ignores it.
TEST(SplitDevices, KeepsTheItemsAsWritten) {
  const struct {
    std::string text;
    std::vector<std::string> serials;
  } cases[] = {
      {"dev8047", {"dev8047"}},
      {"dev8047,DEV2004", {"dev8047", "DEV2004"}},
      {"dev1, dev2", {"dev1", " dev2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::splitDevices(c.text), c.serials) << c.text;
}

TEST(SplitDevices, RefusesIllFormedLists) {
  // The loop variable is a std::string so that the expected message can be joined with +. The
  // texts cover no item at all, an empty item at the end, middle and start, a wrong prefix,
  // missing digits and trailing characters.
  for (const std::string text : {"", "dev1,", "dev1,,dev2", "abc1", "dev", "dev1x", ",dev1"}) {
    EXPECT_EQ(failureText([&] { detail::splitDevices(text); }),
              "One or more device serials in device list '" + text + "' is ill-formed")
        << text;
  }
}

TEST(DevicesFromPath, NamesTheDevicesOfAPath) {
  testsupport::ManualClockSession clock;
  clock.session->connect();
  EXPECT_EQ(devicesFromPath("/DEV123/oscs/0/freq", *clock.session), std::vector<std::string>{"dev123"});
  EXPECT_EQ(failureText([&] { devicesFromPath("oscs/0/freq", *clock.session); }), "Ill-formed path: oscs/0/freq.");
  // The listing names dev2 twice and before dev10, so the expected result shows both the removal
  // of repeats and the byte order, in which '1' sorts before '2'.
  clock.fake->listings["/*/demods/0/sample"] = {"/dev2/demods/0/sample", "/dev10/demods/0/sample",
                                                "/dev2/demods/0/sample"};
  EXPECT_EQ(devicesFromPath("/*/demods/0/sample", *clock.session), (std::vector<std::string>{"dev10", "dev2"}));
  // A listing that is not empty but names no device must fail just like a path without one.
  clock.fake->listings["/*/nothing"] = {"/zi/about"};
  EXPECT_EQ(failureText([&] { devicesFromPath("/*/nothing", *clock.session); }), "Ill-formed path: /*/nothing.");
}

TEST(FamilyTexts, NameTheFamiliesInFlagOrder) {
  using F = DeviceFamily;
  // Dorvan is written before Vesk on purpose: the set reorders them, and the text follows the set.
  // The empty set takes the plural wording.
  const struct {
    std::set<DeviceFamily> families;
    std::string text;
  } cases[] = {
      {{F::Ostrel}, "The sweep cannot sweep Ostrel devices."},
      {{F::Dorvan, F::Vesk}, "The sweep cannot sweep simultaneously a set of {Vesk,Dorvan} devices."},
      {{}, "The sweep cannot sweep simultaneously a set of {} devices."},
  };
  for (const auto& c : cases) EXPECT_EQ(unsupportedFamiliesText(c.families), c.text);

  EXPECT_EQ(failureText([] { detail::throwUnsupportedFamiliesChange({F::Vesk}, {F::Vesk, F::Dorvan}); }),
            "The sweep does not support changing the set of device families from {Vesk} to {Vesk,Dorvan}. A new "
            "sweep must be instantiated.");
  // Empty previous families switch to the plain refusal, with the advice to make a new sweep
  // added.
  EXPECT_EQ(failureText([] { detail::throwUnsupportedFamiliesChange({}, {F::Ostrel}); }),
            "The sweep cannot sweep Ostrel devices. A new sweep must be instantiated.");
}

TEST(SweeperFamilies, SplitBetweenTheTwoImplementations) {
  using F = DeviceFamily;
  for (const F family : {F::Tamber, F::Vesk, F::Lorn, F::Pralo, F::HWMOCK}) {
    EXPECT_TRUE(isGeneralSweeperFamily(family));
    EXPECT_FALSE(isDorvanSweeperFamily(family));
  }
  // Dorvan is in this list too, so the general sweeper does not claim the family that the other
  // implementation serves.
  for (const F family : {F::Dorvan, F::Ostrel, F::DorvanACC, F::Wendel, F::unknown, F::none}) {
    EXPECT_FALSE(isGeneralSweeperFamily(family));
  }
  EXPECT_TRUE(isDorvanSweeperFamily(F::Dorvan));
}

}  // namespace
}  // namespace vorlix
