/*
 * Runs a Python reader once, in the constructor, and answers later questions from the JSON it
 * returned. That JSON has an "objects" map keyed by path and a top-level "attrs" list for the
 * root, so the root takes a branch of its own in several methods. Accessors of a single object go
 * through object(), which records a test failure for an unknown path and returns an empty object;
 * the accessor then misses its key and gives an empty result or -1. If the JSON is no object at
 * all, nothing exists, not even the root.
 */
#include "save/hdf5/testsupport/hdf5_contents.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <limits>
#include <tuple>

#include "save/testsupport/save_test_util.h"

namespace vorlix::testing {
namespace {

// Static, so that object() and record() can return a reference to it that stays valid after the
// call.
const boost::json::object& emptyObject() {
  static const boost::json::object empty;
  return empty;
}

// A value that is no array, such as null, gives an empty vector. An item given as text becomes -1,
// which is how maxShape marks an unlimited dimension.
std::vector<int64_t> integersOf(const boost::json::value& value) {
  std::vector<int64_t> result;
  if (!value.is_array()) return result;
  for (const auto& item : value.as_array()) result.push_back(item.is_string() ? -1 : item.to_number<int64_t>());
  return result;
}

// JSON has no NaN, so null stands for it. Numbers stored as integers are converted to double as
// well.
double numberOf(const boost::json::value& value) {
  if (value.is_null()) return std::numeric_limits<double>::quiet_NaN();
  return value.to_number<double>();
}

// A string comes back bare, without the quotes that serialize would put around it; the number 3
// gives the text 3.
std::string textOf(const boost::json::value& value) {
  if (value.is_string()) return std::string(value.as_string());
  return boost::json::serialize(value);
}

}  // namespace

Hdf5Contents::Hdf5Contents(const std::string& file) : json_(runPythonReader("read_hdf5.py", {file})) {}

bool Hdf5Contents::has(const std::string& path) const {
  if (!json_.is_object()) return false;
  if (path == "/") return true;
  return json_.at("objects").as_object().contains(path);
}

std::vector<std::string> Hdf5Contents::children(const std::string& group) const {
  std::vector<std::string> names;
  if (!json_.is_object()) return names;
  // The closing slash keeps out siblings that merely begin alike: for "/a" the prefix is "/a/",
  // which "/ab" does not start with.
  const std::string prefix = group == "/" ? "/" : group + "/";
  for (const auto& entry : json_.at("objects").as_object()) {
    const std::string path(entry.key());
    // For the group "/a", the path "/a/b" passes and gives "b". "/a" itself is too short, and
    // "/a/b/c" has a further slash after the prefix, so deeper descendants are left out.
    if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
        path.find('/', prefix.size()) == std::string::npos) {
      names.push_back(path.substr(prefix.size()));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

const boost::json::object& Hdf5Contents::object(const std::string& path) const {
  // The root is refused here although has("/") is true: its attributes lie at the top level of the
  // JSON, where attributeColumn reads them. ADD_FAILURE does not end the test, so a value must
  // still be returned.
  if (!has(path) || path == "/") {
    ADD_FAILURE() << "no object " << path << " in the file";
    return emptyObject();
  }
  return json_.at("objects").at(path).as_object();
}

std::string Hdf5Contents::type(const std::string& path) const {
  const auto& o = object(path);
  return o.contains("type") ? std::string(o.at("type").as_string()) : std::string();
}

std::vector<int64_t> Hdf5Contents::shape(const std::string& path) const {
  const auto& o = object(path);
  return o.contains("shape") ? integersOf(o.at("shape")) : std::vector<int64_t>{};
}

std::string Hdf5Contents::layout(const std::string& path) const {
  const auto& o = object(path);
  return o.contains("layout") ? std::string(o.at("layout").as_string()) : std::string();
}

std::vector<int64_t> Hdf5Contents::chunks(const std::string& path) const {
  const auto& o = object(path);
  return o.contains("chunks") ? integersOf(o.at("chunks")) : std::vector<int64_t>{};
}

std::vector<int64_t> Hdf5Contents::maxShape(const std::string& path) const {
  const auto& o = object(path);
  return o.contains("maxshape") ? integersOf(o.at("maxshape")) : std::vector<int64_t>{};
}

int64_t Hdf5Contents::filters(const std::string& path) const {
  const auto& o = object(path);
  // -1 tells an object without this entry from a dataset that has 0 filters.
  return o.contains("filters") ? o.at("filters").to_number<int64_t>() : -1;
}

std::vector<double> Hdf5Contents::numbers(const std::string& path) const {
  std::vector<double> result;
  const auto& o = object(path);
  if (!o.contains("values")) return result;
  for (const auto& v : o.at("values").as_array()) result.push_back(numberOf(v));
  return result;
}

std::vector<uint64_t> Hdf5Contents::unsignedValues(const std::string& path) const {
  std::vector<uint64_t> result;
  const auto& o = object(path);
  if (!o.contains("values")) return result;
  // Converting straight to uint64_t keeps integers above 2^53 exact, which numbers() would round
  // to a double. to_number throws for a value that does not fit, such as a negative one.
  for (const auto& v : o.at("values").as_array()) result.push_back(v.to_number<uint64_t>());
  return result;
}

std::vector<int64_t> Hdf5Contents::signedValues(const std::string& path) const {
  std::vector<int64_t> result;
  const auto& o = object(path);
  if (!o.contains("values")) return result;
  for (const auto& v : o.at("values").as_array()) result.push_back(v.to_number<int64_t>());
  return result;
}

std::vector<std::string> Hdf5Contents::texts(const std::string& path) const {
  std::vector<std::string> result;
  const auto& o = object(path);
  if (!o.contains("values")) return result;
  for (const auto& v : o.at("values").as_array()) result.push_back(textOf(v));
  return result;
}

std::vector<std::vector<double>> Hdf5Contents::rows(const std::string& path) const {
  std::vector<std::vector<double>> result;
  const auto& o = object(path);
  if (!o.contains("values")) return result;
  // Each item must itself be an array; a row keeps its own length, and a null in it becomes NaN as
  // in numbers().
  for (const auto& row : o.at("values").as_array()) {
    std::vector<double> values;
    for (const auto& v : row.as_array()) values.push_back(numberOf(v));
    result.push_back(std::move(values));
  }
  return result;
}

std::vector<std::pair<std::string, std::string>> Hdf5Contents::attributeColumn(const std::string& path,
                                                                              size_t column) const {
  std::vector<std::pair<std::string, std::string>> result;
  if (!json_.is_object()) return result;
  // Starts at the root's list and is pointed at the object's own list for other paths. An object
  // without attributes gives an empty result and no test failure.
  const boost::json::value* list = &json_.at("attrs");
  if (path != "/") {
    const auto& o = object(path);
    if (!o.contains("attrs")) return result;
    list = &o.at("attrs");
  }
  // An entry is an array with the name at 0, the value at 1 and the type at 2; the callers pass
  // column 1 or 2.
  for (const auto& a : list->as_array()) result.emplace_back(textOf(a.at(0)), textOf(a.at(column)));
  return result;
}

std::vector<std::pair<std::string, std::string>> Hdf5Contents::attributes(const std::string& path) const {
  return attributeColumn(path, 1);
}

std::vector<std::pair<std::string, std::string>> Hdf5Contents::attributeTypes(const std::string& path) const {
  return attributeColumn(path, 2);
}

std::vector<std::tuple<std::string, int64_t, std::string>> Hdf5Contents::members(const std::string& path) const {
  std::vector<std::tuple<std::string, int64_t, std::string>> result;
  const auto& o = object(path);
  if (!o.contains("members")) return result;
  for (const auto& m : o.at("members").as_array()) {
    result.emplace_back(textOf(m.at(0)), m.at(1).to_number<int64_t>(), textOf(m.at(2)));
  }
  return result;
}

int64_t Hdf5Contents::itemSize(const std::string& path) const {
  const auto& o = object(path);
  return o.contains("itemsize") ? o.at("itemsize").to_number<int64_t>() : -1;
}

const boost::json::object& Hdf5Contents::record(const std::string& path) const {
  const auto& o = object(path);
  // A group or an empty dataset has no first element and gives the empty object without failing
  // the test. Otherwise the returned reference points into json_ and lives only as long as this
  // reader.
  if (!o.contains("values") || o.at("values").as_array().empty()) return emptyObject();
  return o.at("values").as_array().at(0).as_object();
}

std::string Hdf5Contents::storedBytes(const std::string& path) const {
  const auto& o = object(path);
  return o.contains("stored") ? std::string(o.at("stored").as_string()) : std::string();
}

}  // namespace vorlix::testing
