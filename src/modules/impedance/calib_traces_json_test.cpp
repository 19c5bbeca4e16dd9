/*
 * Checks writing and reading of calibration traces as JSON by sending CalibTraces objects through
 * text and back. Two builders supply filled objects, one matching a golden file and one with
 * finite values throughout, and small helpers turn an object into text or text into a fresh
 * object. The written text is checked by a golden file, by substring searches and by Boost.JSON,
 * an independent strict parser, before the class's own reader gets it. Later tests hand the reader
 * odd text: repeated or differently cased keys, short lists, wrong types and broken syntax. They
 * pin down what is kept, defaulted, logged or thrown, and how much of the object has changed by
 * then.
 */
#include <boost/json.hpp>
#include <boost/property_tree/exceptions.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "foundation/qz_exception.h"
#include "foundation/testsupport/expect_throw.h"
#include "foundation/testsupport/log_messages.h"
#include "modules/impedance/calib_traces.h"

namespace vorlix {
namespace {

using Complex = std::complex<double>;
// NaN compares unequal to everything, itself included, so expectations about it go through
// std::isnan or isNaN and never through EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }
std::string textOf(const std::vector<uint8_t>& data) { return {data.begin(), data.end()}; }

// Binary mode keeps line ends as they are in the file, which the byte-for-byte golden comparison
// needs. A file that cannot be opened records a test failure but does not stop the test; the
// caller then gets an empty string.
std::string readTestFile(const std::string& name) {
  std::ifstream file(std::string(VORLIX_SOURCE_DIR) + "/src/modules/impedance/testdata/" + name, std::ios::binary);
  EXPECT_TRUE(file) << name;
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::string written(const CalibTraces& data) {
  std::vector<uint8_t> text;
  data.writeCalibTraceJSON(text);
  return textOf(text);
}

// The default device equals the DEVICE that both builders set, so text made from them may be read
// without naming a device. Each call starts from a new object: whatever the result holds is either
// a default or came from the text. Exceptions of the reader pass through to the test.
CalibTraces parsed(const std::string& text, const std::string& device = "dev3001") {
  CalibTraces data;
  data.parseCalibTraceJSON(bytes(text), device);
  return data;
}

std::vector<std::string> keysOf(const boost::json::object& object) {
  std::vector<std::string> keys;
  for (const auto& member : object) keys.emplace_back(member.key());
  return keys;
}

// Both parts must be NaN. A value with one finite part fails the check, so a half-filled point is
// not mistaken for a missing one.
bool isNaN(Complex z) { return std::isnan(z.real()) && std::isnan(z.imag()); }

// Equal to 8 significant digits.
void expectClose(double expected, double actual, const std::string& what) {
  // The tolerance is relative to the expected value: 3.14159265358979 comes back as 3.1415927,
  // about 5e-8 away, where about 3.1e-7 is allowed. An expected 0 gives a tolerance of 0 and so
  // demands exactly 0.
  EXPECT_NEAR(expected, actual, std::abs(expected) * 1e-7) << what;
}
// Each part is measured against its own size, so an error in an imaginary part near 1e-7 cannot
// hide behind a real part near 1.
void expectClose(Complex expected, Complex actual, const std::string& what) {
  expectClose(expected.real(), actual.real(), what + " re");
  expectClose(expected.imag(), actual.imag(), what + " im");
}

// The trace of the golden file: step lists with a NaN and an infinite part are
// left out.
CalibTraces goldenData() {
  CalibTraces data;
  data.MODE = QZ_IMPEDANCE_CALIB_MODE_SOL;
  data.TIME = "2024/05/06 07:08:09";
  data.DEVICE = "dev3001";
  data.COMMENT = "bench";
  data.STOP = 1e7;
  data.COMPDELAY = {1e-9, 2.5e-9};
  // Fills both frequency limit lists with eight pairs each. Without it the lists would be empty.
  data.defaultFreqLimits();
  data.VOLTAGEINPUT = kImpedanceInputAux1;
  CalibTrace trace;
  trace.FLAGS = 17;
  trace.VOLTAGERANGES = {1.5F};
  trace.CURRENTCHANNEL = 1;
  trace.CURRENTRANGES = {0.01F, 1e-5F};
  trace.EXTCURRENTGAIN = 10.0F;
  trace.CURRENTOFFSET = -2.5e-6;
  trace.SHORTRL = trace.SHORT2TRL = {0, 1e-9};
  trace.OPENRC = trace.OPEN2TRC = {1e9, 0};
  trace.LOADRC = trace.LOAD2TRC = {100, 0};
  trace.FREQUENCY = {1000, 1e7};
  trace.SHORT = {{0.1, 0.2}, {0.3, -0.4}};
  // One NaN in the second point is enough to drop the whole OPEN list from the text, the finite
  // first point with it. The infinite part in LOAD2PT has the same effect.
  trace.OPEN = {{1, 2}, {kNaN, 0}};
  trace.LOAD = {{100, 1e-5}, {100.5, 0.123456789}};
  trace.COMMONMODE = {{1, 0}, {0, 1}};
  trace.SHORT2PT = {{1, 1}, {2, 2}};
  trace.LOAD2PT = {{1, kInf}, {2, 2}};
  data.traces.push_back(trace);
  return data;
}

// Two full traces of a compensation, every list finite.
CalibTraces compensationData(const std::string& comment) {
  CalibTraces data;
  data.MODE = QZ_IMPEDANCE_CALIB_MODE_SOL;
  data.VERSION = 3;
  data.DEVICE = "dev3001";
  data.TIME = "2024/05/06 07:08:09";
  data.COMMENT = comment;
  data.PREAMP = "none";
  data.LASTINTERNALCALIB = "2023/01/02";
  data.START = 1000;
  data.STOP = 1.5e8;
  data.POINTS = 3;
  // The second delay has more digits than the writer puts out, so the round trip has to compare it
  // with a tolerance.
  data.COMPDELAY = {1e-5, 3.14159265358979};
  data.defaultFreqLimits();
  data.CURRENTINPUT = kImpedanceInputAux2;
  data.VOLTAGEINPUT = kImpedanceInputDirect;
  for (int t = 0; t < 2; ++t) {
    CalibTrace trace("", 3);
    // The flags become 0x4011 for the first trace and 0x4012 for the second. Together with the
    // differing current ranges this reveals traces that are swapped or read twice.
    trace.FLAGS = 0x4011U + t;
    trace.VOLTAGECHANNEL = 0;
    trace.CURRENTCHANNEL = 1;
    trace.OUTPUTCHANNEL = 2;
    trace.VOLTAGERANGES = {3.0F};
    trace.CURRENTRANGES = {t == 0 ? 0.01F : 0.001F};
    trace.EXTVOLTAGEGAIN = 1.0F;
    trace.EXTCURRENTGAIN = 100.0F;
    trace.VOLTAGEOFFSET = 1.23456789e-3;
    trace.CURRENTOFFSET = -7e-9;
    trace.SHORTRL = {0.0, 2e-9};
    trace.OPENRC = {1e9, 1.1e-12};
    trace.LOADRC = {100.0, 0.0};
    trace.SHORT2TRL = {0.5, 1e-9};
    trace.OPEN2TRC = {2e9, 0.0};
    trace.LOAD2TRC = {1000.0, 2e-12};
    trace.FREQUENCY = {1e3, 1e7, 1.5e8};
    for (uint64_t step : kCalibStepLists) {
      for (size_t k = 0; k < 3; ++k) {
        // The divisor is at least 1, since k + 1 is, so each value is finite and no list is left
        // out. Real parts such as 1/6 (k = 2, step = 2, t = 1) have no short decimal form and
        // exercise the rounding of the text.
        trace.stepList(step)[k] = Complex(1.0 / (k + 1 + step + t), -2.5e-7 * (k + 1));
      }
    }
    data.traces.push_back(trace);
  }
  return data;
}

TEST(CalibTracesJson, WrittenTextIsStrictJsonAndReadsBack) {
  const std::string comment = "a \"quoted\" back\\slash <tag>";
  const CalibTraces original = compensationData(comment);
  // One text serves both halves of the test: Boost.JSON judges its syntax and member order first,
  // then the class's own reader must restore the values.
  const std::string text = written(original);

  const boost::json::value document = boost::json::parse(text);
  const boost::json::object& root = document.as_object();
  // Boost.JSON keeps members in the order of the text, so comparing key lists checks the order of
  // writing as well as the names.
  EXPECT_EQ((std::vector<std::string>{"HEADER", "TRACES"}), keysOf(root));
  const boost::json::object& header = root.at("HEADER").as_object();
  EXPECT_EQ((std::vector<std::string>{"MODE", "VERSION", "TIME", "DEVICE", "COMMENT", "PREAMP", "LASTINTERNALCALIB",
                                      "START", "STOP", "POINTS", "COMPDELAY", "FREQLIMIT4T", "FREQLIMIT2T",
                                      "CURRENTINPUT", "VOLTAGEINPUT"}),
            keysOf(header));
  EXPECT_EQ(comment, header.at("COMMENT").as_string());
  EXPECT_EQ("SOL", header.at("MODE").as_string());
  EXPECT_EQ("AUXIN2", header.at("CURRENTINPUT").as_string());
  const boost::json::array& traces = root.at("TRACES").as_array();
  ASSERT_EQ(2u, traces.size());
  for (const auto& trace : traces) {
    EXPECT_EQ((std::vector<std::string>{"CONDITION", "TRACE"}), keysOf(trace.as_object()));
    // The lists are written from LOAD down to SHORT, which is the reverse of their step numbers 2,
    // 1 and 0.
    EXPECT_EQ((std::vector<std::string>{"FREQUENCY", "LOAD", "OPEN", "SHORT", "COMMONMODE", "SHORT2PT", "LOAD2PT"}),
              keysOf(trace.at("TRACE").as_object()));
  }
  // A parsed document would hide spacing and number format, so these are searched in the raw text.
  // Numbers carry at most eight significant digits: 1e7 still fits as 10000000, while 1.5e8 would
  // need nine and turns into 1.5e+08.
  EXPECT_NE(std::string::npos, text.find("\"FREQUENCY\": [1000 ,10000000 ,1.5e+08],"));
  EXPECT_NE(std::string::npos, text.find("\"COMPDELAY\": [1e-05 ,3.1415927],"));

  // Declared ahead of the read, so that the check at the end of the test covers messages logged
  // while parsing.
  testing::LogMessages log;
  const CalibTraces back = parsed(text);
  // The angle brackets are replaced on reading, not on writing: Boost.JSON found the plain comment
  // in the same text above. Writing and reading a comment with a tag is therefore not an identity.
  EXPECT_EQ("a \"quoted\" back\\slash &lt;tag&gt;", back.COMMENT);
  EXPECT_EQ(original.MODE, back.MODE);
  EXPECT_EQ(original.VERSION, back.VERSION);
  EXPECT_EQ(original.DEVICE, back.DEVICE);
  EXPECT_EQ(original.TIME, back.TIME);
  EXPECT_EQ(original.PREAMP, back.PREAMP);
  EXPECT_EQ(original.LASTINTERNALCALIB, back.LASTINTERNALCALIB);
  EXPECT_EQ(original.START, back.START);
  EXPECT_EQ(original.STOP, back.STOP);
  EXPECT_EQ(original.POINTS, back.POINTS);
  // Fatal on purpose, because the next check indexes the list. The same holds for the other
  // ASSERT_EQ size checks in front of an index.
  ASSERT_EQ(2u, back.COMPDELAY.size());
  expectClose(original.COMPDELAY[1], back.COMPDELAY[1], "COMPDELAY");
  EXPECT_EQ(original.FREQLIMIT4T, back.FREQLIMIT4T);
  EXPECT_EQ(original.FREQLIMIT2T, back.FREQLIMIT2T);
  EXPECT_EQ(original.CURRENTINPUT, back.CURRENTINPUT);
  EXPECT_EQ(original.VOLTAGEINPUT, back.VOLTAGEINPUT);
  ASSERT_EQ(2u, back.traces.size());
  for (size_t t = 0; t < 2; ++t) {
    const CalibTrace& a = original.traces[t];
    const CalibTrace& b = back.traces[t];
    EXPECT_EQ(a.FLAGS, b.FLAGS);
    EXPECT_EQ(a.VOLTAGECHANNEL, b.VOLTAGECHANNEL);
    EXPECT_EQ(a.CURRENTCHANNEL, b.CURRENTCHANNEL);
    EXPECT_EQ(a.OUTPUTCHANNEL, b.OUTPUTCHANNEL);
    ASSERT_EQ(1u, b.CURRENTRANGES.size());
    expectClose(a.CURRENTRANGES[0], b.CURRENTRANGES[0], "CURRENTRANGES");
    EXPECT_EQ(a.VOLTAGERANGES, b.VOLTAGERANGES);
    EXPECT_EQ(a.EXTCURRENTGAIN, b.EXTCURRENTGAIN);
    expectClose(a.VOLTAGEOFFSET, b.VOLTAGEOFFSET, "VOLTAGEOFFSET");
    expectClose(a.CURRENTOFFSET, b.CURRENTOFFSET, "CURRENTOFFSET");
    expectClose(a.OPENRC.second, b.OPENRC.second, "OPENRC");
    expectClose(a.SHORT2TRL.first, b.SHORT2TRL.first, "SHORT2TRL");
    expectClose(a.LOAD2TRC.second, b.LOAD2TRC.second, "LOAD2TRC");
    // Exact comparison is possible here because 1000, 1e7 and 1.5e8 all survive eight significant
    // digits unchanged.
    EXPECT_EQ(a.FREQUENCY, b.FREQUENCY);
    for (uint64_t step : kCalibStepLists) {
      ASSERT_EQ(3u, b.stepList(step).size());
      for (size_t k = 0; k < 3; ++k) {
        expectClose(a.stepList(step)[k], b.stepList(step)[k], "list " + std::to_string(step));
      }
    }
    // The interpolators are built over the frequencies read.
    EXPECT_EQ(3u, b.interpolatorShort.slopes().size());
    EXPECT_EQ(3u, b.interpolatorLoad2T.slopes().size());
  }
  EXPECT_TRUE(log.messages("error").empty());
}

TEST(CalibTracesJson, LayoutMatchesTheGoldenFile) {
  // Compares the complete text, so indentation, member order, number format and the final line end
  // all count. A deliberate change of the layout needs a new golden file.
  EXPECT_EQ(readTestFile("one_trace.cal"), written(goldenData()));
}

TEST(CalibTracesJson, ObjectWithoutTracesIsEightLines) {
  CalibTraces data = goldenData();
  data.traces.clear();
  // The header fields set by goldenData do not appear: with no trace to write, HEADER stays an
  // empty object.
  EXPECT_EQ("{\n  \"HEADER\":\n  {\n  },\n  \"TRACES\":\n  [\n  ]\n}\n", written(data));
}

TEST(CalibTracesJson, ThreeLoadModeNamesTheLoads) {
  CalibTraces data = compensationData("");
  data.MODE = QZ_IMPEDANCE_CALIB_MODE_LLL;
  const boost::json::value document = boost::json::parse(written(data));
  // In this mode the names change but the places do not: the LOAD list is written as LOAD2, OPEN
  // as LOAD1 and SHORT as LOAD0. The remaining lists keep their names.
  EXPECT_EQ((std::vector<std::string>{"FREQUENCY", "LOAD2", "LOAD1", "LOAD0", "COMMONMODE", "SHORT2PT", "LOAD2PT"}),
            keysOf(document.at("TRACES").at(0).at("TRACE").as_object()));
  // Either name is read whatever the mode.
  const CalibTraces back = parsed(written(data));
  ASSERT_EQ(2u, back.traces.size());
  // The value went out under LOAD1 and has to land in OPEN again, which shows that the reader maps
  // the load names back to the same members.
  expectClose(data.traces[0].OPEN[1], back.traces[0].OPEN[1], "OPEN");
}

TEST(CalibTracesJson, NonFiniteNumbersStayJson) {
  CalibTraces data = compensationData("");
  data.START = kNaN;
  data.STOP = kInf;
  data.COMPDELAY = {1.0, -kInf};
  // Index 3 exists because compensationData filled the list with its eight default pairs.
  data.FREQLIMIT4T[3] = {kNaN, 1.0};
  data.traces[0].EXTVOLTAGEGAIN = std::numeric_limits<float>::infinity();
  data.traces[0].SHORTRL = {kNaN, 2.0};
  // Frequencies are treated differently from step lists: a NaN among them is written in place and
  // the list stays, since the other lists depend on its length.
  data.traces[0].FREQUENCY[1] = kNaN;
  data.traces[0].OPEN[2] = {1.0, kNaN};  // a non-finite imaginary part leaves the list out
  data.traces[0].LOAD[0] = {-kInf, 0.0};
  // Every list of the second trace holds a NaN real part.
  for (uint64_t step : kCalibStepLists) data.traces[1].stepList(step)[0] = {kNaN, 0.0};
  const std::string text = written(data);

  const boost::json::value document = boost::json::parse(text);
  // JSON has no notation for NaN or infinity, so a single number of that kind is written as null.
  EXPECT_TRUE(document.at("HEADER").at("START").is_null());
  EXPECT_TRUE(document.at("HEADER").at("STOP").is_null());
  // LOAD and OPEN are missing because each holds one non-finite part. The other lists of the same
  // trace are not affected.
  EXPECT_EQ((std::vector<std::string>{"FREQUENCY", "SHORT", "COMMONMODE", "SHORT2PT", "LOAD2PT"}),
            keysOf(document.at("TRACES").at(0).at("TRACE").as_object()));
  // With all step lists of the last trace left out, FREQUENCY is the final member and must not be
  // followed by a comma, or the text would no longer be JSON.
  EXPECT_NE(std::string::npos, text.find("        \"FREQUENCY\": [1000 ,10000000 ,1.5e+08]\n      }\n    }\n  ]"))
      << "the last trace ends with its frequencies";

  const CalibTraces back = parsed(text);
  EXPECT_TRUE(std::isnan(back.START));
  // STOP was infinite when written. Null does not record which non-finite value it replaced, so
  // infinity and minus infinity both come back as NaN.
  EXPECT_TRUE(std::isnan(back.STOP));
  ASSERT_EQ(2u, back.COMPDELAY.size());
  EXPECT_TRUE(std::isnan(back.COMPDELAY[1]));
  EXPECT_TRUE(std::isnan(back.FREQLIMIT4T[3].first));
  ASSERT_EQ(2u, back.traces.size());
  EXPECT_TRUE(std::isnan(back.traces[0].EXTVOLTAGEGAIN));
  EXPECT_TRUE(std::isnan(back.traces[0].SHORTRL.first));
  EXPECT_TRUE(std::isnan(back.traces[0].FREQUENCY[1]));
  // Point 0 of OPEN was finite when written. The list was left out as a whole, and the reader
  // fills an absent list with NaN for each frequency.
  EXPECT_TRUE(isNaN(back.traces[0].OPEN[0]));
  EXPECT_TRUE(isNaN(back.traces[0].LOAD[1]));
  for (uint64_t step : kCalibStepLists) EXPECT_TRUE(isNaN(back.traces[1].stepList(step)[2])) << step;
}

TEST(CalibTracesJson, TextsAreEscapedAsJson) {
  CalibTraces data = compensationData("");
  // The NUL is appended as a single character because a string literal passed as const char* would
  // end there. The space after \x01 ends the hex escape; a directly following letter e would have
  // become part of it.
  data.COMMENT = std::string("tab\tline\nnul") + '\0' + "\x01 end";
  data.DEVICE = "\xC3\xA9t\xE9";  // "é" in UTF-8, then a Latin-1 byte that is no UTF-8
  data.TIME = "\xED\xA0\x80";      // an encoded surrogate
  const std::string text = written(data);
  // In the raw string the backslashes are literal, so this looks for the escape sequences
  // themselves. Control characters with no short form are written as four hex digits.
  EXPECT_NE(std::string::npos, text.find(R"("COMMENT": "tab\tline\nnul\u0000\u0001 end",)"));
  // Valid UTF-8 is passed through unchanged, while the lone byte E9 is written as the escape for
  // the Latin-1 character with that code.
  EXPECT_NE(std::string::npos, text.find("\"DEVICE\": \"\xC3\xA9t\\u00e9\","));
  const boost::json::value document = boost::json::parse(text);
  // Compared as std::string, which goes by length, so the text behind the NUL is checked too.
  EXPECT_EQ(data.COMMENT, std::string(document.at("HEADER").at("COMMENT").as_string()));
  EXPECT_EQ("\xC3\xA9t\xC3\xA9", std::string(document.at("HEADER").at("DEVICE").as_string()));
  // Surrogates are not valid UTF-8, so each of the three bytes is taken as one Latin-1 character.
  // ED becomes U+00ED, which is C3 AD in UTF-8, A0 becomes C2 A0 and 80 becomes C2 80.
  EXPECT_EQ("\xC3\xAD\xC2\xA0\xC2\x80", std::string(document.at("HEADER").at("TIME").as_string()));
}

TEST(CalibTracesJson, WriterRefusesModesAndInputsWithoutText) {
  // The buffer starts with known content so that a write which fails halfway would show.
  std::vector<uint8_t> text = bytes("kept");
  CalibTraces data = compensationData("");
  data.MODE = static_cast<ImpedanceCalibMode_enum>(9);
  VORLIX_EXPECT_THROW_TEXT(data.writeCalibTraceJSON(text), QZException, "Unknown compensation mode.");
  // The mode has to be valid again, or the first exception would hide the one for the input.
  // Number 1 has no text for either input.
  data.MODE = QZ_IMPEDANCE_CALIB_MODE_SO;
  data.VOLTAGEINPUT = 1;
  VORLIX_EXPECT_THROW_TEXT(data.writeCalibTraceJSON(text), QZException, "Invalid number for impedance input.");
  // Both failed writes leave the caller's buffer as it was.
  EXPECT_EQ("kept", textOf(text));
  // Without traces the header is not written, so nothing needs a text.
  data.traces.clear();
  data.writeCalibTraceJSON(text);
  EXPECT_EQ(8, std::count(text.begin(), text.end(), '\n'));
}

TEST(CalibTracesJson, KeysMatchWithoutRegardToCase) {
  const CalibTraces data = parsed(R"({"header": {"mode": "sol", "Device": "DEV3001", "start": 5,
      "currentInput": "auxin1", "freqlimit4t": [[1, 2]]},
    "Traces": [{"condition": {"voltageRanges": [1], "CurrentRanges": 2, "flags": 4},
                "trace": {"frequency": [1, 2], "load0": [[1, 2], [3, 4]], "Load": [[5, 6], [7, 8]]}}]})");
  EXPECT_EQ(QZ_IMPEDANCE_CALIB_MODE_SOL, data.MODE);
  // Matching ignores case, but the device text itself is stored as written and not converted.
  EXPECT_EQ("DEV3001", data.DEVICE);
  EXPECT_EQ(5.0, data.START);
  EXPECT_EQ(kImpedanceInputAux1, data.CURRENTINPUT);
  ASSERT_EQ(1u, data.traces.size());
  const CalibTrace& trace = data.traces[0];
  EXPECT_EQ(4u, trace.FLAGS);
  // CURRENTRANGES was given as the bare number 2, which is read as a list of one element.
  EXPECT_EQ(std::vector<float>{2.0F}, trace.CURRENTRANGES);
  // The name load0 fills SHORT although the mode is SOL, so it does not displace the list named
  // Load, which goes to LOAD.
  EXPECT_EQ((CalibComplexList{{1, 2}, {3, 4}}), trace.SHORT);
  EXPECT_EQ((CalibComplexList{{5, 6}, {7, 8}}), trace.LOAD);
}

TEST(CalibTracesJson, ModeTexts) {
  // The last two texts are not modes. Reading them gives NONE without an exception, whereas the
  // writer throws for a mode that has no text.
  const std::pair<const char*, ImpedanceCalibMode_enum> cases[] = {
      {"INTERNAL", QZ_IMPEDANCE_CALIB_MODE_INTERNAL}, {"sol", QZ_IMPEDANCE_CALIB_MODE_SOL},
      {"OL", QZ_IMPEDANCE_CALIB_MODE_OL},             {"SL", QZ_IMPEDANCE_CALIB_MODE_SL},
      {"L", QZ_IMPEDANCE_CALIB_MODE_L},               {"SO", QZ_IMPEDANCE_CALIB_MODE_SO},
      {"S", QZ_IMPEDANCE_CALIB_MODE_S},               {"o", QZ_IMPEDANCE_CALIB_MODE_O},
      {"LLL", QZ_IMPEDANCE_CALIB_MODE_LLL},           {"NONE", QZ_IMPEDANCE_CALIB_MODE_NONE},
      {"SOLX", QZ_IMPEDANCE_CALIB_MODE_NONE},         {"", QZ_IMPEDANCE_CALIB_MODE_NONE},
  };
  for (const auto& [text, mode] : cases) {
    EXPECT_EQ(mode, parsed(std::string(R"({"HEADER": {"DEVICE": "dev3001", "MODE": ")") + text + "\"}}").MODE)
        << text;
  }
}

TEST(CalibTracesJson, InternalDataStaysWithItsDevice) {
  struct Case {
    const char* header;
    bool accepted;
  };
  // Where a key is repeated the last value decides: INTERNAL followed by SO is accepted for a
  // foreign device, and a matching DEVICE followed by dev9999 is refused. The order of MODE and
  // DEVICE does not matter. An empty DEVICE counts as a mismatch, while a missing one is accepted
  // here, where the object already holds dev3001. Upper and lower case are equal for both texts.
  const Case cases[] = {
      {R"("MODE": "INTERNAL", "DEVICE": "dev9999")", false},
      {R"("DEVICE": "dev9999", "MODE": "INTERNAL")", false},
      {R"("DEVICE": "dev3001", "MODE": "INTERNAL", "DEVICE": "dev9999")", false},
      {R"("DEVICE": "", "MODE": "INTERNAL")", false},
      {R"("DEVICE": "DEV3001", "MODE": "internal")", true},
      {R"("MODE": "INTERNAL")", true},
      {R"("MODE": "SOL", "DEVICE": "dev9999")", true},
      {R"("DEVICE": "dev9999", "MODE": "INTERNAL", "MODE": "SO")", true},
  };
  const std::string trace =
      R"("TRACES": [{"CONDITION": {"VOLTAGERANGES": [1], "CURRENTRANGES": [1]}, "TRACE": {"FREQUENCY": [1]}}])";
  for (const Case& c : cases) {
    // Starts with two traces and a known comment, so that both replacement and refusal leave a
    // visible mark.
    CalibTraces data = compensationData("old");
    const std::string text = std::string("{\"HEADER\": {") + c.header + "}, " + trace + "}";
    if (c.accepted) {
      data.parseCalibTraceJSON(bytes(text), "dev3001");
      // One trace, not three: reading replaces the traces that the object held before.
      EXPECT_EQ(1u, data.traces.size()) << c.header;
    } else {
      VORLIX_EXPECT_THROW_TEXT(data.parseCalibTraceJSON(bytes(text), "dev3001"), QZException,
                               "Internal calibration cannot be transferred between devices.");
      // The header is not taken; the traces were already removed.
      EXPECT_EQ("old", data.COMMENT) << c.header;
      EXPECT_TRUE(data.traces.empty()) << c.header;
    }
  }
}

TEST(CalibTracesJson, FrequencyLimitsOtherThanEightPairsGiveTheDefaults) {
  const std::string eight = "[[1, 1], [2, 2], [3, 3], [4, 4], [5, 5], [6, 6], [7, 7], [8, 8]]";
  const std::string seven = "[[1, 1], [2, 2], [3, 3], [4, 4], [5, 5], [6, 6], [7, 7]]";
  CalibTraces defaults;
  defaults.defaultFreqLimits();

  testing::LogMessages log;
  // Only the four-terminal list is one pair short, yet both lists are reset. The eight valid
  // two-terminal pairs are discarded with it.
  CalibTraces data = parsed(R"({"HEADER": {"FREQLIMIT4T": )" + seven + R"(, "FREQLIMIT2T": )" + eight + "}}");
  EXPECT_EQ(defaults.FREQLIMIT4T, data.FREQLIMIT4T);
  EXPECT_EQ(defaults.FREQLIMIT2T, data.FREQLIMIT2T);
  EXPECT_TRUE(log.contains("debug", "Wrote default frequency limits for setting min current range to calib data."));

  // Eight pairs in each, one of them malformed: kept, the bad one as NaN.
  data = parsed(R"({"HEADER": {"FREQLIMIT4T": [[1, 1], [2], [3, 3], [4, 4], [5, 5], [6, 6], [7, 7], [8, 8]],
                               "FREQLIMIT2T": )" + eight + "}}");
  // The malformed pair [2] still counts as an entry. That keeps the length at eight and avoids the
  // defaults.
  ASSERT_EQ(8u, data.FREQLIMIT4T.size());
  EXPECT_TRUE(std::isnan(data.FREQLIMIT4T[1].first));
  // The default list has (0, 0) in this place, so (8, 8) proves that the list from the text was
  // kept.
  EXPECT_EQ(CalibPair(8, 8), data.FREQLIMIT2T[7]);
  EXPECT_TRUE(log.contains("error", "Illegal data pair in JSON."));

  // A repeated list key appends: 4 + 4 pairs are eight.
  data = parsed(R"({"HEADER": {"FREQLIMIT4T": [[1, 1], [2, 2], [3, 3], [4, 4]], "FREQLIMIT2T": )" + eight +
                R"(, "freqlimit4t": [[5, 5], [6, 6], [7, 7], [8, 8]]}})");
  // Index 7 is the last pair of the second list, whose key is also written in lower case. Had the
  // second list replaced the first, only four pairs would remain and the defaults would apply,
  // with (0, 0) here.
  EXPECT_EQ(CalibPair(8, 8), data.FREQLIMIT4T[7]);
}

