/*
 * Tests the device type, interface and serial conversions, which are pure functions and small
 * value types, without any instrument. Most tests walk a table of inputs and expected results and
 * print the input when a case fails. Refusals go through qzMessageOf, which turns a thrown
 * QZException into its message so that the exact text can be compared.
 */
#include "foundation/device_type.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "foundation/device_interface.h"
#include "foundation/device_serial.h"
#include "foundation/qz_exception.h"

namespace vorlix {
namespace {

// Runs the callable and returns the message of the QZException it throws, or "no exception" if it
// returns normally. Other exception types are not caught and fail the test.
template <class F>
std::string qzMessageOf(F&& f) {
  try {
    f();
  } catch (const QZException& e) {
    // Every refusal checked through this helper must also carry this code.
    EXPECT_EQ(e.getCode(), 0x8000u);
    return e.what();
  }
  return "no exception";
}

TEST(DeviceTypeCode, NamesBothWays) {
  // Listed in enum order, so the index is the expected numeric value. The list is repeated here
  // rather than shared, so that a reordered table in the implementation makes the test fail.
  const std::vector<std::string> names = {
      "none",      "Tamber",    "TamberLI",  "TamberIS",  "Vesk",     "VeskLI",   "VeskAWG",   "VeskQA",
      "VeskIA",    "Lorn",      "LornLI",    "LornIA",    "Pralo",    "Pralo4",   "Pralo8",    "Dorvan",
      "DorvanQA2", "DorvanQA4", "DorvanSG4", "DorvanSG8", "DorvanQC", "DorvanLI", "Ostrel",    "DorvanACC",
      "DorvanPPC", "Wendel",    "WendelLI",  "HWMOCK",    "unknown"};
  for (uint32_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(static_cast<uint32_t>(toDeviceTypeCode(names[i])), i) << names[i];
    // Index 0 is the exception to the round trip: "none" is read as type 0, but type 0 prints as
    // empty text.
    EXPECT_EQ(toString(static_cast<DeviceTypeCode>(i)), i == 0 ? "" : names[i]);
  }
  EXPECT_EQ(toDeviceTypeCode(""), DeviceTypeCode::none);
  EXPECT_EQ(toDeviceTypeCode("lornli"), DeviceTypeCode::unknown);  // case-sensitive
  // 40 lies past the last name, which takes the range check and not the table.
  EXPECT_EQ(toString(static_cast<DeviceTypeCode>(40)), "unknown");
  std::ostringstream stream;
  stream << DeviceTypeCode::VeskQA;
  EXPECT_EQ(stream.str(), "VeskQA");
}

TEST(DeviceFamily, FromNamesAndToText) {
  struct Case {
    const char* name;
    uint32_t family;
  };
  // Covers the special names, the prefix match and its limits. "TamberXY" matches by its
  // beginning, "Dorva" is one letter short, "tamber" differs in case, and "DorvanACC" must give
  // 128 and not the 16 of "Dorvan".
  const std::vector<Case> cases = {
      {"", 0},        {"none", 0},        {"DEFAULT", 1},     {"Tamber", 1},     {"TamberLI", 1},
      {"TamberXY", 1}, {"Vesk", 2},        {"LornLI", 4},      {"Pralo8", 8},     {"DorvanQA2", 16},
      {"Ostrel", 32},  {"HWMOCK", 64},     {"DorvanACC", 128}, {"DorvanPPC", 128}, {"WendelLI", 256},
      {"Dorva", 512},  {"tamber", 512},    {"unknown", 512},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<uint32_t>(toDeviceFamily(c.name)), c.family) << c.name;

  EXPECT_EQ(toString(DeviceFamily::none), "");
  EXPECT_EQ(toString(DeviceFamily::DorvanACC), "DorvanACC");
  EXPECT_EQ(toString(DeviceFamily::Wendel), "Wendel");
  EXPECT_EQ(toString(DeviceFamily::unknown), "unknown");
  // 3 is Tamber and Vesk combined, and a combination has no name of its own.
  EXPECT_EQ(toString(static_cast<DeviceFamily>(3)), "unknown");
  // Order is kept and a family without a name still takes a place, as an empty string.
  EXPECT_EQ(familyNames({DeviceFamily::Vesk, DeviceFamily::HWMOCK, DeviceFamily::none}),
            (std::vector<std::string>{"Vesk", "HWMOCK", ""}));
}

TEST(DeviceOption, CodesBothWays) {
  const std::vector<std::string> codes = {"MF",  "MD",  "FF",  "PLL", "PID",  "MOD", "RT", "UHS", "AWG",
                                          "DIG", "10G", "QE",  "F5M", "RUB",  "BOX", "IA", "WEB", "CNT",
                                          "NOUI", "ME", "PC",  "QA",  "SKW",  "16W", "QC2CH", "QC4CH", "QC6CH"};
  for (uint32_t i = 0; i < codes.size(); ++i) {
    EXPECT_EQ(static_cast<uint32_t>(toDeviceOption(codes[i])), i);
    EXPECT_EQ(toString(static_cast<DeviceOption>(i)), codes[i]);
  }
  // 27 is the first value past the table.
  EXPECT_EQ(toString(static_cast<DeviceOption>(27)), "");
  EXPECT_EQ(qzMessageOf([] { toDeviceOption(""); }), "Empty device option string.");
  // Option codes are case-sensitive, and the message quotes the code as given.
  EXPECT_EQ(qzMessageOf([] { toDeviceOption("md"); }), "Unknown device option 'md'.");
}

TEST(DeviceOptions, SplittingTrimsOnlyTheWholeText) {
  struct Case {
    std::string text;
    std::vector<std::string> codes;
  };
  // The outer blanks go, but inner ones stay: "MD \nPID" keeps the space after MD, and a blank
  // line yields an empty code. Text of blanks only gives an empty list, not one empty code.
  const std::vector<Case> cases = {
      {"", {}},
      {" \t\n ", {}},
      {" MD \n", {"MD"}},
      {"MD\nPID", {"MD", "PID"}},
      {"AWG\n\nME", {"AWG", "", "ME"}},
      {"MD \nPID", {"MD ", "PID"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitDeviceOptions(c.text), c.codes) << c.text;
}

TEST(DeviceType, FromNameAndOptionText) {
  const DeviceType lockin("LornLI", "MD\nPID");
  EXPECT_EQ(lockin.getType(), DeviceTypeCode::LornLI);
  EXPECT_EQ(static_cast<uint32_t>(lockin.getType()), 10u);
  EXPECT_EQ(lockin.getFamily(), DeviceFamily::Lorn);
  EXPECT_TRUE(lockin.hasOption(DeviceOption::MD));
  EXPECT_TRUE(lockin.hasOption(DeviceOption::PID));
  EXPECT_FALSE(lockin.hasOption(DeviceOption::PLL));
  // This matches the input only because MD sorts before PID; the next case supplies them the other
  // way round.
  EXPECT_EQ(optionsToString(lockin.getOptions(), "\n"), "MD\nPID");
  EXPECT_EQ(optionsToString(DeviceType("LornLI", "PID\nMD\nPID").getOptions(), "\n"), "MD\nPID");
  // The repeated PID is stored once.
  EXPECT_EQ(DeviceType("LornLI", "PID\nMD\nPID").getOptions().set.size(), 2u);
  EXPECT_EQ(lockin.toString(), "LornLI");
  EXPECT_EQ(optionsToString(DeviceType("Vesk", "").getOptions(), ","), "");
  EXPECT_EQ(optionsToString(DeviceType("Vesk", "  ").getOptions(), ","), "");
  // The blanks and the line feed surround the whole text, so trimming leaves a valid code.
  EXPECT_TRUE(DeviceType("Vesk", " MD \n").hasOption(DeviceOption::MD));

  // An unknown name still has a family when a family word begins it.
  const DeviceType odd("TamberXY", "MD");
  EXPECT_EQ(odd.getType(), DeviceTypeCode::unknown);
  EXPECT_EQ(odd.getFamily(), DeviceFamily::Tamber);
  EXPECT_TRUE(odd.hasOption(DeviceOption::MD));
}

TEST(DeviceType, RefusedOptionLists) {
  EXPECT_EQ(qzMessageOf([] { DeviceType("Pralo8", "XYZ"); }), "Unknown device option 'XYZ'.");
  // The blank line becomes an empty code, which the option lookup refuses.
  EXPECT_EQ(qzMessageOf([] { DeviceType("Pralo8", "AWG\n\nME"); }), "Empty device option string.");
  // The space before the line feed survives the split, so the code looked up is "MD " with the
  // space, as the message shows.
  EXPECT_EQ(qzMessageOf([] { DeviceType("LornLI", "MD \nPID"); }), "Unknown device option 'MD '.");
  // The unknown type is 28 and not 0, so its options are still checked.
  EXPECT_EQ(qzMessageOf([] { DeviceType("nonsense", "XYZ"); }), "Unknown device option 'XYZ'.");

  // Type 0 ignores its option list.
  const DeviceType none("none", "XYZ");
  EXPECT_EQ(none.getType(), DeviceTypeCode::none);
  EXPECT_TRUE(none.getOptions().set.empty());
  // The explicit vector selects the constructor that takes codes directly. Its empty code would be
  // refused for another type, but type 0 returns before reading it.
  EXPECT_EQ(DeviceType("", std::vector<std::string>{""}).getType(), DeviceTypeCode::none);
}

TEST(DeviceType, FamilyMasks) {
  const uint32_t dorvanOrAccessory = DeviceFamily::Dorvan | DeviceFamily::DorvanACC;
  // 16 + 128; combining two families gives a plain uint32_t, which selects the mask overload of
  // isInFamily.
  EXPECT_EQ(dorvanOrAccessory, 144u);
  EXPECT_TRUE(DeviceType().isInFamily(0));
  EXPECT_FALSE(DeviceType().isInFamily(DeviceFamily::Tamber));
  // A mask of 0 matches type 0 only; the family bit 2 of a Vesk shares nothing with it.
  EXPECT_FALSE(DeviceType("Vesk", "").isInFamily(0));
  EXPECT_TRUE(DeviceType("DorvanQA2", "").isInFamily(dorvanOrAccessory));
  // The accessory matches through its own bit 128, not through the Dorvan bit.
  EXPECT_TRUE(DeviceType("DorvanACC", "").isInFamily(dorvanOrAccessory));
  EXPECT_FALSE(DeviceType("Pralo4", "").isInFamily(dorvanOrAccessory));
  EXPECT_TRUE(DeviceType("Pralo4", "").isInFamily(DeviceFamily::Pralo));
}

TEST(DeviceType, CopyMoveAndEquality) {
  DeviceType original("VeskAWG", "AWG\nMD");
  DeviceType copy(original);
  EXPECT_EQ(copy.getType(), DeviceTypeCode::VeskAWG);
  EXPECT_TRUE(copy.hasOption(DeviceOption::AWG));
  // From here on the original holds no object and must not be queried until it is assigned again.
  DeviceType moved(std::move(original));
  EXPECT_TRUE(moved.hasOption(DeviceOption::MD));
  original = copy;  // a moved-from type may be assigned to
  // Reading the type again shows that the assignment gave the object new contents.
  EXPECT_EQ(original.getType(), DeviceTypeCode::VeskAWG);

  EXPECT_TRUE(DeviceType("VeskAWG", "") == DeviceType("VeskAWG", "AWG"));  // options not compared
  EXPECT_FALSE(DeviceType("VeskAWG", "") == DeviceType("VeskQA", ""));
  std::ostringstream stream;
  // The default type prints as nothing, which leaves the two bars adjacent. The option prints its
  // code text and not its enum name.
  stream << DeviceType("WendelLI", "") << "|" << DeviceType() << "|" << DeviceOption::G10;
  EXPECT_EQ(stream.str(), "WendelLI||10G");
}

TEST(DeviceInterface, NamesAndCombinations) {
  EXPECT_EQ(toDeviceInterface(" usb "), DeviceInterface::USB);
  EXPECT_EQ(toDeviceInterface("1gbe"), DeviceInterface::GbE1);
  EXPECT_EQ(toDeviceInterface("PCIE"), DeviceInterface::PCIe);
  EXPECT_EQ(toDeviceInterface("None"), DeviceInterface::none);
  EXPECT_EQ(toDeviceInterface(""), DeviceInterface::none);
  EXPECT_EQ(toDeviceInterface("Ethernet"), DeviceInterface::unknown);
  // Only a truly empty text means none. Blanks are trimmed after that test and match no name.
  EXPECT_EQ(toDeviceInterface("  "), DeviceInterface::unknown);

  EXPECT_EQ(toString(DeviceInterface::GbE1), "1GbE");
  EXPECT_EQ(toString(DeviceInterface::none), "none");
  // 3 is USB and 1GbE together. This function names single flags; combinations are for
  // interfacesToString.
  EXPECT_EQ(toString(static_cast<DeviceInterface>(3)), "unknown");

  struct Case {
    uint32_t flags;
    const char* text;
  };
  // The masks up to 11 use the named flags alone or together, 4 is a bit without a name, and 12,
  // 16 and 27 lie above 11 and end in "unknown".
  for (const Case& c : std::vector<Case>{{0, "none"},
                                         {1, "USB"},
                                         {3, "USB,1GbE"},
                                         {11, "USB,1GbE,PCIe"},
                                         {8, "PCIe"},
                                         {4, ""},
                                         {16, "unknown"},
                                         {12, "PCIe,unknown"},
                                         {27, "USB,1GbE,PCIe,unknown"}}) {
    EXPECT_EQ(interfacesToString(c.flags), c.text) << c.flags;
  }
}

TEST(DeviceSerial, ParsingAndText) {
  for (const char* text : {"dev2345", "DEV2345", "2345", "dEv2345"}) {
    const DeviceSerial serial(text);
    EXPECT_EQ(serial.number(), 2345u) << text;
    EXPECT_EQ(serial.toString(), "DEV2345") << text;
  }
  // Equality compares numbers, so the prefix makes no difference.
  EXPECT_TRUE(DeviceSerial("dev12") == DeviceSerial("12"));
  EXPECT_FALSE(DeviceSerial("dev12") == DeviceSerial("13"));
  std::ostringstream stream;
  // The text is rebuilt from the number 7, which drops the zeros of the input.
  stream << DeviceSerial("dev007");
  EXPECT_EQ(stream.str(), "DEV7");
}

TEST(DeviceSerial, RefusedTexts) {
  struct Case {
    const char* text;
    const char* message;
  };
  // "dev" and "" both lack digits but differ in message: with the prefix present the text counts
  // as invalid, not empty. Blanks are not trimmed and a sign is refused, so " 12" and "-1" fail on
  // their first character.
  for (const Case& c : std::vector<Case>{{"dev", "Invalid device serial supplied ('dev')."},
                                         {"", "Empty device serial supplied."},
                                         {"12a", "Invalid device serial supplied ('12a')."},
                                         {"devx1", "Invalid device serial supplied ('devx1')."},
                                         {" 12", "Invalid device serial supplied (' 12')."},
                                         {"-1", "Invalid device serial supplied ('-1')."}}) {
    EXPECT_EQ(qzMessageOf([&] { DeviceSerial serial(c.text); }), c.message) << c.text;
  }
  // Beyond 32 bits the number conversion itself fails, not as a QZException.
  EXPECT_NO_THROW(DeviceSerial("4294967295"));
  // One more than the largest 32-bit value 4294967295. boost::bad_lexical_cast derives from
  // std::bad_cast, and the prefixed form below shows that it also passes the handler for prefixed
  // serials.
  EXPECT_THROW(DeviceSerial("4294967296"), std::bad_cast);
  EXPECT_THROW(DeviceSerial("dev4294967296"), std::bad_cast);
}

TEST(DeviceSerial, FamilyRanges) {
  struct Case {
    uint32_t serial;
    const char* family;
  };
  // Returns the first family that claims the serial, or empty text if none does. An overlap
  // between two ranges would show only where an earlier test claims a boundary of a later one.
  auto familyOf = [](uint32_t s) -> std::string {
    if (isTamberSerial(s)) return "Tamber";
    if (isVeskSerial(s)) return "Vesk";
    if (isLornSerial(s)) return "Lorn";
    if (isPraloSerial(s)) return "Pralo";
    if (isOstrelSerial(s)) return "Ostrel";
    if (isDorvanSerial(s)) return "Dorvan";
    if (isDorvanAccessorySerial(s)) return "DorvanACC";
    if (isWendelSerial(s)) return "Wendel";
    return "";
  };
  // Takes both ends of each range, where an off-by-one would show. Tamber and Vesk each have two
  // separate ranges, and the gap from 14000 to 15999 as well as everything tested from 24000 up
  // gives no family.
  for (const Case& c : std::vector<Case>{{0, "Tamber"},     {1999, "Tamber"},    {2000, "Vesk"},    {2999, "Vesk"},
                                         {3000, "Lorn"},     {7999, "Lorn"},      {8000, "Pralo"},   {9999, "Pralo"},
                                         {10000, "Ostrel"},  {11999, "Ostrel"},   {12000, "Dorvan"}, {13999, "Dorvan"},
                                         {14000, ""},        {15999, ""},         {16000, "DorvanACC"},
                                         {17999, "DorvanACC"}, {18000, "Tamber"}, {19999, "Tamber"}, {20000, "Vesk"},
                                         {21999, "Vesk"},    {22000, "Wendel"},   {23999, "Wendel"}, {24000, ""},
                                         {0xFFFFFFFFu, ""}}) {
    EXPECT_EQ(familyOf(c.serial), c.family) << c.serial;
  }
}

}  // namespace
}  // namespace vorlix
