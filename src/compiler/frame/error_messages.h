// The compiler's message catalogue: 246 numbered templates with the positional
// placeholders "%1%" to "%4%" (Boost.Format syntax). Built once when the library
// is loaded and read-only afterwards, so any thread may format from it.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace vorlix::compiler {

class ErrorMessages {
 public:
  using Argument = std::variant<long long, unsigned long long, double, std::string>;

  // The template of the id with the values put into its placeholders in order
  // (integers in decimal, doubles as a default output stream shows them, texts
  // unchanged). With no values the template itself comes back unformatted.
  // Throws std::out_of_range ("invalid map<K, T> key") for an id outside the
  // catalogue and boost::io::format_error when the number of values does not
  // match the template's placeholders.
  template <class... Values>
  static std::string format(int32_t id, const Values&... values) {
    return formatArguments(id, {toArgument(values)...});
  }

  // The number of templates (ids 0 to count() - 1).
  static size_t count();

 private:
  static std::string formatArguments(int32_t id, std::initializer_list<Argument> arguments);

  template <class T>
  static Argument toArgument(const T& value) {
    if constexpr (std::is_floating_point_v<T>) {
      return static_cast<double>(value);
    } else if constexpr (std::is_same_v<T, bool> || std::is_signed_v<T>) {
      return static_cast<long long>(value);
    } else if constexpr (std::is_unsigned_v<T>) {
      return static_cast<unsigned long long>(value);
    } else if constexpr (std::is_enum_v<T>) {
      return static_cast<long long>(value);
    } else {
      return std::string(std::string_view(value));
    }
  }
};

}  // namespace vorlix::compiler
