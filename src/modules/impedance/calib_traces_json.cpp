// The ".cal" text form of CalibTraces: the writer's fixed layout and the reader,
// which parses the text into a tree and takes members by key without regard to
// case, converting numbers from their text as a property tree would.
#include <boost/property_tree/exceptions.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <locale>
#include <sstream>
#include <string_view>
#include <system_error>

#include "foundation/logger.h"
#include "foundation/qz_exception.h"
#include "foundation/text_utils.h"
#include "modules/impedance/calib_traces.h"
#include "modules/impedance/json_tree.h"

namespace vorlix {
namespace {

using detail::JsonValue;

// Stands for a missing or unusable value while reading: a null, a malformed pair, or a step list
// whose length does not fit the frequencies.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------
// Writing

// Length of the well-formed UTF-8 sequence at the start of `text` (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0 when it is not one.
size_t utf8SequenceLength(std::string_view text) {
  // The cast to unsigned matters where char is signed, since a byte such as 0xE9 would otherwise
  // compare as negative. The text must hold at least one byte, because the lead is read before any
  // size check.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  size_t length = 0;
  // These limits hold for the second byte only, and some leads below narrow them. The later bytes
  // of a sequence may be anything from 0x80 to 0xBF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // The range starts at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms of ASCII
  // characters.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // E0 9F 80 would spell U+07C0, which fits in two bytes, so after 0xE0 the second byte must be
    // at least 0xA0.
    if (lead == 0xE0) low = 0xA0;
    // ED A0 80 would be U+D800, the first surrogate.
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    // F4 90 80 80 would be U+110000, one past the last code point.
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Plain ASCII ends here too, as do stray continuation bytes, so a caller has to handle bytes
    // below 0x80 before asking.
    return 0;
  }
  // The size is compared first, so that a sequence cut off at the end of the text is refused
  // before its missing bytes are read.
  if (text.size() < length || byte(1) < low || byte(1) > high) {
    return 0;
  }
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) {
      return 0;
    }
  }
  return length;
}

// The bytes of the text, appended like a string.
class ByteBuffer {
 public:
  void reserve(size_t size) { bytes_.reserve(size); }
  std::vector<uint8_t>& bytes() { return bytes_; }

  ByteBuffer& operator+=(char c) {
    bytes_.push_back(static_cast<uint8_t>(c));
    return *this;
  }
  ByteBuffer& operator+=(std::string_view text) {
    append(text.data(), text.size());
    return *this;
  }
  void append(const char* data, size_t size) {
    const auto* begin = reinterpret_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), begin, begin + size);
  }
  void append(const char* begin, const char* end) { append(begin, static_cast<size_t>(end - begin)); }
  void append(size_t count, char c) { bytes_.insert(bytes_.end(), count, static_cast<uint8_t>(c)); }

 private:
  std::vector<uint8_t> bytes_;
};

// Appends JSON pieces strictly in call order and checks no structure. The caller must match each
// begin with an end of the right bracket, and must say through `last` whether another member or
// element follows, because a comma already written is not taken back.
class JsonWriter {
 public:
  explicit JsonWriter(size_t expectedSize) { out_.reserve(expectedSize); }

  // Gives the buffer itself rather than a copy, so that the caller can swap the finished text out.
  std::vector<uint8_t>& result() { return out_.bytes(); }

  void beginDocument() {
    out_ += "{\n";
    indent_ = 2;
  }
  void endDocument() { out_ += "}\n"; }

  // Puts the key on one line and the opening bracket on the next, then indents what follows by two
  // more blanks. The key is written without escaping, so it must hold no quotes, backslashes or
  // control characters.
  void beginKeyed(std::string_view key, char open) {
    blanks();
    quoted(key);
    out_ += ":\n";
    blanks();
    out_ += open;
    out_ += '\n';
    indent_ += 2;
  }
  void beginUnkeyedObject() {
    blanks();
    out_ += "{\n";
    indent_ += 2;
  }
  void end(char close, bool last) {
    // The indentation shrinks before the blanks are written, which lines the closing bracket up
    // with its opening one.
    indent_ -= 2;
    blanks();
    out_ += close;
    separator(last);
  }