TEST(CalibTracesJson, TwoTerminalLoadsComeFromFourTerminalOnesUnlessAllThreeAreGiven) {
  const std::string ranges = R"("VOLTAGERANGES": [1], "CURRENTRANGES": [1], "SHORTRL": [1, 2], "OPENRC": [3, 4],
      "LOADRC": [5, 6])";
  // Builds a one-trace text around the shared conditions, so the argument has to begin with a
  // comma.
  const auto traceWith = [&](const std::string& condition) {
    const CalibTraces data = parsed(R"({"TRACES": [{"CONDITION": {)" + ranges + condition +
                                    R"(}, "TRACE": {"FREQUENCY": [1]}}]})");
    // A fatal assertion is not possible in a function that returns a value. If no trace was read,
    // at(0) throws instead of reading past the end.
    EXPECT_EQ(1u, data.traces.size());
    return data.traces.at(0);
  };
  CalibTrace trace = traceWith(R"(, "SHORT2TRL": [7, 8], "OPEN2TRC": [9, 10])");
  // Two of the three two-terminal pairs are given, but LOAD2TRC is missing. All three are then
  // taken from the four-terminal pairs, and the given (7, 8) and (9, 10) are lost.
  EXPECT_EQ(CalibPair(1, 2), trace.SHORT2TRL);
  EXPECT_EQ(CalibPair(3, 4), trace.OPEN2TRC);
  EXPECT_EQ(CalibPair(5, 6), trace.LOAD2TRC);
  trace = traceWith(R"(, "SHORT2TRL": [7, 8], "OPEN2TRC": [9, 10], "LOAD2TRC": [11, 12])");
  EXPECT_EQ(CalibPair(7, 8), trace.SHORT2TRL);
  EXPECT_EQ(CalibPair(9, 10), trace.OPEN2TRC);
  EXPECT_EQ(CalibPair(11, 12), trace.LOAD2TRC);
}

