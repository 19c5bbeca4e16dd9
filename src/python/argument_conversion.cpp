/*
 * Turns Python arguments into C++ values and passes them to the session's setters. itemPairs reads
 * an item list by index, convertPairs classifies each value and copies what it borrows, and
 * writeItems sends the results with the interpreter lock released. That order matters: after
 * conversion no item points into a Python object, so writing needs no lock. checkItemPaths and
 * refuseResetNodes judge paths without writing, so a caller can reject a whole list before its
 * first item is sent. The listing helpers fold a positional word and keywords into one flag word.
 */
#include "python/argument_conversion.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string_view>

#include "foundation/node_path.h"
#include "foundation/path_patterns.h"
#include "foundation/qz_exception.h"
#include "python/list_nodes_flags.h"
#include "python/python_code.h"
#include "python/release_gil.h"
#include "session/api_session.h"

namespace vorlix {

namespace py = pybind11;

namespace {

// A Python error raised while testing a value only means "not of this kind".
template <class T>
std::optional<T> clearedNothing() {
  // An error left pending would surface in a later, unrelated Python call.
  PyErr_Clear();
  return std::nullopt;
}

bool isIntegral(const py::handle& value) {
  // Kept for the life of the process, like the module it comes from.
  static const py::handle integral = py::object(importPython("numbers").attr("Integral")).release();
  // The test runs Python code: the class's __instancecheck__.
  return withPythonCode([&] { return PyObject_IsInstance(value.ptr(), integral.ptr()); }) == 1;
}

std::string cutAtNul(std::string text) {
  const size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return text;
}

}  // namespace

void VectorArgument::takeCopy() {
  // Three elements of 8 bytes take 24 bytes. The buffer hangs on a shared pointer, so copying or
  // moving the argument keeps the same buffer and `data` stays valid.
  const uint64_t bytes = count * elementTypeSize(elementType);
  const auto* begin = static_cast<const uint8_t*>(data);
  copy = std::make_shared<std::vector<uint8_t>>(begin, begin + bytes);
  data = copy->data();
}

bool isArray(const py::handle& value) {
  if (!py::hasattr(value, "ndim")) return false;
  // numpy scalars report an ndim of 0 and so pass as plain values.
  return py::cast<int32_t>(value.attr("ndim")) != 0;
}

std::optional<double> optionalDouble(const py::handle& value) {
  // A one-element numpy array can convert to float too, so without this test first it would count
  // as a scalar.
  if (isArray(value)) return std::nullopt;
  const double result = PyFloat_AsDouble(value.ptr());
  // -1.0 is both the error mark and a possible result; only a pending Python error tells them
  // apart, so a genuine -1.0 is returned.
  if (result == -1.0 && PyErr_Occurred()) return clearedNothing<double>();
  return result;
}

std::optional<std::complex<double>> optionalComplex(const py::handle& value) {
  if (isArray(value)) return std::nullopt;
  const Py_complex result = PyComplex_AsCComplex(value.ptr());
  if (result.real == -1.0 && PyErr_Occurred()) return clearedNothing<std::complex<double>>();
  return std::complex<double>(result.real, result.imag);
}

std::optional<std::string> optionalText(const py::handle& value) {
  if (isArray(value) || !PyUnicode_Check(value.ptr())) return std::nullopt;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  // A str with a lone surrogate, for example, cannot be encoded as UTF-8.
  if (utf8 == nullptr) return clearedNothing<std::string>();
  // The explicit size keeps embedded NULs; convertPairs cuts them off for item lists.
  return std::string(utf8, static_cast<size_t>(size));
}

std::optional<std::string> pathOrArrayArgument(const py::handle& value) {
  if (isArray(value)) return std::nullopt;
  if (PyBytes_Check(value.ptr())) return std::string(py::reinterpret_borrow<py::bytes>(value));
  return optionalText(value);
}

std::optional<NodeValue> classifyScalarValue(const py::handle& value) {
  // The order decides the type, because an integer also converts to double and a double to
  // complex. 3 and True stop here as int64, 2.5 becomes a double, and 1+2j fails the double test
  // and becomes complex. An integer outside the int64 range raises a cast error here instead of
  // falling through to double.
  if (isIntegral(value)) return py::cast<int64_t>(value);
  if (auto real = optionalDouble(value)) return *real;
  if (auto complex = optionalComplex(value)) return *complex;
  if (auto text = optionalText(value)) return std::move(*text);
  return std::nullopt;
}

NodeValue classifyValue(const py::handle& value) {
  if (std::optional<NodeValue> scalar = classifyScalarValue(value)) return std::move(*scalar);
  return numpyArrayToVector(value);
}

std::vector<std::pair<std::string, py::object>> itemPairs(const py::handle& items) {
  const Py_ssize_t n = PyObject_Length(items.ptr());
  if (n < 0) throw py::error_already_set();
  std::vector<std::pair<std::string, py::object>> pairs;
  pairs.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const py::object pair = items[py::int_(i)];
    if (!py::isinstance<py::iterable>(pair)) {
      throw py::type_error("Object of type '" + py::cast<std::string>(py::type::handle_of(pair).attr("__name__")) +
                           "' is not an instance of 'iterable'");
    }
    // Being iterable does not imply having a length: a generator passes the test above and raises
    // TypeError here.
    const Py_ssize_t length = PyObject_Length(pair.ptr());
    if (length < 0) throw py::error_already_set();
    if (length != 2) VORLIX_THROW(QZException("Path and value must form a pair in the list."));
    // Joining on an empty string serves both path forms: a str is joined from its own characters
    // and comes out unchanged, while ["/dev1", "/x"] becomes "/dev1/x".
    pairs.emplace_back(py::cast<std::string>(py::str("").attr("join")(pair[py::int_(0)])), pair[py::int_(1)]);
  }
  return pairs;
}