  // `value` appends the value's text.
  template <class Value>
  void member(std::string_view key, bool last, Value&& value) {
    blanks();
    quoted(key);
    out_ += ": ";
    // Runs between the key and the separator, so the callable must append exactly one complete
    // JSON value and no comma.
    value();
    separator(last);
  }

  // A text between double quotes, escaped as JSON. Bytes that are not
  // well-formed UTF-8 are taken as Latin-1 characters, so the file stays JSON.
  void text(std::string_view value) {
    out_ += '"';
    size_t i = 0;
    while (i < value.size()) {
      const auto c = static_cast<unsigned char>(value[i]);
      if (c >= 0x80) {
        const size_t length = utf8SequenceLength(value.substr(i));
        if (length > 0) {
          out_.append(value.data() + i, length);
          // Skips the whole sequence, as its continuation bytes would be taken for malformed ones
          // if they were looked at by themselves.
          i += length;
        } else {
          unicodeEscape(c);
          ++i;
        }
        continue;
      }
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        default:
          if (c < 0x20) {
            unicodeEscape(c);
          } else {
            out_ += static_cast<char>(c);
          }
      }
      ++i;
    }
    out_ += '"';
  }

  // At most 8 significant digits in the general notation; null when not finite.
  void real(double value) {
    // JSON has no notation for NaN or infinity. The sign of an infinity is lost this way, as null
    // reads back as NaN.
    if (!std::isfinite(value)) {
      out_ += "null";
      return;
    }
    // With 8 significant digits the longest result is like -1.2345678e-308, 15 characters, so the
    // conversion cannot run out of room and its error code needs no check.
    char buffer[32];
    // The precision counts significant digits, not decimals: 1234567.891 is written as 1234567.9
    // and 100000000 as 1e+08. A value with more digits therefore reads back rounded.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 8);
    out_.append(buffer, result.ptr);
  }

  template <class Integer>
  void integer(Integer value) {
    // A 64-bit integer needs at most 20 characters including its sign, so the buffer always
    // suffices.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, result.ptr);
  }

  // "[a ,b ,c]"
  template <class Number>
  void numberList(const std::vector<Number>& values) {
    out_ += '[';
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out_ += " ,";
      // Widening a float to double shows digits it never had (0.1f is 0.10000000149...), but
      // rounding to 8 digits removes them again and writes 0.1.
      real(static_cast<double>(values[i]));
    }
    out_ += ']';
  }

  // "[a, b]"
  void pair(double first, double second) {
    out_ += '[';
    real(first);
    out_ += ", ";
    real(second);
    out_ += ']';
  }

  // "[[a, b], [c, d]]"
  void limitList(const std::vector<CalibPair>& pairs) {
    out_ += '[';
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (i > 0) out_ += ", ";
      pair(pairs[i].first, pairs[i].second);
    }
    out_ += ']';
  }

  // "[[re, im] ,[re, im]]"
  void stepList(const CalibComplexList& values) {
    out_ += '[';
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out_ += " ,";
      pair(values[i].real(), values[i].imag());
    }
    out_ += ']';
  }

 private:
  void blanks() { out_.append(static_cast<size_t>(indent_), ' '); }
  void quoted(std::string_view key) {
    out_ += '"';
    out_ += key;
    out_ += '"';
  }
  // Strict JSON allows no comma after the last member or element, hence the two endings.
  void separator(bool last) { out_ += last ? "\n" : ",\n"; }
  void unicodeEscape(unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += "\\u00";
    out_ += kHex[c >> 4];
    out_ += kHex[c & 0xF];
  }

  ByteBuffer out_;
  int indent_ = 0;
};

// A step list is written only when every part of every value is finite; the
// reader fills a missing list with NaN.
bool writable(const CalibComplexList& values) {
  // A single non-finite part leaves out the whole list, including its good points. An empty list
  // passes and is written as [].
  for (const auto& value : values) {
    if (!std::isfinite(value.real()) || !std::isfinite(value.imag())) {
      return false;
    }
  }
  return true;
}