TEST(CalibTracesJson, StepListsArePaddedToTheFrequencies) {
  std::string frequencies;
  std::string shortList;
  // Builds 201 frequencies but only 200 values, so the value list is exactly one short.
  for (int k = 0; k < 201; ++k) {
    frequencies += (k ? ", " : "") + std::to_string(1000 + k);
    if (k < 200) shortList += std::string(k ? ", " : "") + "[1, 2]";
  }
  testing::LogMessages log;
  const CalibTraces data = parsed(R"({"TRACES": [{"CONDITION": {"VOLTAGERANGES": 1.5, "CURRENTRANGES": [1e-3]},
      "TRACE": {"FREQUENCY": [)" + frequencies + R"(], "SHORT": [)" + shortList + R"(],
                "OPEN": [)" + shortList + R"(, [3]]}}]})");
  ASSERT_EQ(1u, data.traces.size());
  const CalibTrace& trace = data.traces[0];
  EXPECT_EQ(std::vector<float>{1.5F}, trace.VOLTAGERANGES);
  ASSERT_EQ(201u, trace.FREQUENCY.size());
  // SHORT is one value short, the other two lists are absent, and all three end up the same.
  for (uint64_t step : {kCalibStepShort, kCalibStepCommonMode, kCalibStepLoad2T}) {
    ASSERT_EQ(201u, trace.stepList(step).size()) << step;
    // The text gives (1, 2) for point 0 of SHORT. NaN here shows that a list of the wrong length
    // is replaced as a whole and not merely extended at its end.
    EXPECT_TRUE(isNaN(trace.stepList(step)[0])) << step;
    EXPECT_TRUE(isNaN(trace.stepList(step)[200])) << step;
  }
  // 201 values, the last malformed.
  EXPECT_EQ(Complex(1, 2), trace.OPEN[199]);
  // The malformed [3] still takes up a place, which brings OPEN to 201 entries. The list is kept
  // and only that point is NaN.
  EXPECT_TRUE(isNaN(trace.OPEN[200]));
  EXPECT_TRUE(log.contains("error", "Illegal impedance value in JSON."));
}

