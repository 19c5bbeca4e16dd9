// Value: a compile-time value of the sequencer language (a literal, a const,
// cvar, string or wave variable, a folded expression), one of int, unsigned int,
// bool, double or text, with the conversions every constant operation reads its
// operands through. A plain value type; copies are independent. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace vorlix::compiler {

enum class ValueType : int32_t {
  none = 0,  // no value; the content then holds the int 0
  integer = 1,
  unsignedInteger = 2,
  boolean = 3,
  floating = 4,
  string = 5,
};

class Value {
 public:
  using Content = std::variant<int32_t, uint32_t, bool, double, std::string>;

  Value() = default;
  Value(int32_t value) : type_(ValueType::integer), content_(value) {}
  Value(uint32_t value) : type_(ValueType::unsignedInteger), content_(value) {}
  Value(bool value) : type_(ValueType::boolean), content_(value) {}
  Value(double value) : type_(ValueType::floating), content_(value) {}
  Value(std::string value) : type_(ValueType::string), content_(std::move(value)) {}
  Value(const char* value) : Value(std::string(value)) {}

  ValueType type() const noexcept { return type_; }
  const Content& content() const noexcept { return content_; }

  // Every conversion throws ValueException ("unknown value type detected in ...
  // conversion") for a value of type none.

  // Numbers: not 0 (a double: not below the double epsilon in magnitude, NaN is
  // true); a text: exactly "true".
  bool toBool() const;
  // A text by the rules of std::stod: std::invalid_argument "invalid stod
  // argument", std::out_of_range "stod argument out of range".
  double toDouble() const;
  // 32-bit signed. Overflow raises boost::numeric::positive_overflow or
  // negative_overflow; a double from 2^31 to below 2^32 gives the bits of its
  // unsigned conversion (3000000000.0 is -1294967296); a NaN raises
  // boost::numeric::bad_numeric_cast. A text by the rules of std::stol on a 32-bit
  // long ("invalid stol argument", "stol argument out of range").
  int32_t toInt() const;
  // 32-bit unsigned, with the same overflow errors; a text by the rules of
  // std::stoul on a 32-bit unsigned long ("-1" is 4294967295; "invalid stoul
  // argument", "stoul argument out of range").
  uint32_t toUint() const;
  // Decimal digits; a bool "1" or "0"; a double as printf's "%f" writes it.
  std::string toString() const;

  // False when the types differ; doubles are equal when their difference is below
  // the double epsilon (never with a NaN). Two values of type none throw
  // ValueException ("unknown value type detected in comparison").
  bool operator==(const Value& other) const;

 private:
  ValueType type_ = ValueType::none;
  Content content_ = int32_t{0};
};

}  // namespace vorlix::compiler
