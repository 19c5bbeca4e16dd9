/*
 * qzapi-example: the C interface of vorlix against a data server.
 *
 *   qzapi-example HOST PORT [DEVICE]
 *
 * Connects, reads and writes a node of every kind in every mode, runs a
 * transaction, subscribes to a demodulator and polls its samples. Ends with
 * status 0 when everything worked, else prints what failed and ends with 1.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <wchar.h>

#include <vorlix.h>

/* The one handle that the functions below share. It is NULL until qzAPIInit has run, which is why
   fail() tests it before use. */
static QZConnectionProxy* conn = NULL;

/* Prints the failed call with the code's text and the handle's last error. */
static void fail(const char* what, QZResult_enum result) {
  /* Both texts are fetched before the handle is destroyed, because the last error is read through
     it. The function does not return, so code after a CHECK or EXPECT can rely on success. */
  char* codeText = NULL;
  char lastError[1024] = "";
  qzAPIGetError(result, &codeText, NULL);
  if (conn) qzAPIGetLastError(conn, lastError, sizeof lastError);
  fprintf(stderr, "FAILED: %s\n  result 0x%04X (%s)\n  last error: %s\n", what, (unsigned)result,
          codeText ? codeText : "?", lastError);
  if (conn) qzAPIDestroy(conn);
  exit(1);
}

/* Evaluates the call once and passes its source text on as the message. The do/while (0) makes the
   macro a single statement, so it also works in an if without braces. */