TEST(CalibTracesJson, IncompleteTracesAreDropped) {
  testing::LogMessages log;
  // The first trace has no FREQUENCY, the second an empty one, and the third lacks CURRENTRANGES.
  // Only the fourth has all that is needed.
  const CalibTraces data = parsed(R"({"TRACES": [
      {"CONDITION": {"VOLTAGERANGES": [1], "CURRENTRANGES": [1]}, "TRACE": {"SHORT": [[1, 2]]}},
      {"CONDITION": {"VOLTAGERANGES": [1], "CURRENTRANGES": [1]}, "TRACE": {"FREQUENCY": []}},
      {"CONDITION": {"VOLTAGERANGES": [1]}, "TRACE": {"FREQUENCY": [1]}},
      {"CONDITION": {"VOLTAGERANGES": [2], "CURRENTRANGES": [3]}, "TRACE": {"FREQUENCY": [4]}}]})");
  ASSERT_EQ(1u, data.traces.size());
  // The value 2 identifies the survivor as the fourth trace.
  EXPECT_EQ(std::vector<float>{2.0F}, data.traces[0].VOLTAGERANGES);
  // Three traces are dropped, yet the message is counted once for the read.
  EXPECT_EQ(1u, log.count("[status] Calib trace is invalid as some data is missing."));
}

