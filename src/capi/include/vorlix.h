/*
 * vorlix.h: the C interface of the vorlix client library.
 *
 * A program opens a connection handle with qzAPIInit, connects it to a data
 * server with qzAPIConnect or qzAPIConnectEx, reads, writes, subscribes and
 * polls node values through it, and frees it with qzAPIDestroy. Every function
 * that returns a QZResult_enum returns 0 (QZ_SUCCESS) on success; after a
 * failed call on a handle, qzAPIGetLastError gives the message, and
 * qzAPIGetError the text of any result code.
 *
 * Threads: a handle serves one thread at a time; the caller serialises the
 * calls made on one handle. Different handles may be used from different
 * threads at once.
 *
 * Texts are zero-terminated UTF-8 unless a function takes or gives wchar_t.
 * Plain C99; nothing else is needed to compile against this header.
 */
#ifndef VORLIX_H
#define VORLIX_H

#include <stddef.h>
#include <stdint.h>

#if defined(VORLIX_BUILDING_CAPI) && defined(__GNUC__)
#define QZAPI_EXPORT __attribute__((visibility("default")))
#else
#define QZAPI_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes ------------------------------------------------------ */

/* 0 is success, 0x4000 to 0x4005 are warnings, every other code an error;
 * 0x9000 to 0x9014, 0x9101 and 0x9102 are reported by a device or the server. */
typedef enum QZResult_enum {
  QZ_SUCCESS = 0x0000,
  QZ_WARNING_GENERAL = 0x4000,
  QZ_WARNING_UNDERRUN = 0x4001,
  QZ_WARNING_OVERFLOW = 0x4002,
  QZ_WARNING_NOTFOUND = 0x4003,
  QZ_WARNING_INVALID_KEYWORD = 0x4005,
  QZ_ERROR_GENERAL = 0x8000,
  QZ_ERROR_USB = 0x8001,
  QZ_ERROR_MALLOC = 0x8002,
  QZ_ERROR_MUTEX_INIT = 0x8003,
  QZ_ERROR_MUTEX_DESTROY = 0x8004,
  QZ_ERROR_MUTEX_LOCK = 0x8005,
  QZ_ERROR_MUTEX_UNLOCK = 0x8006,
  QZ_ERROR_THREAD_START = 0x8007,
  QZ_ERROR_THREAD_JOIN = 0x8008,
  QZ_ERROR_SOCKET_INIT = 0x8009,
  QZ_ERROR_SOCKET_CONNECT = 0x800A,
  QZ_ERROR_HOSTNAME = 0x800B,
  QZ_ERROR_CONNECTION = 0x800C,
  QZ_ERROR_TIMEOUT = 0x800D,
  QZ_ERROR_COMMAND = 0x800E,
  QZ_ERROR_SERVER_INTERNAL = 0x800F,
  QZ_ERROR_LENGTH = 0x8010,
  QZ_ERROR_FILE = 0x8011,
  QZ_ERROR_DUPLICATE = 0x8012,
  QZ_ERROR_READONLY = 0x8013,
  QZ_ERROR_DEVICE_NOT_VISIBLE = 0x8014,
  QZ_ERROR_DEVICE_IN_USE = 0x8015,
  QZ_ERROR_DEVICE_INTERFACE = 0x8016,
  QZ_ERROR_DEVICE_CONNECTION_TIMEOUT = 0x8017,
  QZ_ERROR_DEVICE_DIFFERENT_INTERFACE = 0x8018,
  QZ_ERROR_DEVICE_NEEDS_FW_UPGRADE = 0x8019,
  QZ_ERROR_EVENT_DATATYPE_MISMATCH = 0x801A,
  QZ_ERROR_DEVICE_NOT_FOUND = 0x801B,
  QZ_ERROR_NOT_SUPPORTED = 0x801C,
  QZ_ERROR_TOO_MANY_CONNECTIONS = 0x801D,
  QZ_ERROR_TAMBER_NOT_SUPPORTED = 0x801E,
  QZ_ERROR_INVALID_ARGUMENT = 0x801F,
  QZ_STATUS_NO_NACK = 0x9000,
  QZ_STATUS_LAST_DEVICE_STATUS = 0x9014,
  QZ_STATUS_NACK_NO_PAYLOAD = 0x9101,
  QZ_STATUS_TOO_MANY_PENDING = 0x9102
} QZResult_enum;

