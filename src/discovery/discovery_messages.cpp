/*
 * Turns discovery requests into JSON and received datagrams into device and server records.
 * Parsing goes in two layers: small readers fetch one field each and replace a missing or
 * ill-typed value with a default, and the record parsers build on them, so a bad field does not
 * reject its record. parseDiscoveryAnswer drives this for a list of datagrams, keeps the answers
 * whose kind and id fit the request, and overwrites the reported addresses with one checked
 * against the sender. Numbers in requests are written as strings, and the readers of integer
 * fields accept both strings and JSON integers.
 */
#include "discovery/discovery_messages.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/json.hpp>

#include <cctype>
#include <exception>
#include <limits>
#include <string_view>

#include "foundation/logger.h"

namespace vorlix {

namespace json = boost::json;

namespace {

// These texts are used both for writing and for recognising messages, and they are compared with
// exact letter case.
const char* const kRequestText = "qz-discovery-request";
const char* const kAnswerText = "qz-discovery-answer";
const char* const kIdentifyText = "qz-discovery-identify";
const char* const kParseErrorPrefix = "Error parsing discovery JSON: ";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A JSON string up to its first zero character; nullptr when the value is missing
// or not a string.
bool stringValue(const json::value* value, std::string& out) {
  // On failure the output is left untouched. Callers rely on this by presetting it with their
  // default, such as "0" in headerNumber.
  if (value == nullptr || !value->is_string()) return false;
  const json::string& s = value->get_string();
  const std::string_view view(s.data(), s.size());
  // Without a zero character, find returns npos and substr keeps the whole text; "ab\0cd" gives
  // "ab".
  out.assign(view.substr(0, view.find('\0')));
  return true;
}

// A missing key and a value of another type both give an empty text, so callers cannot tell them
// apart from an empty string.
std::string readText(const json::object& object, std::string_view key) {
  std::string text;
  stringValue(object.if_contains(key), text);
  return text;
}

// Header numbers: an unsigned decimal conversion that skips leading white space,
// takes one sign and stops at the first non-digit; no number, or one beyond 32 bits,
// gives 0.
uint32_t headerNumber(const json::object& object, std::string_view key) {
  std::string text = "0";
  stringValue(object.if_contains(key), text);
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // " +12x" reaches this point at the 1 and gives 12, while "x12" or a lone sign ends here with 0.
  if (i >= text.size() || !isDigit(text[i])) return 0;
  uint64_t value = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tested before multiplying, because an unsigned overflow would wrap silently and look like a
    // small number.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  // The negation wraps modulo 2^64, so "-5" becomes a value far beyond 32 bits and the next check
  // turns it into 0.
  if (negative) value = 0 - value;
  if (value > std::numeric_limits<uint32_t>::max()) return 0;
  return static_cast<uint32_t>(value);
}

// An optional sign and decimal digits making up the whole text, fitting in an
// unsigned number of the given width; the result is negated (modulo 2^64) after "-".
bool signedText(std::string_view text, unsigned bits, uint64_t& out) {
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  // An empty text or a sign on its own is not a number.
  if (i >= text.size()) return false;
  // Shifting a 64-bit value by 64 is undefined, so the full width needs its own branch.
  const uint64_t max = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    if (!isDigit(text[i])) return false;
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Rearranged so that nothing overflows. For 16 bits, after 6553 the digit 5 passes, since
    // (65535 - 5) / 10 is 6553, but the digit 6 gives 6552 and the text is refused.
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = negative ? 0 - value : value;
  return true;
}

// Integer fields: a signed JSON integer gives its low bits, a string is read by
// signedText; anything else gives the default.
uint64_t integerBits(const json::object& object, std::string_view key, unsigned bits, uint64_t fallback) {
  const json::value* value = object.if_contains(key);
  if (value == nullptr) return fallback;
  // Returned without a range check; the caller's cast keeps the low bits. Integers above the int64
  // range are stored as another kind by Boost.JSON and end in the fallback, as do fractions.
  if (value->is_int64()) return static_cast<uint64_t>(value->get_int64());
  std::string text;
  uint64_t parsed = 0;
  if (stringValue(value, text) && signedText(text, bits, parsed)) return parsed;
  return fallback;
}

int32_t readInt32(const json::object& object, std::string_view key, int32_t fallback) {
  // The fallback is sign-extended to 64 bits on the way in and cut to 32 on the way out, so a
  // fallback of -1 returns as -1.
  return static_cast<int32_t>(static_cast<uint32_t>(
      integerBits(object, key, 32, static_cast<uint64_t>(static_cast<int64_t>(fallback)))));
}

int64_t readInt64(const json::object& object, std::string_view key) {
  return static_cast<int64_t>(integerBits(object, key, 64, 0));
}

uint16_t readPort(const json::object& object, std::string_view key) {
  return static_cast<uint16_t>(integerBits(object, key, 16, 0));
}

// Zero or more "0" followed by a final "0" or "1", optionally after "+", or after
// "-" when the final character is "0"; the final character decides.
bool booleanText(std::string_view text) {
  size_t i = 0;
  char sign = 0;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    sign = text[0];
    i = 1;
  }
  if (i >= text.size()) return false;
  const char last = text.back();
  if (last != '0' && last != '1') return false;
  // Checks all characters between the sign and the last one. "001" and "+1" are true, "-0" is
  // false but well formed, and "21" is refused because of its 2.
  for (size_t j = i; j + 1 < text.size(); ++j) {
    if (text[j] != '0') return false;
  }
  if (sign == '-' && last != '0') return false;
  return last == '1';
}

// An integer is true when it is not zero, and a string goes through booleanText; whatever is left
// gives false.
bool readBoolean(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  if (value == nullptr) return false;
  if (value->is_int64()) return value->get_int64() != 0;
  std::string text;
  return stringValue(value, text) && booleanText(text);
}

std::vector<std::string> readTextList(const json::object& object, std::string_view key) {
  std::vector<std::string> list;
  const json::value* value = object.if_contains(key);
  if (value == nullptr || !value->is_array()) return list;
  for (const json::value& element : value->get_array()) {
    std::string text;
    // An element that is not a string still adds an empty entry, so the list is as long as the
    // array.
    stringValue(&element, text);
    list.push_back(std::move(text));
  }
  return list;
}

// Elements that are not objects are not records and are skipped.
template <class Record, class Reader>
std::vector<Record> readRecords(const json::object& object, std::string_view key, Reader reader) {
  std::vector<Record> records;
  const json::value* value = object.if_contains(key);
  if (value == nullptr || !value->is_array()) return records;
  for (const json::value& element : value->get_array()) {
    // The reader gets objects only, so record parsers need no type check of their own. The order
    // of the array is kept.
    if (element.is_object()) records.push_back(reader(element.get_object()));
  }
  return records;
}

DiscoveryMessageKind kindFromText(const std::string& text) {
  if (text == kRequestText) return DiscoveryMessageKind::request;
  if (text == kAnswerText) return DiscoveryMessageKind::answer;
  if (text == kIdentifyText) return DiscoveryMessageKind::identify;
  return DiscoveryMessageKind::none;
}

// Untrusted text for a log line: printable ASCII kept, the rest shown as '?', cut
// to a sensible length.
std::string printable(const std::string& text) {
  std::string out;
  for (char c : text.substr(0, 64)) {
    out += (c >= 0x20 && c < 0x7F) ? c : '?';
  }
  if (text.size() > 64) out += "...";
  return out;
}

}  // namespace