TEST(CalibTracesJson, SeveralTraceListsAllAddTraces) {
  const std::string trace =
      R"({"CONDITION": {"VOLTAGERANGES": [1], "CURRENTRANGES": [1]}, "TRACE": {"FREQUENCY": [1]}})";
  const CalibTraces data =
      parsed("{\"TRACES\": [" + trace + "], \"OTHER\": 5, \"traces\": [" + trace + ", " + trace + "]}");
  // One trace from the first list and two from the second, whose key is in lower case. The unknown
  // member between them is skipped.
  EXPECT_EQ(3u, data.traces.size());
}

TEST(CalibTracesJson, SyntaxErrorsAreLoggedAndChangeNothing) {
  const std::string cases[] = {
      "{\"HEADER\": {\"MODE\": \"S\"",            // unterminated
      "{\"HEADER\": {\"START\": NaN}}",          // not JSON
      "{\"TRACES\": [1, 2,]}",                   // trailing comma
      std::string(100000, '[') + std::string(100000, ']'),  // deeper than the parser's stack allows
      std::string(65, '{'),
  };
  // Log and object are created anew for each text, so the expected single error message belongs to
  // that text alone.
  for (const std::string& text : cases) {
    testing::LogMessages log;
    CalibTraces data = compensationData("kept");
    data.parseCalibTraceJSON(bytes(text), "dev3001");
    // Syntax is checked before the object is touched, so the old traces survive. Compare the valid
    // text of another shape below, which does remove them.
    EXPECT_EQ(2u, data.traces.size()) << text.substr(0, 40);
    EXPECT_EQ("kept", data.COMMENT);
    EXPECT_EQ(1u, log.messages("error").size()) << text.substr(0, 40);
  }
  // Empty input does nothing at all.
  CalibTraces data = compensationData("kept");
  // Continues with one object down to the end of the test: this call must leave both traces for
  // the next call to remove.
  data.parseCalibTraceJSON({}, "dev3001");
  EXPECT_EQ(2u, data.traces.size());
  // Valid JSON of another shape removes the traces and reads nothing.
  data.parseCalibTraceJSON(bytes("[1, 2]"), "dev3001");
  EXPECT_TRUE(data.traces.empty());
  EXPECT_EQ("kept", data.COMMENT);
}

