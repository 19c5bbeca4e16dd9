// ReleaseGil: releases the interpreter lock for one scope and takes it back when
// the scope ends, also when an exception leaves it. Only blocking work that
// touches no Python object may run inside.
#pragma once

#include <Python.h>

namespace vorlix {

class ReleaseGil {
 public:
  ReleaseGil() noexcept : state_(PyEval_SaveThread()) {}
  ~ReleaseGil() { PyEval_RestoreThread(state_); }
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace vorlix
