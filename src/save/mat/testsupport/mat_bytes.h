// Test helpers for MAT elements: their bytes as text and back.
#pragma once

#include <memory>
#include <string>

namespace vorlix {
class MATBase;
}

namespace vorlix::testing {

// "0e 00 00 00 ..." of the bytes, lower case, one space between bytes.
std::string hexBytes(const std::string& bytes);
// Bytes of hex text; spaces and '|' are ignored.
std::string bytesFromHex(const std::string& hex);
// Runs the size pass (after clearing nested names when asked) and returns what
// serialize (or serializeFields) writes.
std::string encodeElement(MATBase& element, bool clearNames = false, bool asFile = false);
// The bytes of a whole file: header, then the root's serializeFields, after both passes.
std::string encodeFile(MATBase& root);

}  // namespace vorlix::testing