void writeHeader(JsonWriter& json, const CalibTracesHeader& header) {
  // The texts first, so that a mode or input without a text ends the writing
  // before anything depends on it.
  const std::string mode = impedanceCalibrationModeToString(header.MODE);
  const std::string currentInput = impedanceCurrentInputNumberToString(header.CURRENTINPUT);
  const std::string voltageInput = impedanceVoltageInputNumberToString(header.VOLTAGEINPUT);
  json.member("MODE", false, [&] { json.text(mode); });
  json.member("VERSION", false, [&] { json.integer(header.VERSION); });
  json.member("TIME", false, [&] { json.text(header.TIME); });
  json.member("DEVICE", false, [&] { json.text(header.DEVICE); });
  json.member("COMMENT", false, [&] { json.text(header.COMMENT); });
  json.member("PREAMP", false, [&] { json.text(header.PREAMP); });
  json.member("LASTINTERNALCALIB", false, [&] { json.text(header.LASTINTERNALCALIB); });
  json.member("START", false, [&] { json.real(header.START); });
  json.member("STOP", false, [&] { json.real(header.STOP); });
  json.member("POINTS", false, [&] { json.integer(header.POINTS); });
  json.member("COMPDELAY", false, [&] { json.numberList(header.COMPDELAY); });
  json.member("FREQLIMIT4T", false, [&] { json.limitList(header.FREQLIMIT4T); });
  json.member("FREQLIMIT2T", false, [&] { json.limitList(header.FREQLIMIT2T); });
  json.member("CURRENTINPUT", false, [&] { json.text(currentInput); });
  // The last member carries the flag that suppresses the comma; a member added after it has to
  // take the flag over.
  json.member("VOLTAGEINPUT", true, [&] { json.text(voltageInput); });
}

void writeCondition(JsonWriter& json, const CalibTrace& trace) {
  // Returns a callable that refers to the writer and the pair instead of copying them. That is
  // sound because member() runs it at once, while the trace is still alive.
  const auto pair = [&](const CalibPair& value) { return [&json, &value] { json.pair(value.first, value.second); }; };
  json.beginKeyed("CONDITION", '{');
  json.member("FLAGS", false, [&] { json.integer(trace.FLAGS); });
  json.member("VOLTAGECHANNEL", false, [&] { json.integer(trace.VOLTAGECHANNEL); });
  json.member("VOLTAGERANGES", false, [&] { json.numberList(trace.VOLTAGERANGES); });
  json.member("CURRENTCHANNEL", false, [&] { json.integer(trace.CURRENTCHANNEL); });
  json.member("CURRENTRANGES", false, [&] { json.numberList(trace.CURRENTRANGES); });
  json.member("OUTPUTCHANNEL", false, [&] { json.integer(trace.OUTPUTCHANNEL); });
  json.member("EXTVOLTAGEGAIN", false, [&] { json.real(trace.EXTVOLTAGEGAIN); });
  json.member("EXTCURRENTGAIN", false, [&] { json.real(trace.EXTCURRENTGAIN); });
  json.member("VOLTAGEOFFSET", false, [&] { json.real(trace.VOLTAGEOFFSET); });
  json.member("CURRENTOFFSET", false, [&] { json.real(trace.CURRENTOFFSET); });
  json.member("SHORTRL", false, pair(trace.SHORTRL));
  json.member("OPENRC", false, pair(trace.OPENRC));
  json.member("LOADRC", false, pair(trace.LOADRC));
  json.member("SHORT2TRL", false, pair(trace.SHORT2TRL));
  json.member("OPEN2TRC", false, pair(trace.OPEN2TRC));
  json.member("LOAD2TRC", true, pair(trace.LOAD2TRC));
  // Not the last member: writeTrace adds TRACE to the same object right after this.
  json.end('}', false);
}