// Letter case is ignored here, so "DataServer" counts as well.
bool DiscoveryClient::ServerEntry::isDataServer() const { return boost::algorithm::iequals(type, "dataserver"); }

std::string interfaceText(uint32_t interfaces) {
  // An empty set gives an empty text without asking interfacesToString.
  if (interfaces == 0) return {};
  return interfacesToString(interfaces);
}

const char* messageKindText(DiscoveryMessageKind kind) {
  switch (kind) {
    case DiscoveryMessageKind::request:
      return kRequestText;
    case DiscoveryMessageKind::answer:
      return kAnswerText;
    case DiscoveryMessageKind::identify:
      return kIdentifyText;
    case DiscoveryMessageKind::none:
      break;
  }
  // Reached for none, which has no text on the wire. With no default label in the switch,
  // compilers can warn about a kind that was added but not handled.
  return "";
}

DiscoveryRequest makeDiscoveryRequest(uint32_t version, std::string id, int32_t sections,
                                      std::vector<std::string> deviceFilter,
                                      std::vector<std::string> serverFilter) {
  DiscoveryRequest request;
  request.header.kind = DiscoveryMessageKind::request;
  request.header.version = version;
  request.header.id = std::move(id);
  request.sections = sections;
  request.deviceFilter = std::move(deviceFilter);
  request.serverFilter = std::move(serverFilter);
  return request;
}

// Keys appear in the order they are assigned here, and the client tests compare the whole text, so
// reordering these lines changes the checked output.
std::string DiscoveryRequest::toJson() const {
  json::object object;
  object["request"] = messageKindText(header.kind);
  object["version"] = std::to_string(header.version);
  object["id"] = header.id;
  if (header.minDiscoveryVersion != 0) object["minDiscoveryVersion"] = std::to_string(header.minDiscoveryVersion);
  // Empty filter entries are left out, so a filter of {""} is sent as an empty array.
  const auto filterArray = [](const std::vector<std::string>& filter) {
    json::array array;
    for (const std::string& item : filter) {
      if (!item.empty()) array.emplace_back(item);
    }
    return array;
  };
  // A filter travels only with its section. A device filter given with the servers section alone
  // is therefore not sent at all.
  if (sections & DiscoverySections::devices) object["devices"] = filterArray(deviceFilter);
  if (sections & DiscoverySections::servers) object["servers"] = filterArray(serverFilter);
  return json::serialize(object);
}