TEST(CalibTracesJson, BadValuesEndTheRead) {
  const std::string trace =
      R"({"CONDITION": {"VOLTAGERANGES": [1], "CURRENTRANGES": [1]}, "TRACE": {"FREQUENCY": [1]}})";
  struct Case {
    std::string text;
    // Traces completed before the bad value stay in the object after the exception, so a caller
    // that catches it may hold a partial result.
    size_t tracesKept;
    const char* reason;  // names the member as the text writes it
  };
  // Null is a valid number for START, so the third text fails only at STOP, where the x behind 1e3
  // is not accepted. In the fourth text the first trace is complete and stays, while the second
  // throws at its empty list. In the last one the frequencies are fine but the trace is not yet
  // added when Load fails.
  const Case badData[] = {
      {R"({"HEADER": {"VERSION": 1.5}})", 0, "VERSION: not a number"},
      {R"({"HEADER": {"POINTS": "many"}})", 0, "POINTS: not a number"},
      {R"({"HEADER": {"START": null, "STOP": "1e3x"}})", 0, "STOP: not a number"},
      {"{\"TRACES\": [" + trace + R"(, {"CONDITION": {"VOLTAGERANGES": []}}]})", 1, "VOLTAGERANGES: not a number"},
      {R"({"TRACES": [{"CONDITION": {"FLAGS": -0.5}}]})", 0, "FLAGS: not a number"},
      {R"({"TRACES": [{"condition": {"flags": "abc"}}]})", 0, "flags: not a number"},
      {R"({"TRACES": [{"CONDITION": {"SHORTRL": [1, "x"]}}]})", 0, "SHORTRL: not a number"},
      {R"({"TRACES": [{"TRACE": {"FREQUENCY": [true]}}]})", 0, "FREQUENCY: not a number"},
      {R"({"TRACES": [{"TRACE": {"FREQUENCY": [1], "Load": [[1, "x"]]}}]})", 0, "Load: not a number"},
  };
  for (const Case& c : badData) {
    // A new object for each text, so the count below comes from this read alone.
    CalibTraces data;
    VORLIX_EXPECT_THROW_TEXT(data.parseCalibTraceJSON(bytes(c.text), "dev3001"), boost::property_tree::ptree_bad_data,
                             c.reason);
    EXPECT_EQ(c.tracesKept, data.traces.size()) << c.text;
  }
  CalibTraces data;
  // VOLTAGEINPUT1 is a valid text, but only for the voltage input. Each input accepts its own name
  // and the shared auxiliary ones.
  VORLIX_EXPECT_THROW_TEXT(data.parseCalibTraceJSON(bytes(R"({"HEADER": {"CURRENTINPUT": "VOLTAGEINPUT1"}})"), ""),
                           QZException, "Invalid input type for current input.");
  VORLIX_EXPECT_THROW_TEXT(data.parseCalibTraceJSON(bytes(R"({"HEADER": {"VOLTAGEINPUT": "AUXIN3"}})"), ""),
                           QZException, "Invalid input type for voltage input.");
}

