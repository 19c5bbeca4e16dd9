/*
 * qzapi-compile: compiles a sequencer program through the C interface, without
 * any instrument, and writes the ELF image that a device would load.
 *
 *   qzapi-compile WAVEPATH OUTPUT
 *
 * The program plays a generated Gaussian pulse and the wave "ramp", which the
 * compiler reads from WAVEPATH/ramp.csv (one sample per line, between -1 and
 * 1; examples/waves holds one). Prints the compiler's result text; ends with status 0 when the image was
 * written, else prints what failed and ends with 1. examples/compile_ostinal.py
 * does the same in Python.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vorlix.h>

static const char* const program =
    "wave pulse = gauss(256, 128, 32);\n"
    "while (true) {\n"
    "  playWave(pulse);\n"
    "  playWave(\"ramp\");\n"
    "}\n";

/* The JSON text {"wavepath": "<path>"}, with the characters JSON escapes. */
static char* wavepathKeywords(const char* path) {
  const char* prefix = "{\"wavepath\": \"";
  char* text = malloc(strlen(prefix) + 2 * strlen(path) + 3);
  char* at;
  if (text == NULL) return NULL;
  strcpy(text, prefix);
  at = text + strlen(prefix);
  for (; *path != '\0'; ++path) {
    if (*path == '"' || *path == '\\') *at++ = '\\';
    *at++ = *path;
  }
  strcpy(at, "\"}");
  return text;
}

int main(int argc, char** argv) {
  QZCompileResult* record;
  QZResult_enum result;
  char* keywords;
  FILE* file;
  int status = 1;

  if (argc != 3) {
    fprintf(stderr, "usage: %s WAVEPATH OUTPUT\n", argv[0]);
    return 2;
  }
  keywords = wavepathKeywords(argv[1]);
  record = qzAPIAllocateCompileResult();
  if (keywords == NULL || record == NULL) {
    fprintf(stderr, "out of memory\n");
    free(keywords);
    qzAPIDeallocateCompileResult(record);
    return 1;
  }

  result = qzAPICompileOstinal(program, "VESKLI", NULL, 0, keywords, record);
  printf("%s\n", record->resultText ? record->resultText : "");
  if (result != QZ_SUCCESS) {
    fprintf(stderr, "FAILED: compile, result 0x%04X\n", (unsigned)result);
  } else if ((file = fopen(argv[2], "wb")) == NULL) {
    fprintf(stderr, "FAILED: cannot open %s\n", argv[2]);
  } else {
    const size_t written = fwrite(record->elfData, 1, record->elfSize, file);
    if (fclose(file) == 0 && written == record->elfSize) {
      printf("wrote %u bytes to %s\n", (unsigned)record->elfSize, argv[2]);
      status = 0;
    } else {
      fprintf(stderr, "FAILED: cannot write %s\n", argv[2]);
    }
  }
  qzAPIDeallocateCompileResult(record);
  free(keywords);
  return status;
}