/* ---- Enumerations ------------------------------------------------------ */

/* API level of a connection; the binary protocol accepts 0, 1, 4, 5 and 6. */
typedef enum QZAPIVersion_enum {
  QZ_API_LEVEL_0 = 0,
  QZ_API_LEVEL_1 = 1,
  QZ_API_LEVEL_4 = 4,
  QZ_API_LEVEL_5 = 5,
  QZ_API_LEVEL_6 = 6
} QZAPIVersion_enum;

/* Value type of a polled event. */
typedef enum QZValueType_enum {
  QZ_VALUE_TYPE_NONE = 0,
  QZ_VALUE_TYPE_DOUBLE_DATA = 1,
  QZ_VALUE_TYPE_INTEGER_DATA = 2,
  QZ_VALUE_TYPE_DEMOD_SAMPLE = 3,
  QZ_VALUE_TYPE_SCOPE_WAVE_OLD = 4,
  QZ_VALUE_TYPE_AUXIN_SAMPLE = 5,
  QZ_VALUE_TYPE_DIO_SAMPLE = 6,
  QZ_VALUE_TYPE_BYTE_ARRAY = 7,
  QZ_VALUE_TYPE_PWA_WAVE = 8,
  QZ_VALUE_TYPE_TREE_CHANGE_DATA_OLD = 16,
  QZ_VALUE_TYPE_DOUBLE_DATA_TS = 32,
  QZ_VALUE_TYPE_INTEGER_DATA_TS = 33,
  QZ_VALUE_TYPE_COMPLEX_DATA = 34,
  QZ_VALUE_TYPE_SCOPE_WAVE = 35,
  QZ_VALUE_TYPE_SCOPE_WAVE_EX = 36,
  QZ_VALUE_TYPE_BYTE_ARRAY_TS = 38,
  QZ_VALUE_TYPE_CNT_SAMPLE = 46,
  QZ_VALUE_TYPE_TRIG_SAMPLE = 47,
  QZ_VALUE_TYPE_TREE_CHANGE_DATA = 48,
  QZ_VALUE_TYPE_ASYNC_REPLY = 50,
  QZ_VALUE_TYPE_SWEEPER_WAVE = 64,
  QZ_VALUE_TYPE_SPECTRUM_WAVE = 65,
  QZ_VALUE_TYPE_ADVISOR_WAVE = 66,
  QZ_VALUE_TYPE_VECTOR_DATA = 67,
  QZ_VALUE_TYPE_IMPEDANCE_SAMPLE = 68,
  QZ_VALUE_TYPE_DORVAN_WAVEFORM_VECTOR_DATA = 69,
  QZ_VALUE_TYPE_DORVAN_RESULT_LOGGER_VECTOR_DATA = 70,
  QZ_VALUE_TYPE_DORVAN_SCOPE_VECTOR_DATA = 71,
  QZ_VALUE_TYPE_DORVAN_DEMOD_VECTOR_DATA = 72
} QZValueType_enum;

/* Element type of a vector value (passed as one unsigned byte). */
typedef enum QZVectorElementType_enum {
  QZ_VECTOR_ELEMENT_TYPE_UINT8 = 0,
  QZ_VECTOR_ELEMENT_TYPE_UINT16 = 1,
  QZ_VECTOR_ELEMENT_TYPE_UINT32 = 2,
  QZ_VECTOR_ELEMENT_TYPE_UINT64 = 3,
  QZ_VECTOR_ELEMENT_TYPE_FLOAT = 4,
  QZ_VECTOR_ELEMENT_TYPE_DOUBLE = 5,
  QZ_VECTOR_ELEMENT_TYPE_ASCIIZ = 6,
  QZ_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT = 7,
  QZ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE = 8
} QZVectorElementType_enum;

/* Flags of the node listings, combined with |. */
typedef enum QZListNodes_enum {
  QZ_LIST_NODES_ALL = 0,
  QZ_LIST_NODES_RECURSIVE = 1,
  QZ_LIST_NODES_ABSOLUTE = 2,
  QZ_LIST_NODES_LEAVESONLY = 4,
  QZ_LIST_NODES_SETTINGSONLY = 8,
  QZ_LIST_NODES_STREAMINGONLY = 16,
  QZ_LIST_NODES_SUBSCRIBEDONLY = 32,
  QZ_LIST_NODES_BASECHANNEL = 64,
  QZ_LIST_NODES_GETONLY = 128,
  QZ_LIST_NODES_EXCLUDESTREAMING = 0x100000,
  QZ_LIST_NODES_EXCLUDEVECTORS = 0x1000000
} QZListNodes_enum;