void writeTrace(JsonWriter& json, const CalibTrace& trace, ImpedanceCalibMode_enum mode) {
  // Load, open, short, common mode, two-terminal short, two-terminal load.
  static constexpr uint64_t kOrder[] = {kCalibStepLoad,       kCalibStepOpen,    kCalibStepShort,
                                        kCalibStepCommonMode, kCalibStepShort2T, kCalibStepLoad2T};
  // The lists to write are gathered beforehand, because each member must know when it is written
  // whether another follows. If only the load and open lists are finite, FREQUENCY and the load
  // list get a comma and the open list gets none.
  std::vector<uint64_t> written;
  for (uint64_t step : kOrder) {
    if (writable(trace.stepList(step))) {
      written.push_back(step);
    }
  }
  json.beginKeyed("TRACE", '{');
  json.member("FREQUENCY", written.empty(), [&] { json.numberList(trace.FREQUENCY); });
  for (size_t i = 0; i < written.size(); ++i) {
    // The key depends on the calibration mode as well as the step, so one list can appear under
    // different names. The reader accepts several names per list through stepListOf().
    const std::string name = impedanceStep2String(mode, written[i]);
    json.member(name, i + 1 == written.size(), [&] { json.stepList(trace.stepList(written[i])); });
  }
  json.end('}', true);
}

// ---------------------------------------------------------------------------
// Reading

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds the letters A to Z only and does not depend on the locale; all other bytes must match
// exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) {
      return false;
    }
  }
  return true;
}