#define CHECK(call)                       \
  do {                                    \
    QZResult_enum result_ = (call);       \
    if (result_ != QZ_SUCCESS) fail(#call, result_); \
  } while (0)

/* No call has returned a code here, so a general error is reported; the last error shown with it
   may come from an earlier call. */
#define EXPECT(condition)                                            \
  do {                                                               \
    if (!(condition)) fail("expected " #condition, QZ_ERROR_GENERAL); \
  } while (0)

/* Filled by main before the first use of node(), which puts it at the front of each path. */
static char device[64];
/* One buffer serves each node() call, so a returned path holds only until the next call. A path
   needed for longer must be copied, as streaming() does. */
static char pathBuffer[256];

/* "/DEVICE" followed by the rest of a node path. */
static const char* node(const char* rest) {
  /* With device "dev1" the rest "oscs/0/freq" becomes "/dev1/oscs/0/freq". The rest is passed
     without a leading slash, and a result beyond 255 characters is cut. */
  snprintf(pathBuffer, sizeof pathBuffer, "/%s/%s", device, rest);
  return pathBuffer;
}

/* Writes a double and an integer node in three modes: plain, synchronous and asynchronous. Each
   write uses a value different from the one before, so a read that returned old data would fail
   the check. */
static void numbers(void) {
  double d = 0;
  long long i = 0;
  double real = 0, imag = 0;

  CHECK(qzAPISetValueD(conn, node("oscs/0/freq"), 123456.0));
  CHECK(qzAPIGetValueD(conn, node("oscs/0/freq"), &d));
  EXPECT(d == 123456.0);
  d = 234567.0;
  /* d goes in as the requested value and comes back as the one the server holds. */
  CHECK(qzAPISyncSetValueD(conn, node("oscs/0/freq"), &d));
  EXPECT(d == 234567.0);
  CHECK(qzAPIAsyncSetDoubleData(conn, node("oscs/0/freq"), 345678.0));
  /* An asynchronous set returns without its outcome, so qzAPISync has to come before the read that
     checks it. */
  CHECK(qzAPISync(conn));
  CHECK(qzAPIGetValueD(conn, node("oscs/0/freq"), &d));
  EXPECT(d == 345678.0);

  CHECK(qzAPISetValueI(conn, node("sigins/0/ac"), 1));
  CHECK(qzAPIGetValueI(conn, node("sigins/0/ac"), &i));
  EXPECT(i == 1);
  i = 0;
  CHECK(qzAPISyncSetValueI(conn, node("sigins/0/ac"), &i));
  EXPECT(i == 0);
  CHECK(qzAPIAsyncSetIntegerData(conn, node("sigins/0/ac"), 1));
  CHECK(qzAPISync(conn));
  CHECK(qzAPIGetValueI(conn, node("sigins/0/ac"), &i));
  EXPECT(i == 1);

  CHECK(qzAPISetComplexData(conn, node("sigouts/0/complexgain"), 0.5, -0.25));
  CHECK(qzAPIGetComplexData(conn, node("sigouts/0/complexgain"), &real, &imag));
  /* Both parts are exact binary fractions, so comparing with == is not upset by rounding. */
  EXPECT(real == 0.5 && imag == -0.25);
  printf("numbers: %.1f %lld (%.2f, %.2f)\n", d, i, real, imag);
}

/* Sends bytes, narrow strings and wide strings through one and the same node, again with a new
   value or length at each step that is read back. */
static void texts(void) {
  unsigned char bytes[16] = {'r', 'a', 'w'};
  unsigned char back[16];
  unsigned int length = 0;
  char text[64];
  wchar_t wide[64];
  const wchar_t* greeting = L"Gr\u00fc\u00dfe \u00b5V";

  CHECK(qzAPISetValueB(conn, node("system/name"), bytes, 3));
  CHECK(qzAPIGetValueB(conn, node("system/name"), back, &length, sizeof back));
  EXPECT(length == 3 && memcmp(back, "raw", 3) == 0);
  /* length is read as the number of bytes to send and then overwritten with the number kept; the
     last argument is the capacity of the buffer. */
  length = 3;
  CHECK(qzAPISyncSetValueB(conn, node("system/name"), bytes, &length, sizeof bytes));
  EXPECT(length == 3);
  /* Two bytes instead of three, so the length read back after the sync proves that this write
     arrived. */
  CHECK(qzAPIAsyncSetByteArray(conn, node("system/name"), bytes, 2));
  CHECK(qzAPISync(conn));
  CHECK(qzAPIGetValueB(conn, node("system/name"), back, &length, sizeof back));
  EXPECT(length == 2);

  CHECK(qzAPISetValueString(conn, node("system/name"), "vorlix"));
  CHECK(qzAPIGetValueString(conn, node("system/name"), text, &length, sizeof text));
  /* For strings the length includes the terminating null: 6 characters and 1 make 7. For the byte
     arrays above it did not. */
  EXPECT(strcmp(text, "vorlix") == 0 && length == 7);
  /* Too small a buffer: nothing copied, the needed length reported. */
  EXPECT(qzAPIGetValueString(conn, node("system/name"), text, &length, 3) == QZ_ERROR_LENGTH && length == 7);
  CHECK(qzAPISyncSetValueString(conn, node("system/name"), "sync"));
  CHECK(qzAPIAsyncSetString(conn, node("system/name"), "async"));
  CHECK(qzAPISync(conn));
  CHECK(qzAPIGetValueString(conn, node("system/name"), text, &length, sizeof text));
  EXPECT(strcmp(text, "async") == 0);

  CHECK(qzAPISetValueStringUnicode(conn, node("system/name"), greeting));
  CHECK(qzAPIGetValueStringUnicode(conn, node("system/name"), wide, &length, 64));
  /* Wide lengths count characters, not bytes: the greeting has 8, so 9 with the terminator. The
     capacity of 64 is in the same unit. */
  EXPECT(wcscmp(wide, greeting) == 0 && length == wcslen(greeting) + 1);
  CHECK(qzAPIGetValueString(conn, node("system/name"), text, &length, sizeof text));
  /* The narrow read gives the same text as UTF-8, with two bytes for each of the three non-ASCII
     letters. The literal is split because the hex escape would otherwise take the following "e" as
     another digit. */
  EXPECT(strcmp(text, "Gr\xc3\xbc\xc3\x9f" "e \xc2\xb5V") == 0);
  CHECK(qzAPISyncSetValueStringUnicode(conn, node("system/name"), L"sync"));
  CHECK(qzAPIAsyncSetStringUnicode(conn, node("system/name"), L"async"));
  CHECK(qzAPISync(conn));
  CHECK(qzAPIGetValueStringUnicode(conn, node("system/name"), wide, &length, 64));
  EXPECT(wcscmp(wide, L"async") == 0);
  /* text still holds the greeting, since the later reads went into wide. */
  printf("texts: %s\n", text);
}

static void samples(void) {
  QZDemodSample demod;
  QZAuxInSample auxin;
  QZDIOSample dio;
  /* A value the server would not send, so that the check for 0 below shows the call really wrote
     this field. */
  dio.reserved = 77;
  CHECK(qzAPIGetDemodSample(conn, node("demods/0/sample"), &demod));
  CHECK(qzAPIGetAuxInSample(conn, node("auxins/0/sample"), &auxin));
  CHECK(qzAPIGetDIOSample(conn, node("dios/0/input"), &dio));
  EXPECT(demod.timestamp > 0 && auxin.timestamp > 0 && dio.timestamp > 0 && dio.reserved == 0);
  printf("samples: demod at %.3f s, auxin %.2f %.2f, dio 0x%X\n", qzAPISecondsTimeStamp(demod.timestamp), auxin.ch0,
         auxin.ch1, (unsigned)dio.dio);
}

/* Polls until an event of the value type arrives (at most about 5 s). */
static int pollFor(QZEvent* ev, uint32_t valueType) {
  int i;
  for (i = 0; i < 50; ++i) {
    /* Each round waits up to 100 ms, so 50 rounds make the 5 s. Events of other types are
       overwritten by the next poll; on success ev holds the wanted one. */
    CHECK(qzAPIPollDataEx(conn, ev, 100));
    if (ev->valueType == valueType) return 1;
  }
  return 0;
}

static void vectorsAndTransaction(QZEvent* ev) {
  double wave[8];
  double d = 0;
  long long i = 0;
  int k;
  for (k = 0; k < 8; ++k) wave[k] = k * 0.125;

  CHECK(qzAPISetVector(conn, node("awgs/0/waveform/waves/0"), wave, QZ_VECTOR_ELEMENT_TYPE_DOUBLE, 8));
  /* The value does not come back from this call but as an event, which is why pollFor() has to
     collect it. */
  CHECK(qzAPIGetValueAsPollData(conn, node("awgs/0/waveform/waves/0")));
  EXPECT(pollFor(ev, QZ_VALUE_TYPE_VECTOR_DATA));

  /* The sets up to qzAPIEndTransaction form one transaction. The frequency and the integer differ
     from the 345678 and 1 that numbers() left, so reading them back shows that it took effect. */
  CHECK(qzAPIBeginTransaction(conn));
  CHECK(qzAPITransactionalSetDouble(conn, node("oscs/0/freq"), 200e3));
  CHECK(qzAPITransactionalSetInt(conn, node("sigins/0/ac"), 0));
  CHECK(qzAPITransactionalSetComplex(conn, node("sigouts/0/complexgain"), 1.0, 0.0));
  CHECK(qzAPITransactionalSetBytes(conn, node("system/name"), (unsigned char*)"tx", 2));
  CHECK(qzAPITransactionalSetVector(conn, node("awgs/0/waveform/waves/1"), wave, QZ_VECTOR_ELEMENT_TYPE_DOUBLE, 8));
  CHECK(qzAPIEndTransaction(conn));
  CHECK(qzAPIGetValueD(conn, node("oscs/0/freq"), &d));
  CHECK(qzAPIGetValueI(conn, node("sigins/0/ac"), &i));
  EXPECT(d == 200e3 && i == 0);
  printf("transaction: %.0f %lld\n", d, i);
}

static void streaming(QZEvent* ev) {
  unsigned long samples = 0;
  int polls = 0;
  const time_t until = time(NULL) + 10;
  char path[256];
  char listing[4096];

  /* Copied because the node() calls below overwrite the shared buffer, while the path is needed
     again to unsubscribe. */
  snprintf(path, sizeof path, "%s", node("demods/0/sample"));

  CHECK(qzAPIListNodes(conn, node("demods/0"), listing, sizeof listing,
                       QZ_LIST_NODES_RECURSIVE | QZ_LIST_NODES_ABSOLUTE | QZ_LIST_NODES_LEAVESONLY));
  EXPECT(strstr(listing, "/sample") != NULL);

  CHECK(qzAPISetValueD(conn, node("demods/0/rate"), 1000.0));
  CHECK(qzAPISubscribe(conn, path));
  /* At 1000 Sa/s the 200 samples take about 0.2 s; the 10 s limit only ends the loop when the
     stream fails to deliver. Polls that bring no demodulator event still count in polls. */
  for (; samples < 200 && time(NULL) < until; ++polls) {
    CHECK(qzAPIPollDataEx(conn, ev, 100));
    if (ev->valueType == QZ_VALUE_TYPE_DEMOD_SAMPLE) {
      const QZDemodSample* sample = (const QZDemodSample*)ev->value;
      /* The records lie inside the event block itself, so sample must not be used after the next
         poll into ev. */
      EXPECT(ev->value == (void*)ev->data && ev->count > 0 && sample[0].timestamp > 0);
      samples += ev->count;
    }
  }
  CHECK(qzAPIUnSubscribe(conn, path));
  EXPECT(samples >= 200);
  printf("polled %lu demodulator samples in %d polls\n", samples, polls);
}

int main(int argc, char** argv) {
  char* version = NULL;
  unsigned int revision = 0;
  unsigned int length = 0;
  QZAPIVersion_enum level;
  QZEvent* ev;

  if (argc < 3) {
    fprintf(stderr, "usage: %s HOST PORT [DEVICE]\n", argv[0]);
    return 2;
  }
  CHECK(qzAPIGetVersion(&version));
  CHECK(qzAPIGetRevision(&revision));
  printf("vorlix C interface %s (revision %u)\n", version, revision);

  CHECK(qzAPIInit(&conn));
  CHECK(qzAPIConnectEx(conn, argv[1], (unsigned short)atoi(argv[2]), QZ_API_LEVEL_6, NULL));
  CHECK(qzAPIGetConnectionAPILevel(conn, &level));
  EXPECT(level == QZ_API_LEVEL_6);
  if (argc > 3) {
    snprintf(device, sizeof device, "%s", argv[3]);
  } else {
    CHECK(qzAPIGetValueString(conn, "/qz/devices/connected", device, &length, sizeof device));
    /* Keeps the first name: "dev1,dev2" becomes "dev1". Without a comma strcspn returns the
       length, and the terminator is just written again. */
    device[strcspn(device, ",")] = '\0';
  }
  printf("device: %s\n", device);

  /* One event block serves both functions that poll, and is freed only after the last of them. */
  ev = qzAPIAllocateEventEx();
  EXPECT(ev != NULL);
  numbers();
  texts();
  samples();
  vectorsAndTransaction(ev);
  streaming(ev);
  qzAPIDeallocateEventEx(ev);

  CHECK(qzAPIDisconnect(conn));
  CHECK(qzAPIDestroy(conn));
  printf("done\n");
  return 0;
}
