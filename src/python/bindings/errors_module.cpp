// The errors submodule: one class per kind of failure, all derived from
// CoreError, and the one table that maps the library's exceptions onto them.
#include <Python.h>

#include <string>

#include "foundation/qz_exception.h"
#include "python/bindings/bindings.h"

namespace vorlix {

namespace py = pybind11;

namespace {

// The classes live for the whole process, like the interpreter's own.
struct ErrorClasses {
  // These handles own no reference. They are null until defineErrorsModule fills them, and stay
  // valid afterwards because makeErrorClass never gives back the reference it receives on creating
  // a class.
  py::handle core, timeout, connection, readOnly, notFound, deviceInUse, deviceNotFound, invalidArgument,
      invalidKeyword, deviceInterface, sampleLoss;
};

ErrorClasses& classes() {
  static ErrorClasses instance;
  return instance;
}

// Reads self.args[index] and falls back to None when args cannot be read or is too short. For args
// of ("lost", 32780), index 1 gives 32780 and index 2 gives None.
py::object firstArgument(const py::handle& self, size_t index) {
  try {
    const py::tuple args(py::getattr(self, "args"));
    if (args.size() > index) return args[index];
  } catch (const py::error_already_set&) {
    PyErr_Clear();
  }
  return py::none();
}

// The order of the bases sets the method lookup. TimeoutError lists the builtin first and
// CoreError second, so a handler for either one catches it.
py::handle makeErrorClass(py::module_& errors, const char* name, const char* doc, py::handle base,
                          py::handle secondBase = py::handle()) {
  const std::string qualified = py::cast<std::string>(errors.attr("__name__")) + "." + name;
  py::tuple bases = secondBase ? py::make_tuple(base, secondBase) : py::make_tuple(base);
  PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases.ptr(), nullptr);
  // The Python error is dropped and a C++ exception takes its place, which createCoreModule
  // reports as an ImportError.
  if (cls == nullptr) {
    PyErr_Clear();
    throw std::runtime_error(std::string("Error creating exception \"") + name + "\"");
  }
  py::handle type(cls);
  // Each class gets its own __str__, as inheriting CoreError's would not be enough: where a
  // builtin such as TimeoutError comes first, OSError's version would win and format the message
  // as an errno.
  type.attr("__str__") = py::cpp_function(
      [](const py::handle& self) {
        const py::object message = firstArgument(self, 0);
        // Only an error raised without arguments prints as empty text here. An explicit None
        // argument goes on to py::str and prints as "None".
        if (message.is_none() && PyTuple_Size(py::getattr(self, "args").ptr()) == 0) return py::str("");
        try {
          return py::str(message);
        } catch (const py::error_already_set&) {
          PyErr_Clear();
          return py::str("");
        }
      },
      py::is_method(type));
  const py::object property = py::module_::import("builtins").attr("property");
  // With None for setter and deleter, code is read-only. It is None when the error was raised from
  // Python with fewer than two arguments.
  type.attr("code") = property(py::cpp_function([](const py::handle& self) { return firstArgument(self, 1); }),
                               py::none(), py::none(), "Error code.\n\n:rtype: int");
  return type;
}

void raiseCoreError(py::handle cls, const QZException& error) {
  const char* what = error.what();
  // Decoding with "replace" keeps a message that is not valid UTF-8 from raising a second error in
  // place of the first.
  py::object message = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(what, static_cast<Py_ssize_t>(std::char_traits<char>::length(what)), "replace"));
  const py::tuple value = py::make_tuple(message, py::int_(static_cast<uint32_t>(error.getCode())));
  // Python unpacks a tuple value into constructor arguments, so args becomes (message, code), the
  // layout that __str__ and code rely on.
  PyErr_SetObject(cls.ptr(), value.ptr());
}