DiscoveryMessageKind messageKindFromJson(const json::object& object) {
  std::string text;
  if (!stringValue(object.if_contains("request"), text)) return DiscoveryMessageKind::none;
  return kindFromText(text);
}

DiscoveryHeader parseDiscoveryHeader(const json::object& object) {
  DiscoveryHeader header;
  // A missing or unknown request text gives the kind none, and the other header fields are still
  // read.
  header.kind = messageKindFromJson(object);
  header.version = headerNumber(object, "version");
  header.id = readText(object, "id");
  header.minDiscoveryVersion = static_cast<int32_t>(headerNumber(object, "minDiscoveryVersion"));
  header.origin = readText(object, "origin");
  return header;
}

DiscoveryClient::DeviceEntry parseDeviceRecord(const json::object& object) {
  DiscoveryClient::DeviceEntry entry;
  entry.serial = readText(object, "serial");
  entry.type = readText(object, "type");
  entry.address = readText(object, "address");
  for (const std::string& name : readTextList(object, "interfaces")) {
    const DeviceInterface value = toDeviceInterface(name);
    // Names that map to no interface are dropped, and the set removes duplicates.
    if (value != DeviceInterface::none) entry.interfaces.insert(value);
  }
  entry.connected = toDeviceInterface(readText(object, "connected"));
  entry.connectedServerUid = readText(object, "connectedServerUid");
  entry.available = readBoolean(object, "available");
  entry.owner = readText(object, "owner");
  // The word "none" in any letter case means there is no owner, so callers only have to test for
  // an empty text.
  if (boost::algorithm::iequals(entry.owner, "none")) entry.owner.clear();
  entry.status = readText(object, "status");
  // Only the exact lower-case "free" is replaced; other status texts pass through unchanged.
  if (entry.status == "free") entry.status = "Available";
  entry.statusFlags = readInt32(object, "statusFlags", 0);
  entry.options = readText(object, "options");
  entry.firmwareRev = readInt32(object, "firmwareRev", 0);
  entry.minServRev = readInt32(object, "minServRev", -1);
  // Zero is treated like a missing field, so -1 is the single value for "not stated".
  if (entry.minServRev == 0) entry.minServRev = -1;
  entry.qzComVersion = readInt32(object, "qzComVersion", 0);
  entry.lastRefresh = readInt64(object, "lastRefresh");
  return entry;
}

DiscoveryClient::ServerEntry parseServerRecord(const json::object& object) {
  DiscoveryClient::ServerEntry entry;
  entry.uid = readText(object, "uid");
  entry.type = readText(object, "type");
  entry.addresses = readTextList(object, "addresses");
  entry.port = readPort(object, "port");
  entry.apiVersion = readInt32(object, "apiVersion", 0);
  entry.serverVersion = readText(object, "serverVersion");
  entry.minClientRev = readInt32(object, "minClientRev", 0);
  // Nested devices go through the same parser as the top-level ones, so the same defaults and
  // replacements hold for both.
  entry.devices = readRecords<DiscoveryClient::DeviceEntry>(object, "devices", parseDeviceRecord);
  return entry;
}

DiscoveryAnswer DiscoveryAnswer::fromJson(const json::object& object) {
  DiscoveryAnswer answer;
  answer.header = parseDiscoveryHeader(object);
  answer.devices = readRecords<DiscoveryClient::DeviceEntry>(object, "devices", parseDeviceRecord);
  answer.servers = readRecords<DiscoveryClient::ServerEntry>(object, "servers", parseServerRecord);
  const json::value* devices = object.if_contains("devices");
  const json::value* servers = object.if_contains("servers");
  // The bit records that the array was present, even when empty. The record lists alone could not
  // show this, as a missing array also gives an empty list.
  if (devices != nullptr && devices->is_array()) answer.sections |= DiscoverySections::devices;
  if (servers != nullptr && servers->is_array()) answer.sections |= DiscoverySections::servers;
  return answer;
}

