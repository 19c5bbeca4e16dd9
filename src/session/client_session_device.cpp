// Device information of ClientSession: time bases, demodulator rates and device
// families, read from the data server on demand and cached per session.
#include "session/client_session.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/regex.hpp>

#include <cmath>

#include "connection/client_connection.h"
#include "foundation/client_exception.h"
#include "foundation/device_type.h"
#include "foundation/logger.h"
#include "foundation/node_path.h"
#include "foundation/qz_exception.h"
#include "nodedata/qz_event.h"
#include "nodedata/qz_node.h"
#include "session/device_type_lookup.h"
#include "session/lookup_failures.h"
#include "session/path_helpers.h"

namespace vorlix {

namespace {

const boost::regex& basePathPattern() {
  static const boost::regex pattern("^(\\/(qz|dev[0-9]+|session)\\/).*", boost::regex::icase);
  return pattern;
}

bool usableRate(double value) { return std::isfinite(value) && value > 0; }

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
  if (const auto known = knownTimeBase(base)) return *known;
  return readTimeBase(base);
}

std::optional<double> ClientSession::knownTimeBase(const std::string& base) {
  if (const auto cached = timeBases_.find(base); cached != timeBases_.end()) return cached->second;
  return lookupFailures_->recall(timeBaseNode(base));
}

double ClientSession::readTimeBase(const std::string& base) {
  const std::string node = timeBaseNode(base);
  const double read = readDeviceDouble(node);
  const double timeBase = serverClockScope(base) ? 1.0 / read : read;
  // A clock base of 0 would give an infinite time base; such a value is not
  // kept, so that a later call (after the retry interval) reads the node again.
  if (!usableRate(timeBase)) {
    VORLIX_LOG_THROTTLED(warning, 10) << "The time base " << timeBase << " s derived from " << node
                                      << " is not usable; the default of " << kDefaultTimeBase
                                      << " s per tick is used for " << base << ".";
    lookupFailures_->remember(node, kDefaultTimeBase);
    return kDefaultTimeBase;
  }
  timeBases_.emplace(base, timeBase);
  return timeBase;
}

void ClientSession::readTimeBaseAhead(const NodePath& path) {
  if (!connection_->isConnected()) return;
  std::string base;
  try {
    base = timeBaseScope(toLowerPath(path.str()));
    if (knownTimeBase(base)) return;
  } catch (...) {
    // No device, or a read that failed lately: the path's first value reports it.
    return;
  }
  try {
    readTimeBase(base);
  } catch (const ApiTimeoutException&) {
    // The server did not answer in time, so the subscription goes unsent; the
    // caller hears of it now, and the next subscription asks again.
    throw;
  } catch (...) {
    // Remembered; the path's first value reports it.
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
  const std::string node = NodePath("/" + device + "/system/properties/maxdemodrate").str();
  if (const auto recalled = lookupFailures_->recall(node)) return *recalled;
  const double rate = readDeviceDouble(node);
  if (usableRate(rate)) {
    maxDemodRates_.emplace(device, rate);
  } else {
    lookupFailures_->remember(node, rate);
  }
  return rate;
}

double ClientSession::readDeviceDouble(const std::string& node) {
  commandLogger_.logPath(LOG_GET_DOUBLE, node);
  try {
    return connection_->getDoubleData(NodePath(node));
  } catch (const ApiTimeoutException&) {
    // A server that was slow to answer may answer the next read in time.
    throw;
  } catch (...) {
    lookupFailures_->remember(node, std::current_exception());
    throw;
  }
}

std::string ClientSession::getDeviceFamilyFromPath(const std::string& path) {
  const std::string upper = toUpperPath(path);
  if (isWildcardPath(upper)) VORLIX_THROW(QZException("Device ID must not contain wildcards."));
  const std::string device = firstPathLevel(upper);
  if (!boost::algorithm::istarts_with(device, "DEV")) return {};
  return toString(getDeviceType(*this, device).getFamily());
}

}  // namespace vorlix