std::vector<SetItem> convertItems(const py::handle& items) { return convertPairs(itemPairs(items)); }

std::vector<SetItem> convertPairs(std::vector<std::pair<std::string, py::object>> pairs) {
  std::vector<SetItem> result;
  result.reserve(pairs.size());
  for (auto& [path, object] : pairs) {
    SetItem item{std::move(path), classifyValue(object)};
    if (auto* text = std::get_if<std::string>(&item.value)) *text = cutAtNul(std::move(*text));
    // The vector may still borrow from the Python object, whose reference in `pairs` goes away
    // once the conversion is over.
    if (auto* vector = std::get_if<VectorArgument>(&item.value)) vector->takeCopy();
    result.push_back(std::move(item));
  }
  return result;
}

std::string textArgument(const py::handle& value) { return py::cast<std::string>(value); }

void checkItemPaths(const std::vector<SetItem>& items) {
  for (const SetItem& item : items) {
    if (std::holds_alternative<VectorArgument>(item.value) && item.path.find('*') != std::string::npos) {
      VORLIX_THROW(QZInternalException("Setting vector to wildcard paths is not supported."));
    }
    // Constructed only for the check its constructor makes; the object itself is not needed.
    static_cast<void>(NodePath(item.path));
  }
}

void refuseResetNodes(const std::vector<std::string>& paths) {
  static constexpr std::array<std::string_view, 3> kResetTails = {"/SYSTEM/SHUTDOWN", "/RAW/SYSTEM/RESTART",
                                                                  "/FEATURES/CODE"};
  for (const std::string& path : paths) {
    const std::string upper = toUpperPath(path);
    // Searching from index 1 skips the leading slash. In "/DEV1/SYSTEM/SHUTDOWN" the slash is
    // found at 5, so the tail is "/SYSTEM/SHUTDOWN". A path with one level has an empty tail,
    // which equals no candidate.
    const size_t tailStart = upper.empty() ? std::string::npos : upper.find('/', 1);
    const std::string_view tail =
        tailStart == std::string::npos ? std::string_view() : std::string_view(upper).substr(tailStart);
    bool reset = false;
    if (upper.find('*') == std::string::npos) {
      for (std::string_view candidate : kResetTails) reset = reset || tail == candidate;
    } else {
      // A wildcard refuses what it would reach: each reset node below a device
      // level that the path's own first level matches.
      std::string device = upper.substr(1, tailStart == std::string::npos ? std::string::npos : tailStart - 1);
      for (char& c : device) {
        if (c == '*') c = '0';
      }
      const boost::regex pattern = pathToRegex(upper);
      for (std::string_view candidate : kResetTails) {
        reset = reset || boost::regex_match("/" + device + std::string(candidate), pattern);
      }
    }
    if (reset) throw py::value_error("Nodes that trigger a device reset may not be set within a transaction. ");
  }
}

void writeItems(const std::shared_ptr<ApiSession>& owner, const std::vector<SetItem>& items, bool transactional) {
  // The strong reference keeps the session alive while the lock is released,
  // whatever other threads do with the objects that own it.
  const std::shared_ptr<ApiSession> session = owner;
  // Declared after `session`, so it is destroyed first and the lock is back before the strong
  // reference is dropped. Nothing below may touch a Python object.
  ReleaseGil unlocked;
  // A setter that throws ends the loop: earlier items have already been passed on and later ones
  // are not.
  for (const SetItem& item : items) {
    const std::string& path = item.path;
    std::visit(
        [&](const auto& value) {
          using V = std::decay_t<decltype(value)>;
          // The branches are chosen at compile time because each setter call must compile only for
          // its own type; the last branch takes the vector.
          if constexpr (std::is_same_v<V, int64_t>) {
            transactional ? session->transactionalSetInt(path, value) : session->setInt(path, value);
          } else if constexpr (std::is_same_v<V, double>) {
            transactional ? session->transactionalSetDouble(path, value) : session->setDouble(path, value);
          } else if constexpr (std::is_same_v<V, std::complex<double>>) {
            transactional ? session->transactionalSetComplex(path, value) : session->setComplex(path, value);
          } else if constexpr (std::is_same_v<V, std::string>) {
            const std::vector<uint8_t> bytes(value.begin(), value.end());
            transactional ? session->transactionalSetBytes(path, bytes) : session->setByte(path, bytes);
          } else {
            transactional ? session->transactionalSetVector(path, value.data, value.elementType, value.count)
                          : session->setVector(path, value.data, value.elementType, value.count);
          }
        },
        item.value);
  }
}