// Whether the text is a number of JSON's grammar. For those, std::from_chars and
// the stream conversion of the property tree give the same value; everything
// else goes through the tree's conversion.
bool isJsonNumber(std::string_view text) {
  // The index moves through sign, integer part, fraction and exponent in turn, and the text
  // qualifies only if it ends up at the end. "-0.5e3" passes, while "+1", ".5", "1." and " 1" do
  // not.
  size_t i = 0;
  const size_t n = text.size();
  const auto digits = [&] {
    const size_t start = i;
    while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
    return i > start;
  };
  if (i < n && text[i] == '-') ++i;
  if (i < n && text[i] == '0') {
    // A leading zero has to stand alone: in "01" the index stops at the 1, and the final
    // comparison fails.
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < n && text[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

// The stream conversion of a property tree: the whole text must convert
// (trailing white space allowed), else boost::property_tree::ptree_bad_data
// "<key>: not a number" holding the text.
template <class T>
T streamConversion(std::string_view text, std::string_view key) {
  std::istringstream stream{std::string(text)};
  stream.imbue(std::locale::classic());
  T value{};
  stream >> value;
  // A number that reaches the end of the text, such as "42", has already set the end flag.
  // Extracting white space then would set the fail flag and refuse a good number.
  if (!stream.eof()) {
    stream >> std::ws;
  }
  // Anything left after the white space is an error, so "12 x" is refused although 12 was read.
  if (stream.fail() || stream.bad() || stream.get() != std::char_traits<char>::eof()) {
    throw boost::property_tree::ptree_bad_data(std::string(key) + ": not a number", std::string(text));
  }
  return value;
}

// A number of type T from the text of a value of the member `key`. For texts of
// JSON's number grammar std::from_chars gives what the stream conversion gives;
// it serves those that it can take whole, the stream conversion all others.
template <class T>
T number(JsonValue node, std::string_view key) {
  const std::string_view data = node.data();
  if (isJsonNumber(data)) {
    T value{};
    const auto result = std::from_chars(data.data(), data.data() + data.size(), value);
    // The conversion must use up the whole text. For an integer member "1.5" stops after the 1 and
    // goes on to the stream conversion, which finds the point left over and throws.
    if (result.ec == std::errc() && result.ptr == data.data() + data.size()) {
      return value;
    }
  }
  return streamConversion<T>(data, key);
}

// A real value; JSON null (written for a number that is not finite) reads as NaN.
template <class T>
T real(JsonValue node, std::string_view key) {
  if (node.data() == "null") {
    return std::numeric_limits<T>::quiet_NaN();
  }
  return number<T>(node, key);
}

std::string escapedText(JsonValue node) {
  // A copy is made because escapeXml() changes the text in place.
  std::string text(node.data());
  escapeXml(text);
  return text;
}

// A member with exactly two children gives (first, second); anything else is
// logged with `message` and gives (NaN, NaN).
CalibPair pairOf(JsonValue node, std::string_view key, const char* message) {
  // Only a wrong number of children is tolerated: [1, 2, 3] gives (NaN, NaN). With two children
  // each is converted by itself, so [1, null] gives (1, NaN), and a text that is no number still
  // throws.
  if (node.size() != 2) {
    VORLIX_LOG(error) << message;
    return {kNaN, kNaN};
  }
  auto it = node.begin();
  const double first = real<double>((*it).second, key);
  ++it;
  return {first, real<double>((*it).second, key)};
}

ImpedanceCalibMode_enum modeFromText(std::string_view text) {
  static constexpr std::pair<const char*, ImpedanceCalibMode_enum> kModes[] = {
      {"INTERNAL", QZ_IMPEDANCE_CALIB_MODE_INTERNAL},
      {"SOL", QZ_IMPEDANCE_CALIB_MODE_SOL},
      {"OL", QZ_IMPEDANCE_CALIB_MODE_OL},
      {"SL", QZ_IMPEDANCE_CALIB_MODE_SL},
      {"L", QZ_IMPEDANCE_CALIB_MODE_L},
      {"SO", QZ_IMPEDANCE_CALIB_MODE_SO},
      {"S", QZ_IMPEDANCE_CALIB_MODE_S},
      {"O", QZ_IMPEDANCE_CALIB_MODE_O},
      {"LLL", QZ_IMPEDANCE_CALIB_MODE_LLL},
  };
  // Whole names are compared, so "S" cannot catch "SOL" and the order of the table does not
  // matter. A text without an entry gives the mode NONE instead of an error, unlike the inputs in
  // inputFromText().
  for (const auto& [name, mode] : kModes) {
    if (equalsIgnoringCase(text, name)) {
      return mode;
    }
  }
  return QZ_IMPEDANCE_CALIB_MODE_NONE;
}

// `direct` is the text that stands for the direct input, which differs between current and
// voltage; the auxiliary names are shared. Any other text throws with `error` as its message.
int64_t inputFromText(std::string_view text, const char* direct, const char* error) {
  if (equalsIgnoringCase(text, direct)) return kImpedanceInputDirect;
  if (equalsIgnoringCase(text, "AUXIN1")) return kImpedanceInputAux1;
  if (equalsIgnoringCase(text, "AUXIN2")) return kImpedanceInputAux2;
  VORLIX_THROW(QZException(error));
}

// Reads one header member by member into `header` (which starts at its
// defaults). Returns whether a DEVICE member was present.
bool readHeader(JsonValue node, CalibTracesHeader& header) {
  bool deviceSeen = false;
  // Unknown keys are skipped and absent ones leave the defaults. Should a key occur twice, a
  // single value is replaced but a list grows.
  for (const auto& [key, value] : node) {
    if (equalsIgnoringCase(key, "MODE")) {
      header.MODE = modeFromText(escapedText(value));
    } else if (equalsIgnoringCase(key, "DEVICE")) {
      header.DEVICE = escapedText(value);
      deviceSeen = true;
      VORLIX_LOG(status) << "Found device: " << header.DEVICE;
    } else if (equalsIgnoringCase(key, "TIME")) {
      header.TIME = escapedText(value);
    } else if (equalsIgnoringCase(key, "COMMENT")) {
      header.COMMENT = escapedText(value);
    } else if (equalsIgnoringCase(key, "PREAMP")) {
      header.PREAMP = escapedText(value);
    } else if (equalsIgnoringCase(key, "LASTINTERNALCALIB")) {
      header.LASTINTERNALCALIB = escapedText(value);
    } else if (equalsIgnoringCase(key, "VERSION")) {
      // Read with number() rather than real(), so null is refused with ptree_bad_data here, as it
      // is for POINTS.
      header.VERSION = number<uint32_t>(value, key);
    } else if (equalsIgnoringCase(key, "START")) {
      header.START = real<double>(value, key);
    } else if (equalsIgnoringCase(key, "STOP")) {
      header.STOP = real<double>(value, key);
    } else if (equalsIgnoringCase(key, "POINTS")) {
      header.POINTS = number<int64_t>(value, key);
    } else if (equalsIgnoringCase(key, "COMPDELAY")) {
      for (const auto& item : value) {
        header.COMPDELAY.push_back(real<double>(item.second, key));
      }
    } else if (equalsIgnoringCase(key, "FREQLIMIT4T") || equalsIgnoringCase(key, "FREQLIMIT2T")) {
      auto& limits = equalsIgnoringCase(key, "FREQLIMIT4T") ? header.FREQLIMIT4T : header.FREQLIMIT2T;
      for (const auto& item : value) {
        // A malformed pair still adds an entry of NaN, so it counts towards the number of limits
        // that parseCalibTraceJSON() checks.
        limits.push_back(pairOf(item.second, key, "Illegal data pair in JSON."));
      }
    } else if (equalsIgnoringCase(key, "CURRENTINPUT")) {
      header.CURRENTINPUT =
          inputFromText(escapedText(value), "CURRENTINPUT1", "Invalid input type for current input.");
    } else if (equalsIgnoringCase(key, "VOLTAGEINPUT")) {
      header.VOLTAGEINPUT =
          inputFromText(escapedText(value), "VOLTAGEINPUT1", "Invalid input type for voltage input.");
    }
  }
  return deviceSeen;
}

void appendRanges(JsonValue node, std::string_view key, std::vector<float>& ranges) {
  // A range given as a bare number has no children, so its own text is converted and becomes a
  // list of one.
  if (node.empty()) {
    ranges.push_back(real<float>(node, key));
    return;
  }
  for (const auto& item : node) {
    ranges.push_back(real<float>(item.second, key));
  }
}

void readCondition(JsonValue node, CalibTrace& trace) {
  bool short2T = false;
  bool open2T = false;
  bool load2T = false;
  const auto pair = [](JsonValue value, std::string_view key) {
    return pairOf(value, key, "Illegal data pair in JSON.");
  };
  for (const auto& [key, value] : node) {
    if (equalsIgnoringCase(key, "FLAGS")) {
      trace.FLAGS = number<uint32_t>(value, key);
    } else if (equalsIgnoringCase(key, "VOLTAGECHANNEL")) {
      trace.VOLTAGECHANNEL = number<uint32_t>(value, key);
    } else if (equalsIgnoringCase(key, "CURRENTCHANNEL")) {
      trace.CURRENTCHANNEL = number<uint32_t>(value, key);
    } else if (equalsIgnoringCase(key, "OUTPUTCHANNEL")) {
      trace.OUTPUTCHANNEL = number<uint32_t>(value, key);
    } else if (equalsIgnoringCase(key, "EXTVOLTAGEGAIN")) {
      trace.EXTVOLTAGEGAIN = real<float>(value, key);
    } else if (equalsIgnoringCase(key, "EXTCURRENTGAIN")) {
      trace.EXTCURRENTGAIN = real<float>(value, key);
    } else if (equalsIgnoringCase(key, "VOLTAGEOFFSET")) {
      trace.VOLTAGEOFFSET = real<double>(value, key);
    } else if (equalsIgnoringCase(key, "CURRENTOFFSET")) {
      trace.CURRENTOFFSET = real<double>(value, key);
    } else if (equalsIgnoringCase(key, "VOLTAGERANGES")) {
      appendRanges(value, key, trace.VOLTAGERANGES);
    } else if (equalsIgnoringCase(key, "CURRENTRANGES")) {
      appendRanges(value, key, trace.CURRENTRANGES);
    } else if (equalsIgnoringCase(key, "SHORTRL")) {
      trace.SHORTRL = pair(value, key);
    } else if (equalsIgnoringCase(key, "OPENRC")) {
      trace.OPENRC = pair(value, key);
    } else if (equalsIgnoringCase(key, "LOADRC")) {
      trace.LOADRC = pair(value, key);
    } else if (equalsIgnoringCase(key, "SHORT2TRL")) {
      trace.SHORT2TRL = pair(value, key);
      short2T = true;
    } else if (equalsIgnoringCase(key, "OPEN2TRC")) {
      trace.OPEN2TRC = pair(value, key);
      open2T = true;
    } else if (equalsIgnoringCase(key, "LOAD2TRC")) {
      trace.LOAD2TRC = pair(value, key);
      load2T = true;
    }
  }
  // Older files carry no two-terminal loads: then they are the four-terminal ones.
  if (!(short2T && open2T && load2T)) {
    // One missing member is enough to replace all three: with SHORT2TRL and OPEN2TRC present but
    // no LOAD2TRC, the two values read are overwritten as well. This has to wait for the end of
    // the loop, as the members may come in any order.
    trace.SHORT2TRL = trace.SHORTRL;
    trace.OPEN2TRC = trace.OPENRC;
    trace.LOAD2TRC = trace.LOADRC;
  }
}

// The step list a "TRACE" key names (either name of lists 0 to 2), or null.
CalibComplexList* stepListOf(CalibTrace& trace, std::string_view key) {
  // Both names of a list lead to the same storage. If a file gave 100 points under SHORT and 100
  // under LOAD0, the list would hold 200, and readTrace() would replace it for not matching the
  // frequencies.
  static constexpr std::pair<const char*, uint64_t> kNames[] = {
      {"SHORT", kCalibStepShort},           {"LOAD0", kCalibStepShort},
      {"OPEN", kCalibStepOpen},             {"LOAD1", kCalibStepOpen},
      {"LOAD", kCalibStepLoad},             {"LOAD2", kCalibStepLoad},
      {"COMMONMODE", kCalibStepCommonMode}, {"SHORT2PT", kCalibStepShort2T},
      {"LOAD2PT", kCalibStepLoad2T},
  };
  for (const auto& [name, step] : kNames) {
    if (equalsIgnoringCase(key, name)) {
      return &trace.stepList(step);
    }
  }
  return nullptr;
}

void readTraceLists(JsonValue node, CalibTrace& trace) {
  for (const auto& [key, value] : node) {
    if (equalsIgnoringCase(key, "FREQUENCY")) {
      // Room is reserved for the first filling only; a repeated key relies on the vector's own
      // growth.
      if (trace.FREQUENCY.empty()) trace.FREQUENCY.reserve(value.size());
      for (const auto& item : value) {
        trace.FREQUENCY.push_back(real<double>(item.second, key));
      }
    } else if (CalibComplexList* list = stepListOf(trace, key)) {
      if (list->empty()) list->reserve(value.size());
      for (const auto& item : value) {
        const CalibPair pair = pairOf(item.second, key, "Illegal impedance value in JSON.");
        // A malformed value is stored as NaN instead of being skipped, which keeps each later
        // value at the index of its frequency.
        list->emplace_back(pair.first, pair.second);
      }
    }
  }
}

// Reads one trace object; returns false when it is to be dropped.
bool readTrace(JsonValue node, CalibTrace& trace) {
  for (const auto& [key, value] : node) {
    if (equalsIgnoringCase(key, "CONDITION")) {
      readCondition(value, trace);
    } else if (equalsIgnoringCase(key, "TRACE")) {
      readTraceLists(value, trace);
    }
  }
  // Without frequencies there is nothing to match the lists against, so the trace is dropped
  // without a log entry.
  if (trace.FREQUENCY.empty()) {
    return false;
  }
  const size_t points = trace.FREQUENCY.size();
  for (uint64_t step : kCalibStepLists) {
    CalibComplexList& list = trace.stepList(step);
    // Gives each step list as many entries as there are frequencies. A list of the wrong length is
    // not padded or cut: 200 values for 201 frequencies become 201 NaN. It runs after the loop
    // because a list may stand before FREQUENCY in the file.
    if (list.size() != points) {
      list.assign(points, {kNaN, kNaN});
    }
  }
  if (trace.VOLTAGERANGES.empty() || trace.CURRENTRANGES.empty()) {
    VORLIX_LOG(status) << "Calib trace is invalid as some data is missing.";
    return false;
  }
  // Comes last, when the step lists match the frequencies in length, and only for a trace that is
  // kept.
  trace.buildInterpolators();
  return true;
}

}  // namespace

void CalibTraces::writeCalibTraceJSON(std::vector<uint8_t>& text) const {
  // Room for the usual number lengths, so that a large compensation is written
  // without the text being moved as it grows.
  size_t numbers = 0;
  for (const CalibTrace& trace : traces) {
    // Each frequency takes up to 13 numbers: itself and a real and imaginary part in six step
    // lists. The 64 allows for the rest of the trace.
    numbers += trace.FREQUENCY.size() * 13 + 64;
  }
  // Counts 20 bytes per number. One trace of 100 points gives 1364 numbers and so 31376 bytes; a
  // longer text still fits, as the buffer grows.
  JsonWriter json(4096 + 20 * numbers);
  json.beginDocument();
  json.beginKeyed("HEADER", '{');
  // Without traces HEADER stays an empty object, which is still valid JSON.
  if (!traces.empty()) {
    writeHeader(json, header());
  }
  json.end('}', false);
  json.beginKeyed("TRACES", '[');
  for (size_t i = 0; i < traces.size(); ++i) {
    json.beginUnkeyedObject();
    writeCondition(json, traces[i]);
    writeTrace(json, traces[i], MODE);
    json.end('}', i + 1 == traces.size());
  }
  json.end(']', true);
  json.endDocument();
  // The result is handed over only when complete, so an exception on the way, such as for a mode
  // without a text, leaves the caller's text as it was.
  text.swap(json.result());
}

void CalibTraces::parseCalibTraceJSON(const std::vector<uint8_t>& text, const std::string& device) {
  if (text.empty()) {
    // Empty input leaves the present traces alone, whereas a valid document without traces clears
    // them.
    return;
  }
  detail::JsonTree document;
  const std::string error = document.parse({reinterpret_cast<const char*>(text.data()), text.size()});
  if (!error.empty()) {
    VORLIX_LOG(error) << "Calibration data is no valid JSON: " << error;
    // Malformed JSON is only logged. The caller gets no exception, and the earlier traces and
    // header stay in place.
    return;
  }

  // Done only after the text has parsed. An exception further down does not bring the old traces
  // back.
  traces.clear();
  for (const auto& [key, value] : document.root()) {
    if (equalsIgnoringCase(key, "HEADER")) {
      // The header is read into a local object, so one that is refused or fails to convert never
      // replaces the current header.
      CalibTracesHeader read;
      const bool deviceSeen = readHeader(value, read);
      // Checked once the whole header is read, so the order of MODE and DEVICE
      // does not matter. Data without a DEVICE is accepted.
      if (read.MODE == QZ_IMPEDANCE_CALIB_MODE_INTERNAL && deviceSeen && !equalsIgnoringCase(read.DEVICE, device)) {
        VORLIX_THROW(QZException("Internal calibration cannot be transferred between devices."));
      }
      // Worked out before the move below empties the lists. Both must hold exactly 8 pairs; 8 and
      // 7 already call for the defaults.
      const bool limitsComplete = read.FREQLIMIT4T.size() == 8 && read.FREQLIMIT2T.size() == 8;
      header() = std::move(read);
      if (!limitsComplete) {
        defaultFreqLimits();
      }
    } else if (equalsIgnoringCase(key, "TRACES")) {
      for (const auto& item : value) {
        CalibTrace trace;
        // A dropped trace leaves no gap: if the second of three has no frequencies, the third ends
        // up at index 1.
        if (readTrace(item.second, trace)) {
          traces.push_back(std::move(trace));
        }
      }
    }
  }
}

}  // namespace vorlix
