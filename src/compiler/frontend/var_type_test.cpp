/*
 * Pins down the results of the type table, the precedence of value kinds and the printed names.
 * The cases concentrate on what a reader would not expect: results that change with the operand
 * order, and values outside the enums.
 */
#include "compiler/frontend/var_type.h"

#include <gtest/gtest.h>

#include "compiler/frame/compiler_exceptions.h"
#include "foundation/testsupport/expect_throw.h"

namespace vorlix::compiler {
namespace {

// The first seven rows each hold a pair with its operands swapped. Some agree, such as const and
// cvar, which give cvar either way; others do not, such as wave with void, which is void, against
// void with wave, which is wave.
TEST(VarType, CombinationDependsOnTheOperandOrder) {
  struct Case {
    VarType left;
    VarType right;
    VarType result;
  };
  const Case cases[] = {
      {VarType::const_, VarType::string, VarType::wave},   {VarType::string, VarType::const_, VarType::string},
      {VarType::cvar, VarType::string, VarType::wave},     {VarType::string, VarType::cvar, VarType::string},
      {VarType::const_, VarType::void_, VarType::void_},   {VarType::void_, VarType::const_, VarType::var},
      {VarType::void_, VarType::cvar, VarType::var},       {VarType::cvar, VarType::void_, VarType::void_},
      {VarType::wave, VarType::void_, VarType::void_},     {VarType::void_, VarType::wave, VarType::wave},
      {VarType::const_, VarType::cvar, VarType::cvar},     {VarType::cvar, VarType::const_, VarType::cvar},
      {VarType::var, VarType::const_, VarType::var},       {VarType::const_, VarType::var, VarType::var},
      {VarType::notype, VarType::cvar, VarType::cvar},     {VarType::wave, VarType::notype, VarType::wave},
      {VarType::string, VarType::string, VarType::string}, {VarType::var, VarType::string, VarType::string},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(combineVarTypes(c.left, c.right), c.result) << varTypeName(c.left) << " with " << varTypeName(c.right);
  }
}

// 7 and -1 lie just outside the valid range at either end, once as the right and once as the left
// operand. The message calls both notype.
TEST(VarType, UnknownTypesCannotBeCombined) {
  VORLIX_EXPECT_THROW_TEXT(combineVarTypes(VarType::var, static_cast<VarType>(7)), VarTypeException,
                           "can't combine variables of type var and notype");
  VORLIX_EXPECT_THROW_TEXT(combineVarTypes(static_cast<VarType>(-1), VarType::wave), VarTypeException,
                           "can't combine variables of type notype and wave");
  VORLIX_EXPECT_THROW_TEXT(throw VarTypeException(), VarTypeException, "VarType Exception");
}

// Plain integers, so that values without an enumerator fit in. Unlike an unknown type, the unknown
// kind 9 is not refused: with boolean it gives boolean. Two element references (3, 3) lose their
// marking, while one survives next to none.
TEST(ValueKind, Combination) {
  struct Case {
    int32_t left;
    int32_t right;
    ValueKind result;
  };
  const Case cases[] = {
      {3, 3, ValueKind::none},    {3, 1, ValueKind::boolean}, {0, 3, ValueKind::vect},
      {3, 0, ValueKind::vect},    {2, 1, ValueKind::arg},     {1, 2, ValueKind::arg},
      {1, 1, ValueKind::boolean}, {0, 0, ValueKind::none},    {9, 1, ValueKind::boolean},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(combineValueKinds(static_cast<ValueKind>(c.left), static_cast<ValueKind>(c.right)), c.result)
        << c.left << " with " << c.right;
  }
}

// Values outside the enums get the same name as zero, so a printed notype or none does not prove
// that the value was 0.
TEST(VarType, Names) {
  EXPECT_EQ(varTypeName(VarType::notype), "notype");
  EXPECT_EQ(varTypeName(static_cast<VarType>(9)), "notype");
  EXPECT_EQ(varTypeName(VarType::cvar), "cvar");
  EXPECT_EQ(valueKindName(ValueKind::none), "none");
  EXPECT_EQ(valueKindName(static_cast<ValueKind>(4)), "none");
  EXPECT_EQ(valueKindName(ValueKind::vect), "vect");
}

}  // namespace
}  // namespace vorlix::compiler
