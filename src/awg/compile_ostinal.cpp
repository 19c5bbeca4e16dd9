/*
 * Compiles one sequencer program from plain text arguments and returns the image with a small JSON
 * result. The keyword JSON is parsed first, then the sequencer and device type select the device
 * properties, and only then are the remaining keywords checked. The properties and keywords fill a
 * compiler configuration, and a local driver takes the wave paths, compiles the source and writes
 * the image, in that order. Compiler exceptions are turned into QZException before they leave, so
 * callers handle one type.
 */
#include "awg/compile_ostinal.h"

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string_view>

#include "awg/awg_compiler.h"
#include "awg/awg_device_props.h"
#include "foundation/qz_exception.h"
#include "foundation/qz_folder.h"
#include "foundation/text_nesting.h"

namespace vorlix {

namespace {

constexpr uint32_t kKeywordError = 0x801F;

// The lambda takes unsigned char because std::toupper is undefined for negative values, which a
// plain char above 0x7F can be.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// The canonical type name matching text when case is ignored; text itself when
// none does (it then stays unknown).
std::string canonicalTypeName(const std::string& text) {
  // Codes run from 1 up to, but not including, unknown, so a new type is found only if its code
  // lies below unknown. Only the candidate name is uppercased here; text must arrive in upper case
  // already, or nothing matches.
  for (uint32_t code = 1; code < static_cast<uint32_t>(DeviceTypeCode::unknown); ++code) {
    const std::string name = toString(static_cast<DeviceTypeCode>(code));
    if (upper(name) == text) {
      return name;
    }
  }
  return text;
}

// An absent member means automatic, but a JSON null is present and no string, so it is refused
// like a number. The word is compared in upper case: "Qa" and "qa" are the same.
detail::AwgSequencerType sequencerOf(const boost::json::object& keywords) {
  const boost::json::value* value = keywords.if_contains("sequencer");
  if (value == nullptr) {
    return detail::AwgSequencerType::automatic;
  }
  if (value->is_string()) {
    const std::string word = upper(std::string(value->get_string()));
    if (word == "QA") return detail::AwgSequencerType::qa;
    if (word == "SG") return detail::AwgSequencerType::sg;
    if (word == "AUTO") return detail::AwgSequencerType::automatic;
  }
  throw QZException("'sequencer' must be one of 'qa', 'sg', or 'auto'.", kKeywordError);
}

// The string member key, or fallback when absent; error when it is no string.
std::string stringKeyword(const boost::json::object& keywords, const char* key, const std::string& fallback,
                          const char* error) {
  const boost::json::value* value = keywords.if_contains(key);
  if (value == nullptr) {
    return fallback;
  }
  if (!value->is_string()) {
    throw QZException(error, kKeywordError);
  }
  return std::string(value->get_string());
}

// Every keyword the compile reads; "output" is the docstring's name for "filename".
constexpr const char* kKeywords[] = {"sequencer", "samplerate", "filename", "output", "wavepath", "waveforms"};

// Refuses the first member that is no keyword, naming it and the keywords.
void refuseUnknownKeywords(const boost::json::object& keywords) {
  for (const auto& member : keywords) {
    const std::string_view key = member.key();
    // The string_view on the right makes this compare characters, not pointers. Case counts, so
    // "Output" is refused although "output" is known.
    if (std::find(std::begin(kKeywords), std::end(kKeywords), key) != std::end(kKeywords)) {
      continue;
    }
    std::string known;
    for (const char* name : kKeywords) {
      known += (known.empty() ? "'" : ", '") + std::string(name) + "'";
    }
    throw QZException("Unknown keyword argument '" + std::string(key) + "'; the keywords are " + known + ".",
                      kKeywordError);
  }
}

// The image's file name: "filename" or "output" (the same keyword under two
// names; both given, they must agree), else "output".
std::string fileNameKeyword(const boost::json::object& keywords) {
  const std::string fileName = stringKeyword(keywords, "filename", "output", "'filename' must be a valid string.");
  if (!keywords.contains("output")) {
    return fileName;
  }
  const std::string output = stringKeyword(keywords, "output", {}, "'output' must be a valid string.");
  // The test for "filename" is needed: with only "output":"a.elf" given, fileName holds the
  // fallback "output" and the comparison alone would report a conflict.
  if (keywords.contains("filename") && output != fileName) {
    throw QZException("'filename' and 'output' name the same file and must be equal when both are given.",
                      kKeywordError);
  }
  return output;
}

std::string defaultWaveFolder() {
  return (QzFolder::makeProductPath("WebServer", QzFolder::qzFolder(QzFolder::userData)) /
          "awg" / "waves")
      .string();
}

}  // namespace

std::pair<std::string, std::string> compileOstinal(const std::string& source, const std::string& deviceType,
                                                   const std::string& options, uint64_t awgIndex,
                                                   const std::string& keywordText) {
  boost::system::error_code parseError;
  boost::json::parse_options parseOptions;
  // Text nested deeper than this limit comes back as a parse error and gets the same message as
  // malformed JSON.
  parseOptions.max_depth = kMaxTextNesting;
  const boost::json::value parsed =
      boost::json::parse(keywordText, parseError, boost::json::storage_ptr(), parseOptions);
  if (parseError || !parsed.is_object()) {
    throw QZException("Sequencer keyword arguments must be a valid JSON object.", kKeywordError);
  }
  const boost::json::object& keywords = parsed.get_object();
  // Read ahead of the other keywords because the target depends on it. A wrong sequencer is
  // therefore reported before an unsupported target, and both before an unknown keyword.
  const detail::AwgSequencerType sequencer = sequencerOf(keywords);

  const std::string optionText = upper(options);
  // Both texts are uppercased, so "veskli" finds VeskLI and option codes may be given in lower
  // case. The same optionText later fills the configuration, which keeps the two views of the
  // options equal.
  const DeviceType device(canonicalTypeName(upper(deviceType)), optionText);
  const detail::AwgDeviceProps props = detail::makeAwgDeviceProps(device, sequencer);

  refuseUnknownKeywords(keywords);
  // NaN marks the rate as unknown and stays in place for every family but Pralo.
  double sampleRate = std::numeric_limits<double>::quiet_NaN();
  const boost::json::value* rate = keywords.if_contains("samplerate");
  if (device.isInFamily(DeviceFamily::Pralo)) {
    if (rate == nullptr) {
      throw QZException("'samplerate' is mandatory for Pralo.", kKeywordError);
    }
    // A number without fraction or exponent is parsed as an integer, so 2400000000 is refused
    // while 2.4e9 passes. A null is refused here as well, though other families accept it as if
    // the member were absent.
    if (!rate->is_double()) {
      throw QZException("'samplerate' must be a floating point value.", kKeywordError);
    }
    sampleRate = rate->get_double();
  } else if (rate != nullptr && !rate->is_null()) {
    throw QZException("'samplerate' is relevant for Pralo only.", kKeywordError);
  }
  const std::string fileName = fileNameKeyword(keywords);
  const std::string wavePath = keywords.contains("wavepath")
                                   ? stringKeyword(keywords, "wavepath", {}, "'wavepath' must be a string.")
                                   : defaultWaveFolder();
  const boost::json::value* waveformsValue = keywords.if_contains("waveforms");
  if (waveformsValue != nullptr && !waveformsValue->is_string()) {
    throw QZException("'waveforms' must be a string.", kKeywordError);
  }

  std::vector<std::string> waves;
  if (waveformsValue != nullptr) {
    const std::string list(waveformsValue->get_string());
    size_t start = 0;
    // Splits at semicolons and keeps empty pieces, which stand for the wave folder itself: with
    // wavepath /w, "a.bin;;b.bin" gives /w/a.bin, /w and /w/b.bin. A piece that is an absolute
    // path replaces the folder, as path's operator/ does.
    while (true) {
      const size_t end = list.find(';', start);
      const std::string piece = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
      waves.push_back(piece.empty() ? wavePath : (std::filesystem::path(wavePath) / piece).string());
      if (end == std::string::npos) {
        break;
      }
      start = end + 1;
    }
  }
  // True only without the keyword, since the loop adds at least one entry even for an empty
  // string.
  if (waves.empty()) {
    waves.push_back(wavePath);
  }

  compiler::AWGCompilerConfig config;
  config.deviceType = props.awgDeviceType;
  config.sampleFormat = props.sampleFormat;
  config.baseAddress = props.baseAddress;
  config.maxElfSize = props.maxElfSize;
  config.directWavePlay = props.directWavePlay;
  config.sampleRate = sampleRate;
  config.waveChannels = 2;
  config.auxWaveChannels = 4;
  config.fifoPlay = props.awgDeviceType == compiler::AwgDeviceType::Pralo;
  config.groupedCores = 1;
  config.awgIndex = awgIndex;
  config.coreIndex = 0;
  config.deviceOptions = splitDeviceOptions(optionText);

  std::ostringstream image;
  std::string messages;
  // Two levels are needed because the messages live in the driver: the inner handler reads them
  // while it still exists, and the outer one covers an exception from its constructor, where only
  // e.what() is available.
  try {
    awg::AWGCompiler driver(config);
    try {
      driver.setWaveforms(waves);
      driver.compileString(source);
      driver.writeElf(image, fileName);
    } catch (const QZAWGCompilerException& e) {
      messages = driver.messages();
      throw QZException("Compilation failed: " + (messages.empty() ? std::string(e.what()) : messages));
    }
    messages = driver.messages();
  } catch (const QZAWGCompilerException& e) {
    throw QZException(std::string("Compilation failed: ") + e.what());
  }
  std::string bytes = image.str();
  // Rounds the size up to a multiple of 4 with zero bytes: 5 becomes 8, while 8 and 0 stay as they
  // are.
  bytes.resize((bytes.size() + 3) / 4 * 4, '\0');

  boost::json::object result;
  result["messages"] = messages;
  result["maxelfsize"] = props.maxElfSize;
  return {std::move(bytes), boost::json::serialize(result)};
}

}  // namespace vorlix
