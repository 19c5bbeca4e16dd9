// The exceptions of the HDF5 layer. Every failure of an HDF5 file operation of
// the HDF5 writer is one of these, by the kind of object that failed; the text
// is the operation's message followed by a blank and the description of the
// innermost error of the HDF5 library's error stack (or ": Unknown HDF5 error"
// when the stack holds none). They are no QZException: a save passes them to
// its caller unchanged. Thrown and caught on any thread.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace vorlix::h5 {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

#define VORLIX_H5_EXCEPTION(Name)                                    \
  class Name : public Exception {                                    \
   public:                                                           \
    explicit Name(std::string message) : Exception(std::move(message)) {} \
  }

VORLIX_H5_EXCEPTION(FileException);
VORLIX_H5_EXCEPTION(GroupException);
VORLIX_H5_EXCEPTION(DataSetException);
VORLIX_H5_EXCEPTION(DataSpaceException);
VORLIX_H5_EXCEPTION(DataTypeException);
VORLIX_H5_EXCEPTION(PropertyException);
VORLIX_H5_EXCEPTION(AttributeException);

#undef VORLIX_H5_EXCEPTION

}  // namespace vorlix::h5