// The class of a failure by its result code.
py::handle classOfCode(uint32_t code) {
  const ErrorClasses& c = classes();
  switch (code) {
    case 0x4003: return c.notFound;
    case 0x4005: return c.invalidKeyword;
    case 0x800C:
    case 0x801D: return c.connection;
    case 0x800D:
    case 0x8017: return c.timeout;
    case 0x8013: return c.readOnly;
    case 0x8014:
    case 0x801B: return c.deviceNotFound;
    case 0x8015: return c.deviceInUse;
    case 0x8016: return c.deviceInterface;
    case 0x801C:
    case 0x801F: return c.invalidArgument;
    // A code without a case still raises CoreError, so no QZException is lost for want of an
    // entry.
    default: return c.core;
  }
}

// The two specific types must be caught before QZException, which would otherwise take them and
// choose by code alone. Any other exception leaves this function through the rethrow, and pybind11
// passes it to the next translator.
void translateCoreException(std::exception_ptr pending) {
  if (!pending) return;
  try {
    std::rethrow_exception(pending);
  } catch (const QZAPISampleLoss& error) {
    raiseCoreError(classes().sampleLoss, error);
  } catch (const QZTimeoutException& error) {
    raiseCoreError(classes().timeout, error);
  } catch (const QZException& error) {
    raiseCoreError(classOfCode(static_cast<uint32_t>(error.getCode())), error);
  }
}

}  // namespace

void defineErrorsModule(py::module_& module) {
  py::module_ errors = module.def_submodule("errors", "vorlix.core exception classes.");
  ErrorClasses& c = classes();
  // A repeated call reuses the existing classes, so handlers that already refer to them keep
  // matching.
  if (!c.core) {
    const py::handle builtins = py::module_::import("builtins").release();
    // CoreError has to come first because every class below takes it as a base.
    c.core = makeErrorClass(errors, "CoreError", "Base error class for all vorlix.core exceptions.",
                            builtins.attr("RuntimeError"));
    c.timeout = makeErrorClass(errors, "TimeoutError", "Timeout expired.", builtins.attr("TimeoutError"), c.core);
    c.connection =
        makeErrorClass(errors, "ConnectionError", "Connection error.", builtins.attr("ConnectionError"), c.core);
    c.readOnly = makeErrorClass(errors, "ReadOnlyError", "Attempted to write to a read-only node.", c.core);
    c.notFound = makeErrorClass(errors, "NotFoundError", "Value or node not found.", c.core);
    c.deviceInUse = makeErrorClass(errors, "DeviceInUseError", "Device is already in use.", c.core);
    c.deviceNotFound = makeErrorClass(errors, "DeviceNotFoundError", "Device not found.", c.core);
    c.invalidArgument = makeErrorClass(errors, "InvalidArgumentError", "Invalid argument received.", c.core);
    c.invalidKeyword = makeErrorClass(errors, "InvalidKeywordError", "Unknown keyword.", c.core);
    c.deviceInterface = makeErrorClass(errors, "DeviceInterfaceError",
                                       "Device does not support the specified interface.", c.core);
    c.sampleLoss = makeErrorClass(errors, "SampleLossError", "Sample loss found.", builtins.attr("EOFError"), c.core);
  }
  const std::pair<const char*, py::handle> all[] = {
      {"CoreError", c.core},           {"TimeoutError", c.timeout},
      {"ConnectionError", c.connection}, {"ReadOnlyError", c.readOnly},
      {"NotFoundError", c.notFound},   {"DeviceInUseError", c.deviceInUse},
      {"DeviceNotFoundError", c.deviceNotFound}, {"InvalidArgumentError", c.invalidArgument},
      {"InvalidKeywordError", c.invalidKeyword}, {"DeviceInterfaceError", c.deviceInterface},
      {"SampleLossError", c.sampleLoss},
  };
  for (const auto& [name, cls] : all) errors.attr(name) = cls;
  py::register_exception_translator(&translateCoreException);
}

}  // namespace vorlix
