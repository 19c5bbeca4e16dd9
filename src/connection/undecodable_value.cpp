/*
 * Marks an exception by attaching an error_info entry under a tag type local to this source; the
 * query tests whether the entry exists, not its bool.
 */
#include "connection/undecodable_value.h"

#include <boost/exception/exception.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/exception/info.hpp>

namespace vorlix {
namespace {

using UndecodableValueInfo = boost::error_info<struct UndecodableValueTag, bool>;

}  // namespace

void markUndecodableValue(boost::exception& error) { error << UndecodableValueInfo(true); }

bool isUndecodableValue(const boost::exception& error) noexcept {
  return boost::get_error_info<UndecodableValueInfo>(error) != nullptr;
}

}  // namespace vorlix
