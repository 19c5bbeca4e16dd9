// Parameter writes handed from API threads to a module thread. The API thread
// builds the write (makeParamWrite, makeTextWrite), which refuses at once what it
// can tell without the module thread (read-only parameters, texts that are no
// keyword of an integer parameter); the module thread runs it, and the write
// finds the class of its parameter by double dispatch: a value kind the class
// does not take is refused there with QZTypeMismatchException
// "Cannot set a <kind> to a <type> module parameter for the node <path>.".
//
// Threads: the make functions run on an API thread and touch only their
// arguments; the task runs on the module thread.
#pragma once

#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/task_queue.h"

namespace vorlix {

class CoreVectorData;
class ModuleParam;

namespace detail {

// A task that writes the value to the parameter; it shares the parameter, so the
// parameter outlives the task. One overload per value kind.
std::unique_ptr<threading::Task> makeModuleParamSetter(std::shared_ptr<ModuleParam> target, double value);
std::unique_ptr<threading::Task> makeModuleParamSetter(std::shared_ptr<ModuleParam> target, int64_t value);
std::unique_ptr<threading::Task> makeModuleParamSetter(std::shared_ptr<ModuleParam> target, std::string value);
std::unique_ptr<threading::Task> makeModuleParamSetter(std::shared_ptr<ModuleParam> target, std::complex<double> value);
std::unique_ptr<threading::Task> makeModuleParamSetter(std::shared_ptr<ModuleParam> target, CoreVectorData value);

// The integer value of a keyword written to an integer parameter, asked with the
// parameter's key; empty when the keyword is not one of its documented options.
using KeywordResolver = std::function<std::optional<int>(const std::string& key, const std::string& keyword)>;

// The write of a caller's value to a parameter, ready to queue. Throws
// QZAPIException "Path <callerPath> is read-only." for a read-only parameter.
std::unique_ptr<threading::Task> makeParamWrite(const std::shared_ptr<ModuleParam>& target,
                                                const std::string& callerPath, double value);
std::unique_ptr<threading::Task> makeParamWrite(const std::shared_ptr<ModuleParam>& target,
                                                const std::string& callerPath, int64_t value);
std::unique_ptr<threading::Task> makeParamWrite(const std::shared_ptr<ModuleParam>& target,
                                                const std::string& callerPath, std::complex<double> value);
std::unique_ptr<threading::Task> makeParamWrite(const std::shared_ptr<ModuleParam>& target,
                                                const std::string& callerPath, const CoreVectorData& value);

// The write of a text: a string parameter takes it as it is; for an integer
// parameter it is resolved as a keyword and its value is written (no match
// throws ApiInvalidKeywordException for the text); any other parameter throws
// QZAPIException "Path <callerPath> is not a string parameter.". A read-only
// parameter is refused as by makeParamWrite.
std::unique_ptr<threading::Task> makeTextWrite(const std::shared_ptr<ModuleParam>& target,
                                               const std::string& callerPath, std::string text,
                                               const KeywordResolver& resolveKeyword);

}  // namespace detail
}  // namespace vorlix
