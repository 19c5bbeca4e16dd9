// Device information of ClientSession: time bases, demodulator rates and device
// families, read from the data server on demand and cached per session.
#include "session/client_session.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/regex.hpp>

#include <charconv>
#include <cmath>

#include "connection/client_connection.h"
#include "foundation/client_exception.h"
#include "foundation/device_type.h"
#include "foundation/node_path.h"
#include "foundation/qz_exception.h"
#include "nodedata/qz_event.h"
#include "session/device_type_lookup.h"
#include "session/path_helpers.h"

namespace vorlix {

namespace {

const boost::regex& basePathPattern() {
  static const boost::regex pattern("^(\\/(qz|dev[0-9]+|session)\\/).*", boost::regex::icase);
  return pattern;
}

bool usableRate(double value) { return std::isfinite(value) && value > 0; }

// The shortest text that reads back as the value ("0", "-2.5e-08", "nan", "inf").
std::string numberText(double value) {
  char buffer[32];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, written.ptr);
}

// The base path of a path ("/devN/", "/qz/" or "/session/"), below which the
// paths share one time base; QZAPIException for a path below none.
std::string timeBaseScope(const std::string& path) {
  boost::smatch match;
  if (!boost::regex_match(path, match, basePathPattern())) {
    VORLIX_THROW(QZAPIException("Could not extract base path from '" + path + "'."));
  }
  return match[1].str();
}

// The server's own clock times the paths below "/qz/" and "/session/".
bool serverClockScope(const std::string& base) { return base == "/session/" || base == "/qz/"; }

// The node that tells the time base of a scope: a device's tick, or the server's clock rate.
std::string timeBaseNode(const std::string& base) {
  return serverClockScope(base) ? std::string("/qz/clockbase") : NodePath(base + "system/properties/timebase").str();
}

}  // namespace

double ClientSession::getTimeBase(const std::string& path) {
  const std::string base = timeBaseScope(path);
  if (const auto cached = timeBases_.find(base); cached != timeBases_.end()) return cached->second;
  return readTimeBase(base);
}

double ClientSession::readTimeBase(const std::string& base) {
  const std::string node = timeBaseNode(base);
  const double read = readDeviceDouble(node);
  const double timeBase = serverClockScope(base) ? 1.0 / read : read;
  // Nothing is kept of a value that gives no time base: the next value of the
  // scope asks again, and this one fails the call that needed it.
  if (!usableRate(timeBase)) {
    VORLIX_THROW(QZAPIException("The time base of '" + base + "' cannot be used: '" + node + "' reads " +
                                numberText(read) + "."));
  }
  timeBases_.emplace(base, timeBase);
  return timeBase;
}

void ClientSession::readTimeBaseAhead(const NodePath& path) {
  if (!connection_->isConnected()) return;
  std::string base;
  try {
    base = timeBaseScope(toLowerPath(path.str()));
  } catch (...) {
    // No device: the path's first value reports it.
    return;
  }
  if (timeBases_.count(base) != 0) return;
  try {
    readTimeBase(base);
  } catch (const ApiTimeoutException&) {
    // The server did not answer in time, so the subscription goes unsent; the
    // caller hears of it now, and the next subscription asks again.
    throw;
  } catch (...) {
    // The node may come with the stream (a device still starting up): the path's
    // first value asks again, and reports the failure if it stays.
  }
}

double ClientSession::timeBaseForNewNode(const std::string& key, uint32_t valueType) {
  const double timeBase = getTimeBase(key);
  // The node post-processor converts the sample spacing of demodulator vectors
  // with the device's highest demodulator rate as well: read now, a failure ends
  // the call before the node is made, instead of leaving the spacing unconverted.
  if (valueType == QZ_VALUE_TYPE_DORVAN_DEMOD_VECTOR_DATA && !deviceFromPath(key).empty()) getMaxDemodRate(key);
  return timeBase;
}

double ClientSession::getMaxDemodRate(const std::string& path) {
  const std::string device = deviceFromPath(path);
  if (const auto cached = maxDemodRates_.find(device); cached != maxDemodRates_.end()) return cached->second;
  const double rate = readDeviceDouble(NodePath("/" + device + "/system/properties/maxdemodrate").str());
  // An unusable rate is given as it is (the vectors keep their spacing) and read
  // again when next asked for.
  if (usableRate(rate)) maxDemodRates_.emplace(device, rate);
  return rate;
}

double ClientSession::readDeviceDouble(const std::string& node) {
  commandLogger_.logPath(LOG_GET_DOUBLE, node);
  return connection_->getDoubleData(NodePath(node));
}

std::string ClientSession::getDeviceFamilyFromPath(const std::string& path) {
  const std::string upper = toUpperPath(path);
  if (isWildcardPath(upper)) VORLIX_THROW(QZException("Device ID must not contain wildcards."));
  const std::string device = firstPathLevel(upper);
  if (!boost::algorithm::istarts_with(device, "DEV")) return {};
  return toString(getDeviceType(*this, device).getFamily());
}

}  // namespace vorlix