// JSON forbids raw line feeds inside strings but allows them as white space between tokens. Only
// text between a pair of quotes is changed, therefore, and everything outside is copied as it is.
std::string escapeLineFeedsInStrings(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t position = 0;
  while (position < text.size()) {
    const size_t open = text.find('"', position);
    if (open == std::string::npos) {
      out.append(text, position, std::string::npos);
      break;
    }
    out.append(text, position, open - position);
    const size_t close = text.find('"', open + 1);
    // Without a closing quote the rest is copied unchanged, and judging it is left to the JSON
    // parser.
    if (close == std::string::npos) {
      out.append(text, open, std::string::npos);
      break;
    }
    for (size_t i = open; i <= close; ++i) {
      if (text[i] == '\n') {
        out += "\\n";
      } else {
        out += text[i];
      }
    }
    position = close + 1;
  }
  return out;
}

std::string answerAddress(const std::string& origin, const std::string& sender) {
  if (origin.empty()) return sender;
  boost::system::error_code originError;
  boost::system::error_code senderError;
  // The overloads with an error code are used because an origin may be a host name or any other
  // text, which must lead to the fallback and not to an exception.
  const auto originIp = boost::asio::ip::make_address(origin, originError);
  const auto senderIp = boost::asio::ip::make_address(sender, senderError);
  // Parsed addresses are compared, not texts, so two spellings of one IPv6 address match.
  if (!originError && !senderError && (originIp == senderIp || senderIp.is_loopback())) return origin;
  VORLIX_LOG(warning) << "Discovery answer from " << sender << " names the origin '" << printable(origin)
                      << "'; using the sender's address.";
  return sender;
}

// Records are appended in list order, so the first datagram in the list supplies the first
// records. The two output vectors are replaced, not extended, and the datagram list is emptied.
void parseDiscoveryAnswer(std::forward_list<ReceivedDatagram>& datagrams, const DiscoveryRequest& request,
                          std::vector<DiscoveryClient::DeviceEntry>& devices,
                          std::vector<DiscoveryClient::ServerEntry>& servers) {
  std::vector<DiscoveryClient::DeviceEntry> acceptedDevices;
  std::vector<DiscoveryClient::ServerEntry> acceptedServers;
  json::parse_options options;
  // Limits how deeply arrays and objects may nest; deeper input ends as a parse error for that
  // datagram.
  options.max_depth = kMaxDiscoveryNesting;
  options.allow_comments = false;
  options.allow_trailing_commas = false;
  options.allow_invalid_utf8 = false;

  for (const ReceivedDatagram& datagram : datagrams) {
    // The try block sits inside the loop so that one bad datagram costs only its own records.
    try {
      const std::string prepared = escapeLineFeedsInStrings(datagram.text);
      boost::system::error_code error;
      const json::value value = json::parse(prepared, error, json::storage_ptr(), options);
      if (error) {
        VORLIX_LOG(error) << kParseErrorPrefix << error.message();
        continue;
      }
      if (!value.is_object()) {
        VORLIX_LOG(error) << kParseErrorPrefix << "not an object";
        continue;
      }
      const json::object& object = value.get_object();
      // Checked before the records are built, to spare that work for other message kinds, which
      // are dropped without a log line.
      if (messageKindFromJson(object) != DiscoveryMessageKind::answer) continue;
      DiscoveryAnswer answer = DiscoveryAnswer::fromJson(object);
      // The comparison is exact, including letter case, and it keeps out answers to other clients
      // and to earlier runs.
      if (answer.header.id != request.header.id) continue;
      // A different version is logged but does not reject the answer. A missing version reads as 0
      // and is reported as outdated.
      if (answer.header.version < kDiscoveryVersion) {
        VORLIX_LOG(debug) << "Discovery answer sent by an outdated server";
      } else if (answer.header.version > kDiscoveryVersion) {
        VORLIX_LOG(debug) << "Discovery answer sent by a newer server. Please upgrade client.";
      }
      const std::string address = answerAddress(answer.header.origin, datagram.sender);
      // Sections that were not requested are dropped even when the answer contains them.
      if (request.sections & DiscoverySections::devices) {
        for (DiscoveryClient::DeviceEntry& device : answer.devices) {
          device.address = address;
          acceptedDevices.push_back(std::move(device));
        }
      }
      if (request.sections & DiscoverySections::servers) {
        for (DiscoveryClient::ServerEntry& server : answer.servers) {
          // The reported list is replaced by the one chosen address, so an accepted server has
          // exactly one. Devices nested in the server record keep the address they reported.
          server.addresses.assign(1, address);
          acceptedServers.push_back(std::move(server));
        }
      }
    } catch (const std::exception& exception) {
      VORLIX_LOG(error) << kParseErrorPrefix << exception.what();
    }
  }
  // The datagrams are consumed here, so a second call with the same list would set both outputs to
  // empty.
  datagrams.clear();
  devices = std::move(acceptedDevices);
  servers = std::move(acceptedServers);
}

}  // namespace vorlix
