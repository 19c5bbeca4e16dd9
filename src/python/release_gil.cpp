#include "python/release_gil.h"

#include "python/python_code.h"

namespace vorlix {

ReleaseGil::ReleaseGil() noexcept : state_(PyEval_SaveThread()) {}

ReleaseGil::~ReleaseGil() {
  // Parks the thread when the interpreter finalizes (python_code.h).
  withPythonCode([&] { PyEval_RestoreThread(state_); });
}

}  // namespace vorlix
