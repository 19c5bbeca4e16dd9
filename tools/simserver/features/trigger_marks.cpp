// The start option --trigger-every N,BITS (trigger_marks.h); the demodulator
// streams write the marks.
#include "simserver/features/trigger_marks.h"

#include <optional>
#include <string>

#include "simserver/features/feature.h"
#include "simserver/sim_server.h"

namespace vorlix::simserver {
namespace {

// Handles the option as text: the handler parses an argument to refuse a bad one and stores the
// string, and triggerMarks parses it again for whoever needs the marks. The feature object itself
// is a plain Feature.
constexpr const char* kOption = "--trigger-every";

// Splits at the first comma: "1000,5" gives every 1000 and bits 5. An N of 0 is refused, since
// every 0 stands for no marks.
std::optional<TriggerMarks> parseMarks(const std::string& argument) {
  const size_t comma = argument.find(',');
  if (comma == std::string::npos) return std::nullopt;
  TriggerMarks marks;
  uint64_t bits = 0;
  if (!parseUnsigned(argument.substr(0, comma), 1ull << 40, marks.every) || marks.every == 0) return std::nullopt;
  if (!parseUnsigned(argument.substr(comma + 1), 0xFFFFFFFFull, bits)) return std::nullopt;
  marks.bits = static_cast<uint32_t>(bits);
  return marks;
}

}  // namespace

// Without the option the result has every 0, so fieldAt gives 0 for every sample.
TriggerMarks triggerMarks(const SimServerOptions& options) {
  const auto found = options.featureArguments.find(kOption);
  if (found == options.featureArguments.end() || found->second.empty()) return {};
  return parseMarks(found->second.back()).value_or(TriggerMarks{});
}

FeatureInfo triggerMarksFeature() {
  return {"triggerMarks",
          {
              {kOption, "N,BITS",
               "every N-th sample of the demodulator streams carries BITS in its trigger field, all others 0 "
               "(not in --flood mode)",
               [](SimServerOptions& options, const std::string& argument, bool) {
                 if (!parseMarks(argument)) return false;
                 // Replaces the stored list, so the last use of the option wins.
                 options.featureArguments[kOption] = {argument};
                 return true;
               }},
          },
          [](SimServer&) -> std::unique_ptr<Feature> { return std::make_unique<Feature>(); }};
}

}  // namespace vorlix::simserver
