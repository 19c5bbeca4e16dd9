// The contents of an HDF5 file as h5py reads them (testdata/read_hdf5.py), for
// the tests of the HDF5 writer: groups, datasets with type, shape, layout and
// values, attributes. Missing paths fail the test and give empty answers.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace vorlix::testing {

class Hdf5Contents {
 public:
  explicit Hdf5Contents(const std::string& file);

  bool has(const std::string& path) const;
  // Names of the direct members of a group ("/" for the root), sorted.
  std::vector<std::string> children(const std::string& group) const;
  // The reader's record of a dataset or group.
  const boost::json::object& object(const std::string& path) const;
  // Dataset properties: "double", "uint64", "string-vlen-utf8", ...; shape;
  // "contiguous" or "chunked"; chunk shape (empty when not chunked); maximum
  // shape with -1 for unlimited; number of filters.
  std::string type(const std::string& path) const;
  std::vector<int64_t> shape(const std::string& path) const;
  std::string layout(const std::string& path) const;
  std::vector<int64_t> chunks(const std::string& path) const;
  std::vector<int64_t> maxShape(const std::string& path) const;
  int64_t filters(const std::string& path) const;
  // Values of a one-dimensional dataset (NaN for a stored NaN), or row by row.
  std::vector<double> numbers(const std::string& path) const;
  std::vector<uint64_t> unsignedValues(const std::string& path) const;
  std::vector<int64_t> signedValues(const std::string& path) const;
  std::vector<std::string> texts(const std::string& path) const;
  std::vector<std::vector<double>> rows(const std::string& path) const;
  // Attributes of an object ("/" for the root) as (name, value text) in listing
  // order; numbers as their JSON text; and (name, type) likewise.
  std::vector<std::pair<std::string, std::string>> attributes(const std::string& path) const;
  std::vector<std::pair<std::string, std::string>> attributeTypes(const std::string& path) const;
  // A compound dataset: (member, offset, member type) in member order; item size;
  // the values of the first element by member; the stored bytes in hexadecimal.
  std::vector<std::tuple<std::string, int64_t, std::string>> members(const std::string& path) const;
  int64_t itemSize(const std::string& path) const;
  const boost::json::object& record(const std::string& path) const;
  std::string storedBytes(const std::string& path) const;

  const boost::json::value& json() const noexcept { return json_; }

 private:
  // (name, the reader's entry `column`) of every attribute of an object.
  std::vector<std::pair<std::string, std::string>> attributeColumn(const std::string& path, size_t column) const;

  boost::json::value json_;
};

}  // namespace vorlix::testing
