/*
 * Reads a device's type and option texts through the session and builds a DeviceType from them,
 * tolerating options the library does not know. getDeviceType filters the codes before
 * construction but gives the unfiltered list to the check, which can then log what was left out.
 * LazyDeviceType puts off these reads until get is called.
 */
#include "session/device_type_lookup.h"

#include <algorithm>
#include <iterator>

#include "foundation/logger.h"
#include "foundation/node_path.h"
#include "session/client_session.h"

namespace vorlix {

namespace {

// The codes that name an option this library knows: a device may report newer
// ones, which are left out of its type (and reported by the check below).
std::vector<std::string> knownOptionCodes(const std::vector<std::string>& codes) {
  std::vector<std::string> known;
  for (const std::string& code : codes) {
    try {
      // Called only for its exception: a code it refuses skips the push_back.
      toDeviceOption(code);
      known.push_back(code);
    } catch (const std::exception&) {
    }
  }
  return known;
}

const std::string& upgradeHint() {
  static const std::string text = ". Consider upgrading to a newer Tellis version.";
  return text;
}

}  // namespace

DeviceType getDeviceType(ClientSession& session, const std::string& device) {
  if (device.empty()) return DeviceType();
  const std::string typeText = session.getString(NodePath("/" + device + "/features/devtype"));
  const std::string optionText = session.getString(NodePath("/" + device + "/features/options"));
  const std::vector<std::string> codes = splitDeviceOptions(optionText);
  DeviceType type(typeText, knownOptionCodes(codes));
  checkDeviceTypeAndOptions(type, device, typeText, codes);
  return type;
}

void checkDeviceTypeAndOptions(const DeviceType& type, const std::string& device, const std::string& typeText,
                               const std::vector<std::string>& optionCodes) {
  // An empty type ends here and an unknown one in the next branch, so options are compared only
  // for a type the library recognises.
  if (type.getType() == DeviceTypeCode::none) {
    VORLIX_LOG(debug) << "Unexpected empty device type received from the data server.";
  } else if (type.getType() == DeviceTypeCode::unknown) {
    VORLIX_LOG(warning) << "The type of device " << device << " ('" << typeText << "') is unknown to Tellis"
                        << upgradeHint();
  } else if (const std::string unknown = unrecognizedOptions(optionCodes, type.getOptions()); !unknown.empty()) {
    // A code reported twice is still one known option: only codes outside the
    // type's option set are reported.
    VORLIX_LOG(warning) << "Unrecognized option(s) for device " << device << ": " << unknown << upgradeHint();
  }
}

std::string unrecognizedOptions(std::vector<std::string> optionCodes, const DeviceOptions& options) {
  // Both lists are sorted because unique drops only neighbouring duplicates and set_difference
  // needs ordered input. With codes B, A, B and a set holding only A, the list shrinks to A, B and
  // the result is B.
  std::sort(optionCodes.begin(), optionCodes.end());
  optionCodes.erase(std::unique(optionCodes.begin(), optionCodes.end()), optionCodes.end());
  std::vector<std::string> known = splitDeviceOptions(optionsToString(options, "\n"));
  std::sort(known.begin(), known.end());
  std::vector<std::string> unknown;
  std::set_difference(optionCodes.begin(), optionCodes.end(), known.begin(), known.end(),
                      std::back_inserter(unknown));
  std::string text;
  for (const std::string& code : unknown) text += (text.empty() ? "" : ", ") + code;
  return text;
}

const DeviceType& LazyDeviceType::get() {
  if (auto* request = std::get_if<Request>(&state_)) {
    // The type is built apart first: if a read throws, state_ still holds the request. The
    // assignment below destroys the request, so it must not be used after that.
    DeviceType type = getDeviceType(*request->session, request->device);
    state_ = std::move(type);
  }
  return std::get<DeviceType>(state_);
}

}  // namespace vorlix