/* ---- Records ----------------------------------------------------------- */

/* The connection handle; only ever used through a pointer. */
typedef struct QZConnectionProxy QZConnectionProxy;

/* One demodulator sample (64 bytes). */
typedef struct QZDemodSample {
  uint64_t timestamp; /* device clock ticks */
  double x;
  double y;
  double frequency;
  double phase;
  uint32_t dio;
  uint32_t trigger;
  double auxin0;
  double auxin1;
} QZDemodSample;

/* One sample of the two auxiliary inputs (24 bytes). */
typedef struct QZAuxInSample {
  uint64_t timestamp;
  double ch0;
  double ch1;
} QZAuxInSample;

/* One digital I/O sample (16 bytes); reserved is always written as 0. */
typedef struct QZDIOSample {
  uint64_t timestamp;
  uint32_t dio;
  uint32_t reserved;
} QZDIOSample;

#define QZ_EVENT_PATH_SIZE 256
#define QZ_EVENT_DATA_SIZE 0x400000

/* The record one poll fills (4,194,576 bytes). After a poll that delivered a
 * value, `count` samples of the type `valueType` names lie at `value`, which
 * points into `data`; valueType and count are 0 when nothing arrived. */
typedef struct QZEvent {
  uint32_t valueType;
  uint32_t count;
  char path[QZ_EVENT_PATH_SIZE];
  void* value;
  uint8_t data[QZ_EVENT_DATA_SIZE];
} QZEvent;

/* ---- Handle, errors ---------------------------------------------------- */

/* Creates an unconnected handle in *conn. */
QZAPI_EXPORT QZResult_enum qzAPIInit(QZConnectionProxy** conn);
/* Disconnects and frees the handle. */
QZAPI_EXPORT QZResult_enum qzAPIDestroy(QZConnectionProxy* conn);
/* The message of the last failed call on the handle (empty after a success);
 * QZ_ERROR_LENGTH when it does not fit with its terminating zero. */
QZAPI_EXPORT QZResult_enum qzAPIGetLastError(QZConnectionProxy* conn, char* buffer, unsigned int bufferSize);
/* The constant text of a result code and, when base is not NULL, its class
 * (0, 0x4000 or 0x8000). */
QZAPI_EXPORT QZResult_enum qzAPIGetError(QZResult_enum result, char** buffer, int* base);

/* ---- Library ----------------------------------------------------------- */

QZAPI_EXPORT QZResult_enum qzAPIGetVersion(char** version);
QZAPI_EXPORT QZResult_enum qzAPIGetRevision(unsigned int* revision);
QZAPI_EXPORT QZResult_enum qzAPIGetCommitHash(char** commitHash);
/* The implementation names, one per line ("qzAPI_Core"). */
QZAPI_EXPORT QZResult_enum qzAPIListImplementations(char* implementations, unsigned int bufferSize);
/* Starts the diagnostic log and sets its threshold: 0 trace ... 6 fatal. */
QZAPI_EXPORT void qzAPISetDebugLevel(int severity);
QZAPI_EXPORT void qzAPIWriteDebugLog(int severity, const char* message);
/* Device clock ticks in seconds at 210 MHz. */
QZAPI_EXPORT double qzAPISecondsTimeStamp(unsigned long long timestamp);

/* ---- Connection and devices -------------------------------------------- */

/* Connects at API level 1. */
QZAPI_EXPORT QZResult_enum qzAPIConnect(QZConnectionProxy* conn, const char* hostname, unsigned short port);
/* implementation: NULL or "qzAPI_Core". */
QZAPI_EXPORT QZResult_enum qzAPIConnectEx(QZConnectionProxy* conn, const char* hostname, unsigned short port,
                                          QZAPIVersion_enum apiLevel, const char* implementation);
QZAPI_EXPORT QZResult_enum qzAPIDisconnect(QZConnectionProxy* conn);
QZAPI_EXPORT QZResult_enum qzAPIGetConnectionAPILevel(QZConnectionProxy* conn, QZAPIVersion_enum* apiLevel);
QZAPI_EXPORT QZResult_enum qzAPIConnectDevice(QZConnectionProxy* conn, const char* deviceSerial,
                                              const char* deviceInterface, const char* interfaceParams);
