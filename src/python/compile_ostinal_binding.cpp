/*
 * Carries a compile call from Python to the compile entry and back. Options and keywords become
 * plain C++ strings while the interpreter lock is held, the compile runs on those strings without
 * it, and the two output strings become Python objects once it is held again. Each stage ends the
 * call when it fails, so bad options or keywords never start a compile.
 */
#include "python/compile_ostinal_binding.h"

#include "awg/compile_ostinal.h"
#include "python/argument_conversion.h"
#include "python/python_code.h"
#include "python/release_gil.h"

namespace vorlix {

namespace py = pybind11;

// The single text is tried first because a str is itself iterable and would otherwise be taken
// apart into characters. A list of "a" and "b" gives "a\nb\n"; an empty list gives an empty text.
std::string compileOptionsText(const py::handle& options) {
  if (std::optional<std::string> text = pathOrArrayArgument(options)) {
    return std::move(*text);
  }
  std::string joined;
  for (const py::handle element : options) {
    std::optional<std::string> option = pathOrArrayArgument(element);
    if (!option) {
      throw py::cast_error("Unable to cast Python instance to C++ type (compile in debug mode for details)");
    }
    joined += *option;
    joined += '\n';
  }
  return joined;
}

py::tuple compileOstinalBinding(const std::string& code, const std::string& devtype, const py::object& options,
                                uint64_t index, const py::kwargs& kwargs, const CompileEntry& entry) {
  const std::string optionsText = compileOptionsText(options);
  // json runs Python code: called through callPython (python_code.h).
  const py::module_ json = importPython("json");
  const std::string keywords = callPython(json.attr("dumps"), kwargs).cast<std::string>();

  // Declared outside the block so that the strings outlive the unlocked scope and are read only
  // after the lock is back.
  std::pair<std::string, std::string> output;
  {
    ReleaseGil unlocked;
    output = entry ? entry(code, devtype, optionsText, index, keywords)
                   : compileOstinal(code, devtype, optionsText, index, keywords);
  }

  // Strict decoding turns invalid UTF-8 in the result into a Python error instead of replacing
  // characters. The call returns a new reference, which reinterpret_steal below takes over without
  // counting it again.
  PyObject* decoded = PyUnicode_DecodeUTF8(output.second.data(), static_cast<Py_ssize_t>(output.second.size()),
                                           "strict");
  if (decoded == nullptr) throw py::error_already_set();
  const py::object extra = callPython(json.attr("loads"), py::reinterpret_steal<py::str>(decoded));
  // py::bytes and py::tuple raise RuntimeError "Could not allocate bytes object!"
  // and "Could not allocate tuple object!" when the interpreter has no memory.
  py::bytes elf(output.first.data(), output.first.size());
  py::tuple result(2);
  result[0] = std::move(elf);
  result[1] = extra;
  return result;
}

}  // namespace vorlix
