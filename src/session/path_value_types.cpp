/*
 * Judges each value type against the one remembered for its path, learning the type from the first
 * values.
 */
#include "session/path_value_types.h"

#include "nodedata/qz_event.h"

namespace vorlix {

PathValueTypes::Judgement PathValueTypes::judge(const std::string& key, uint32_t valueType) {
  if (valueType == QZ_VALUE_TYPE_ASYNC_REPLY) return {};
  const auto [entry, first] = types_.try_emplace(key, Entry{valueType, false});
  if (first) return {};
  Entry& known = entry->second;
  if (known.valueType == valueType) {
    known.confirmed = true;
    return {};
  }
  // Built before the entry is overwritten, because it must carry the type known until now.
  const Judgement judgement{known.confirmed ? Verdict::foreign : Verdict::retyped, known.valueType};
  if (!known.confirmed) known.valueType = valueType;
  return judgement;
}

}  // namespace vorlix