QZAPI_EXPORT QZResult_enum qzAPIDisconnectDevice(QZConnectionProxy* conn, const char* deviceSerial);
QZAPI_EXPORT QZResult_enum qzAPIUpdateDevices(QZConnectionProxy* conn);
QZAPI_EXPORT QZResult_enum qzAPIEchoDevice(QZConnectionProxy* conn, const char* deviceSerial);
QZAPI_EXPORT QZResult_enum qzAPISync(QZConnectionProxy* conn);

/* ---- Node reads -------------------------------------------------------- */

QZAPI_EXPORT QZResult_enum qzAPIGetValueD(QZConnectionProxy* conn, const char* path, double* value);
QZAPI_EXPORT QZResult_enum qzAPIGetValueI(QZConnectionProxy* conn, const char* path, long long* value);
QZAPI_EXPORT QZResult_enum qzAPIGetComplexData(QZConnectionProxy* conn, const char* path, double* real,
                                               double* imag);
/* *length receives the byte count; QZ_ERROR_LENGTH when it exceeds bufferSize. */
QZAPI_EXPORT QZResult_enum qzAPIGetValueB(QZConnectionProxy* conn, const char* path, unsigned char* buffer,
                                          unsigned int* length, unsigned int bufferSize);
/* *length receives the text length + 1; QZ_ERROR_LENGTH when it exceeds bufferSize. */
QZAPI_EXPORT QZResult_enum qzAPIGetValueString(QZConnectionProxy* conn, const char* path, char* buffer,
                                               unsigned int* length, unsigned int bufferSize);
/* As qzAPIGetValueString, counted in wide characters. */
QZAPI_EXPORT QZResult_enum qzAPIGetValueStringUnicode(QZConnectionProxy* conn, const char* path, wchar_t* buffer,
                                                      unsigned int* length, unsigned int bufferSize);
QZAPI_EXPORT QZResult_enum qzAPIGetDemodSample(QZConnectionProxy* conn, const char* path, QZDemodSample* value);
QZAPI_EXPORT QZResult_enum qzAPIGetAuxInSample(QZConnectionProxy* conn, const char* path, QZAuxInSample* value);
QZAPI_EXPORT QZResult_enum qzAPIGetDIOSample(QZConnectionProxy* conn, const char* path, QZDIOSample* value);
/* The value arrives later through qzAPIPollDataEx. */
QZAPI_EXPORT QZResult_enum qzAPIGetValueAsPollData(QZConnectionProxy* conn, const char* path);
QZAPI_EXPORT QZResult_enum qzAPIAsyncGetValueAsPollData(QZConnectionProxy* conn, const char* path,
                                                        unsigned int tag);

/* ---- Node writes: normal (wait for the server), synchronous (return the
 * acknowledged value), asynchronous (do not wait), transactional (queued until
 * qzAPIEndTransaction). Texts are taken up to 65,536 bytes of UTF-8. ---- */

QZAPI_EXPORT QZResult_enum qzAPISetValueD(QZConnectionProxy* conn, const char* path, double value);
QZAPI_EXPORT QZResult_enum qzAPISyncSetValueD(QZConnectionProxy* conn, const char* path, double* value);
QZAPI_EXPORT QZResult_enum qzAPIAsyncSetDoubleData(QZConnectionProxy* conn, const char* path, double value);
QZAPI_EXPORT QZResult_enum qzAPITransactionalSetDouble(QZConnectionProxy* conn, const char* path, double value);

QZAPI_EXPORT QZResult_enum qzAPISetValueI(QZConnectionProxy* conn, const char* path, long long value);
QZAPI_EXPORT QZResult_enum qzAPISyncSetValueI(QZConnectionProxy* conn, const char* path, long long* value);
QZAPI_EXPORT QZResult_enum qzAPIAsyncSetIntegerData(QZConnectionProxy* conn, const char* path, long long value);
QZAPI_EXPORT QZResult_enum qzAPITransactionalSetInt(QZConnectionProxy* conn, const char* path, long long value);