uint32_t listingFlags(ListingKind kind, const py::args& args, const py::kwargs& kwargs, const char* tooMany) {
  const bool json = kind == ListingKind::json;
  const uint32_t defaultFlags = json ? QZ_LIST_NODES_ALL : QZ_LIST_NODES_ABSOLUTE;
  // The first argument is converted before the count is checked, so a bad flag word is reported
  // ahead of a surplus argument.
  const uint32_t flags = args.empty() ? defaultFlags : py::cast<uint32_t>(args[0]);
  if (args.size() > 1) throw py::type_error(tooMany);
  constexpr uint32_t kEnforcedByJson = QZ_LIST_NODES_RECURSIVE | QZ_LIST_NODES_ABSOLUTE | QZ_LIST_NODES_LEAVESONLY;
  return parseListFlagKeywords(flags, kwargs, json ? ~kEnforcedByJson : ~0u);
}

// The limit is applied in 64 bits, before narrowing; otherwise 4294967296 could turn into 0
// instead of 6.
int logSeverityOf(uint64_t severity) { return static_cast<int>(std::min<uint64_t>(severity, 6)); }

std::optional<bool> keywordTruth(const py::handle& value) {
  if (isArray(value)) return std::nullopt;
  if (value.ptr() == Py_True) return true;
  if (value.ptr() == Py_False || value.is_none()) return false;
  PyNumberMethods* number = Py_TYPE(value.ptr())->tp_as_number;
  // The slot is read directly because Python's general truth test also accepts objects that only
  // have a length. A str or list therefore yields nothing, while the integer 2 yields true.
  if (number == nullptr || number->nb_bool == nullptr) return std::nullopt;
  const int truth = number->nb_bool(value.ptr());
  if (truth < 0) return clearedNothing<bool>();
  return truth == 1;
}

uint32_t parseListFlagKeywords(uint32_t flags, const py::dict& keywords, uint32_t allowedMask) {
  static const std::map<std::string, uint32_t> kFlags = {
      {"recursive", QZ_LIST_NODES_RECURSIVE},
      {"absolute", QZ_LIST_NODES_ABSOLUTE},
      {"leafsonly", QZ_LIST_NODES_LEAVESONLY},
      {"leavesonly", QZ_LIST_NODES_LEAVESONLY},
      {"settingsonly", QZ_LIST_NODES_SETTINGSONLY},
      {"streamingonly", QZ_LIST_NODES_STREAMINGONLY},
      {"subscribedonly", QZ_LIST_NODES_SUBSCRIBEDONLY},
      {"basechannel", QZ_LIST_NODES_BASECHANNEL},
      {"basechannelonly", QZ_LIST_NODES_BASECHANNEL},
      {"getonly", QZ_LIST_NODES_GETONLY},
      {"excludestreaming", QZ_LIST_NODES_EXCLUDESTREAMING},
      {"excludevectors", QZ_LIST_NODES_EXCLUDEVECTORS},
  };
  // Collected first, so "all" takes effect before the other flags whatever the keyword order.
  std::map<std::string, bool> values;
  for (const auto& [key, value] : keywords) {
    const std::optional<bool> truth = keywordTruth(value);
    if (!PyUnicode_Check(key.ptr()) || !truth) throw py::cast_error(
        "Unable to cast Python instance to C++ type (compile in debug mode for details)");
    values[py::cast<std::string>(key)] = *truth;
  }
  if (const auto all = values.find("all"); all != values.end()) {
    // A true "all" drops the defaults and the positional word too; a false one changes nothing. It
    // is removed here because it has no bit in the table.
    if (all->second) flags = 0;
    values.erase(all);
  }
  // The map runs in key order, so when two spellings of one bit disagree the later key wins:
  // "leavesonly" over "leafsonly".
  for (const auto& [key, on] : values) {
    const auto it = kFlags.find(key);
    if (it == kFlags.end() || (it->second & allowedMask) == 0) {
      throw py::type_error("got an unexpected flag '" + key + "'");
    }
    // Clearing the bit first lets a false keyword switch off a default: with the absolute bit set,
    // absolute=False removes it.
    flags = (flags & ~it->second) | (on ? it->second : 0);
  }
  return flags;
}

}  // namespace vorlix
