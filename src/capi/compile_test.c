/* The compile export as a C program uses it, built against the public header
 * alone: default options and keywords, a failed compile, keyword errors (an
 * unknown keyword among them), the keyword "output", two compiles into one
 * record. The sanitizer builds also check that the record's buffers are freed
 * on every path. Prints what failed and exits non-zero. */
#include <stdio.h>
#include <string.h>

#include "vorlix.h"

static int failures = 0;

#define CHECK(condition)                                        \
  do {                                                          \
    if (!(condition)) {                                         \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                               \
    }                                                           \
  } while (0)

static int startsWith(const char* text, const char* prefix) {
  return text != NULL && strncmp(text, prefix, strlen(prefix)) == 0;
}

static int endsWith(const char* text, const char* suffix) {
  size_t length = text == NULL ? 0 : strlen(text);
  return length >= strlen(suffix) && strcmp(text + length - strlen(suffix), suffix) == 0;
}

static int holdsBytes(const uint8_t* data, uint32_t size, const char* text) {
  size_t length = strlen(text);
  uint32_t at;
  for (at = 0; data != NULL && at + length <= size; ++at) {
    if (memcmp(data + at, text, length) == 0) return 1;
  }
  return 0;
}

int main(void) {
  QZCompileResult* record = qzAPIAllocateCompileResult();
  QZResult_enum result;
  CHECK(record != NULL);
  if (record == NULL) return 1;

  /* Missing required pointers leave the record untouched. */
  CHECK(qzAPICompileOstinal(NULL, "VESKLI", NULL, 0, NULL, record) == QZ_ERROR_INVALID_ARGUMENT);
  CHECK(qzAPICompileOstinal("playZero(32);", NULL, NULL, 0, NULL, record) == QZ_ERROR_INVALID_ARGUMENT);
  CHECK(qzAPICompileOstinal("playZero(32);", "VESKLI", NULL, 0, NULL, NULL) == QZ_ERROR_INVALID_ARGUMENT);
  CHECK(record->elfData == NULL && record->elfSize == 0 && record->resultText == NULL);

  /* NULL options and parameters: no options, no keywords. */
  result = qzAPICompileOstinal("playZero(32);", "VESKLI", NULL, 0, NULL, record);
  CHECK(result == QZ_SUCCESS);
  CHECK(record->elfData != NULL && record->elfSize > 0 && record->elfSize % 4 == 0);
  CHECK(record->elfData != NULL && memcmp(record->elfData, "\177ELF", 4) == 0);
  CHECK(record->resultText != NULL && strcmp(record->resultText, "{\"messages\":\"\",\"maxelfsize\":268435456}") == 0);

  /* The second compile into the record replaces the first image and text. */
  result = qzAPICompileOstinal("wait(10);\n", "PRALO8", "AWG\nME", 1,
                               "{\"samplerate\": 2.4e9}", record);
  CHECK(result == QZ_SUCCESS);
  CHECK(record->resultText != NULL && strstr(record->resultText, "\"maxelfsize\":2147483648") != NULL);

  /* A syntax error: no image, and the message as the only member. */
  result = qzAPICompileOstinal("playZero(32", "VESKLI", "", 0, "{}", record);
  CHECK(result != QZ_SUCCESS);
  CHECK(record->elfData == NULL && record->elfSize == 0);
  CHECK(startsWith(record->resultText, "{\"messages\":\"Error: "));
  CHECK(endsWith(record->resultText, "\"}"));

  /* A keyword error. */
  result = qzAPICompileOstinal("playZero(32);", "DORVANQC", NULL, 0, "{\"sequencer\": \"xx\"}", record);
  CHECK(result == QZ_ERROR_INVALID_ARGUMENT);
  CHECK(record->resultText != NULL &&
        strcmp(record->resultText,
               "{\"messages\":\"Error: 'sequencer' must be one of 'qa', 'sg', or 'auto'.\"}") == 0);

  /* A keyword the compile does not know is refused, naming it and the keywords. */
  result = qzAPICompileOstinal("playZero(32);", "VESKLI", NULL, 0, "{\"outptu\": \"x.elf\"}", record);
  CHECK(result == QZ_ERROR_INVALID_ARGUMENT);
  CHECK(record->elfData == NULL && record->elfSize == 0);
  CHECK(record->resultText != NULL &&
        strcmp(record->resultText,
               "{\"messages\":\"Error: Unknown keyword argument 'outptu'; the keywords are 'sequencer', "
               "'samplerate', 'filename', 'output', 'wavepath', 'waveforms'.\"}") == 0);

  /* "output" names the image as "filename" does. */
  result = qzAPICompileOstinal("playZero(32);", "VESKLI", NULL, 0, "{\"output\": \"x.elf\"}", record);
  CHECK(result == QZ_SUCCESS);
  CHECK(holdsBytes(record->elfData, record->elfSize, "\"destination\":\"x.elf\""));
  result = qzAPICompileOstinal("playZero(32);", "VESKLI", NULL, 0,
                               "{\"output\": \"x.elf\", \"filename\": \"y.elf\"}", record);
  CHECK(result == QZ_ERROR_INVALID_ARGUMENT);

  qzAPIDeallocateCompileResult(record);
  qzAPIDeallocateCompileResult(NULL);
  if (failures == 0) printf("compile export: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