QZAPI_EXPORT QZResult_enum qzAPISetComplexData(QZConnectionProxy* conn, const char* path, double real, double imag);
QZAPI_EXPORT QZResult_enum qzAPITransactionalSetComplex(QZConnectionProxy* conn, const char* path, double real,
                                                        double imag);

QZAPI_EXPORT QZResult_enum qzAPISetValueB(QZConnectionProxy* conn, const char* path, unsigned char* bytes,
                                          unsigned int length);
/* Sets the first *length bytes; *length then receives the count set and the
 * bytes are written back when they fit bufferSize. */
QZAPI_EXPORT QZResult_enum qzAPISyncSetValueB(QZConnectionProxy* conn, const char* path, unsigned char* bytes,
                                              unsigned int* length, unsigned int bufferSize);
QZAPI_EXPORT QZResult_enum qzAPIAsyncSetByteArray(QZConnectionProxy* conn, const char* path, unsigned char* bytes,
                                                  unsigned int length);
QZAPI_EXPORT QZResult_enum qzAPITransactionalSetBytes(QZConnectionProxy* conn, const char* path,
                                                      unsigned char* bytes, unsigned int length);

QZAPI_EXPORT QZResult_enum qzAPISetValueString(QZConnectionProxy* conn, const char* path, const char* str);
QZAPI_EXPORT QZResult_enum qzAPISyncSetValueString(QZConnectionProxy* conn, const char* path, const char* str);
QZAPI_EXPORT QZResult_enum qzAPIAsyncSetString(QZConnectionProxy* conn, const char* path, const char* str);

QZAPI_EXPORT QZResult_enum qzAPISetValueStringUnicode(QZConnectionProxy* conn, const char* path,
                                                      const wchar_t* wstr);
QZAPI_EXPORT QZResult_enum qzAPISyncSetValueStringUnicode(QZConnectionProxy* conn, const char* path,
                                                          const wchar_t* wstr);
QZAPI_EXPORT QZResult_enum qzAPIAsyncSetStringUnicode(QZConnectionProxy* conn, const char* path,
                                                      const wchar_t* wstr);

QZAPI_EXPORT QZResult_enum qzAPISetVector(QZConnectionProxy* conn, const char* path, const void* vectorPtr,
                                          unsigned char elementType, unsigned long long numElements);
QZAPI_EXPORT QZResult_enum qzAPITransactionalSetVector(QZConnectionProxy* conn, const char* path,
                                                       const void* vectorPtr, unsigned char elementType,
                                                       unsigned long long numElements);

QZAPI_EXPORT QZResult_enum qzAPIBeginTransaction(QZConnectionProxy* conn);
QZAPI_EXPORT QZResult_enum qzAPIEndTransaction(QZConnectionProxy* conn);

/* ---- Listings: the whole text or QZ_ERROR_LENGTH (no length is reported) --- */

/* The node paths, one per line. */
QZAPI_EXPORT QZResult_enum qzAPIListNodes(QZConnectionProxy* conn, const char* path, char* nodes,
                                          unsigned int bufferSize, unsigned int flags);
QZAPI_EXPORT QZResult_enum qzAPIListNodesJSON(QZConnectionProxy* conn, const char* path, char* nodes,
                                              unsigned int bufferSize, unsigned int flags);

/* ---- Subscriptions and polling ----------------------------------------- */

QZAPI_EXPORT QZResult_enum qzAPISubscribe(QZConnectionProxy* conn, const char* path);
QZAPI_EXPORT QZResult_enum qzAPIUnSubscribe(QZConnectionProxy* conn, const char* path);
QZAPI_EXPORT QZResult_enum qzAPIAsyncSubscribe(QZConnectionProxy* conn, const char* path, unsigned int tag);
QZAPI_EXPORT QZResult_enum qzAPIAsyncUnSubscribe(QZConnectionProxy* conn, const char* path, unsigned int tag);
/* At most one value into *ev; 0 with valueType 0 when none arrived in time. */
QZAPI_EXPORT QZResult_enum qzAPIPollDataEx(QZConnectionProxy* conn, QZEvent* ev, unsigned int timeOutMilliseconds);
/* A record of the full size, or NULL when there is no memory for it. */
QZAPI_EXPORT QZEvent* qzAPIAllocateEventEx(void);
QZAPI_EXPORT void qzAPIDeallocateEventEx(QZEvent* ev);

#ifdef __cplusplus
}
#endif

#endif /* VORLIX_H */
