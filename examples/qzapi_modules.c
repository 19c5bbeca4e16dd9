/*
 * qzapi-modules: a module through the C interface of vorlix.
 *
 *   qzapi-modules HOST PORT
 *
 * Connects, creates the save engine module, reads all its parameters with
 * qzAPIModRead and walks them with qzAPIModNextNode until QZ_WARNING_NOTFOUND,
 * fetching the first chunk of every node into one reused event block. Ends with status 0 when everything worked, else
 * prints what failed and ends with 1.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <vorlix.h>

static QZConnectionProxy* conn = NULL;

/* Prints the failed call with the code's text and the handle's last error. */
static void fail(const char* what, QZResult_enum result) {
  char* codeText = NULL;
  char lastError[1024] = "";
  qzAPIGetError(result, &codeText, NULL);
  if (conn) qzAPIGetLastError(conn, lastError, sizeof lastError);
  fprintf(stderr, "FAILED: %s\n  result 0x%04X (%s)\n  last error: %s\n", what, (unsigned)result,
          codeText ? codeText : "?", lastError);
  if (conn) qzAPIDestroy(conn);
  exit(1);
}

#define CHECK(call)                                  \
  do {                                               \
    QZResult_enum result_ = (call);                  \
    if (result_ != QZ_SUCCESS) fail(#call, result_); \
  } while (0)

#define EXPECT(condition)                                             \
  do {                                                                \
    if (!(condition)) fail("expected " #condition, QZ_ERROR_GENERAL); \
  } while (0)

/* One line about the record of a chunk. */
static void printChunk(const QZModuleEvent* event) {
  switch (event->valueType) {
    case QZ_VALUE_TYPE_DOUBLE_DATA:
      printf(" = %g", *(const double*)event->value);
      break;
    case QZ_VALUE_TYPE_DOUBLE_DATA_TS:
      printf(" = %g", ((const QZDoubleDataTS*)event->value)->value);
      break;
    case QZ_VALUE_TYPE_INTEGER_DATA:
      printf(" = %lld", (long long)*(const int64_t*)event->value);
      break;
    case QZ_VALUE_TYPE_INTEGER_DATA_TS:
      printf(" = %lld", (long long)((const QZIntegerDataTS*)event->value)->value);
      break;
    case QZ_VALUE_TYPE_BYTE_ARRAY: {
      const QZByteArray* text = (const QZByteArray*)event->value;
      printf(" = \"%.*s\"", (int)text->length, (const char*)text->bytes);
      break;
    }
    case QZ_VALUE_TYPE_BYTE_ARRAY_TS: {
      const QZByteArrayTS* text = (const QZByteArrayTS*)event->value;
      printf(" = \"%.*s\"", (int)text->length, (const char*)text->bytes);
      break;
    }
    default:
      printf(" (%u records of type %u)", (unsigned)event->count, (unsigned)event->valueType);
      break;
  }
}

int main(int argc, char** argv) {
  uint64_t module = 0;
  QZModuleEvent* event = NULL;
  char path[256];
  QZValueType_enum valueType = QZ_VALUE_TYPE_NONE;
  uint64_t chunks = 0;
  QZResult_enum result = QZ_SUCCESS;
  unsigned nodes = 0;
  int sawDirectory = 0;

  if (argc < 3) {
    fprintf(stderr, "usage: %s HOST PORT\n", argv[0]);
    return 2;
  }
  CHECK(qzAPIInit(&conn));
  CHECK(qzAPIConnectEx(conn, argv[1], (unsigned short)atoi(argv[2]), QZ_API_LEVEL_6, NULL));

  CHECK(qzAPIModCreate(conn, &module, "saveEngine"));

  CHECK(qzAPIModRead(conn, module, "*"));
  while ((result = qzAPIModNextNode(conn, module, path, sizeof path, &valueType, &chunks)) == QZ_SUCCESS) {
    ++nodes;
    printf("%s: type %u, %llu chunk(s)", path, (unsigned)valueType, (unsigned long long)chunks);
    /* Vector values have no C record; every other node gives its first chunk. */
    if (chunks > 0 && valueType != QZ_VALUE_TYPE_VECTOR_DATA) {
      CHECK(qzAPIModGetChunk(conn, module, 0, &event));
      EXPECT(event != NULL);
      EXPECT(strcmp(event->path, path) == 0);
      EXPECT(event->header == &event->chunkHeader);
      EXPECT(event->allocatedSize >= 1024);
      printChunk(event);
      /* The folder the module saves into is one of its texts. */
      if (strcmp(path, "/directory") == 0) {
        EXPECT(event->valueType == QZ_VALUE_TYPE_BYTE_ARRAY && event->count == 1);
        EXPECT(((const QZByteArray*)event->value)->length > 0);
        sawDirectory = 1;
      }
    }
    printf("\n");
  }
  if (result != QZ_WARNING_NOTFOUND) fail("qzAPIModNextNode", result);
  /* The walk stays at its end until the next read. */
  EXPECT(qzAPIModNextNode(conn, module, path, sizeof path, &valueType, &chunks) == QZ_WARNING_NOTFOUND);
  EXPECT(nodes > 0);
  EXPECT(sawDirectory);

  if (event) CHECK(qzAPIModEventDeallocate(conn, module, event));
  EXPECT(qzAPIModEventDeallocate(conn, module, event) == QZ_ERROR_GENERAL);
  CHECK(qzAPIModClear(conn, module));
  CHECK(qzAPIDisconnect(conn));
  CHECK(qzAPIDestroy(conn));
  printf("walked %u nodes of the save engine\n", nodes);
  return 0;
}
