/*
 * Turns MAT elements into byte strings, and bytes into hex text and back. The encode functions
 * clear nested names where wanted, then update the sizes, then serialize, so they change the
 * element they are given.
 */
#include "save/mat/testsupport/mat_bytes.h"

#include <cstdio>
#include <sstream>

#include "save/mat/mat_element.h"
#include "save/mat/mat_file.h"

namespace vorlix::testing {

std::string hexBytes(const std::string& bytes) {
  std::string text;
  char item[4];
  // As a signed char, 0xff would be widened to ffffffff before printing.
  for (unsigned char c : bytes) {
    std::snprintf(item, sizeof item, "%02x", c);
    if (!text.empty()) text += ' ';
    text += item;
  }
  return text;
}

std::string bytesFromHex(const std::string& hex) {
  std::string bytes;
  std::string digits;
  // Digits pair up across separators: "0|e" still gives the byte 0e. A last unpaired digit adds
  // nothing.
  for (char c : hex) {
    if (c == ' ' || c == '|' || c == '\n') continue;
    digits += c;
    if (digits.size() == 2) {
      bytes += static_cast<char>(std::stoi(digits, nullptr, 16));
      digits.clear();
    }
  }
  return bytes;
}

std::string encodeElement(MATBase& element, bool clearNames, bool asFile) {
  if (clearNames) element.clearNestedNames(0);
  element.updateSize();
  std::ostringstream stream;
  if (asFile)
    element.serializeFields(stream);
  else
    element.serialize(stream);
  return stream.str();
}

std::string encodeFile(MATBase& root) {
  root.clearNestedNames(0);
  root.updateSize();
  std::ostringstream stream;
  writeMATHeader(stream);
  root.serializeFields(stream);
  return stream.str();
}

}  // namespace vorlix::testing