TEST(CalibTracesJson, NumbersConvertAsTheirFieldTypes) {
  const CalibTraces data = parsed(R"({"HEADER": {"VERSION": "7", "START": "2.5e3", "STOP": 1E+4, "POINTS": -3,
      "COMPDELAY": [0, -0.0, 1e-310]},
    "TRACES": [{"CONDITION": {"FLAGS": 4294967295, "VOLTAGERANGES": ["0.1"], "CURRENTRANGES": [1e-7],
                              "EXTVOLTAGEGAIN": " 2 "},
                "TRACE": {"FREQUENCY": [1e3]}}]})");
  // Numbers in quotes convert like bare ones, and the gain further down may even have blanks
  // around it.
  EXPECT_EQ(7u, data.VERSION);
  EXPECT_EQ(2500.0, data.START);
  EXPECT_EQ(1e4, data.STOP);
  EXPECT_EQ(-3, data.POINTS);
  // 1e-310 lies below the smallest normal double and must be neither rejected nor rounded to zero.
  // The comparison treats 0.0 and -0.0 as equal.
  EXPECT_EQ((std::vector<double>{0.0, -0.0, 1e-310}), data.COMPDELAY);
  ASSERT_EQ(1u, data.traces.size());
  // 4294967295 is 2^32 - 1, the largest value of 32 unsigned bits. One more is refused below and
  // does not wrap to 0.
  EXPECT_EQ(4294967295u, data.traces[0].FLAGS);
  EXPECT_EQ(0.1F, data.traces[0].VOLTAGERANGES[0]);
  EXPECT_EQ(1e-7F, data.traces[0].CURRENTRANGES[0]);
  EXPECT_EQ(2.0F, data.traces[0].EXTVOLTAGEGAIN);
  CalibTraces overflow;
  EXPECT_THROW(overflow.parseCalibTraceJSON(bytes(R"({"HEADER": {"VERSION": 4294967296}})"), ""),
               boost::property_tree::ptree_bad_data);
  // The exponent exceeds the range of double, which ends near 1.8e308. The reader throws instead
  // of storing infinity.
  EXPECT_THROW(overflow.parseCalibTraceJSON(bytes(R"({"HEADER": {"START": 1e400}})"), ""),
               boost::property_tree::ptree_bad_data);
}

TEST(CalibTracesJson, GoldenFileReadsBack) {
  const CalibTraces data = parsed(readTestFile("one_trace.cal"));
  ASSERT_EQ(1u, data.traces.size());
  EXPECT_EQ(QZ_IMPEDANCE_CALIB_MODE_SOL, data.MODE);
  EXPECT_EQ(kImpedanceInputAux1, data.VOLTAGEINPUT);
  const CalibTrace& trace = data.traces[0];
  // Point 0 was finite in goldenData, but the file does not contain the OPEN list. The same is
  // true of LOAD2PT.
  EXPECT_TRUE(isNaN(trace.OPEN[0]));
  EXPECT_TRUE(isNaN(trace.LOAD2PT[1]));
  // goldenData holds 0.123456789 here; the file has it rounded to eight digits.
  EXPECT_EQ(Complex(100.5, 0.12345679), trace.LOAD[1]);
  // Written again, it is the same text except for the lists it could not carry.
  EXPECT_EQ(readTestFile("one_trace.cal"), written(data));
}

}  // namespace
}  // namespace vorlix
