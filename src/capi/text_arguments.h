// The texts that cross the C interface: narrow arguments are UTF-8, wide ones
// are converted to UTF-8 and back. Ill-formed sequences (and, in wide text,
// values that are no Unicode scalar, such as surrogates D800-DFFF) are skipped,
// not replaced. All functions throw only std::bad_alloc.
#pragma once

#include <cstddef>
#include <string>

namespace vorlix {

// The most bytes of UTF-8 a text value argument contributes.
inline constexpr size_t kMaxTextValueBytes = 65536;

// NULL counts as the empty text; otherwise the whole zero-terminated text.
std::string textArgument(const char* text);

// A text value: up to its terminating zero or its first 65,536 bytes.
std::string textValueArgument(const char* text);

// A wide text value converted to UTF-8 and shortened to at most 65,536 bytes
// without splitting a character (a sequence the cut would split is dropped).
// NULL counts as the empty text.
std::string wideTextValueArgument(const wchar_t* text);

// Drops the bytes from the cut on, moving the cut back to the start of a UTF-8
// sequence it would split.
void cutUtf8(std::string& text, size_t maxBytes);

std::wstring utf8ToWide(const std::string& text);

}  // namespace vorlix
