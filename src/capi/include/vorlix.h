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

/* ---- Discovery --------------------------------------------------------- */

/* Finds a device by address (IP address, device name or host name, each with
 * or without a port) on the local network; *deviceId receives its id. Texts
 * given out by the discovery calls stay valid until the next qzAPIDiscoveryFind
 * on the handle (successful or not) or until the handle is destroyed. A NULL or
 * invalid handle gives QZ_ERROR_INVALID_ARGUMENT for the calls that give texts
 * out. */
QZAPI_EXPORT QZResult_enum qzAPIDiscoveryFind(QZConnectionProxy* conn, const char* deviceAddress,
                                              const char** deviceId);
/* The ids of all discoverable devices, one per line. */
QZAPI_EXPORT QZResult_enum qzAPIDiscoveryFindAll(QZConnectionProxy* conn, char* deviceIds, unsigned int bufferSize);
/* The properties of a found device as JSON text. */
QZAPI_EXPORT QZResult_enum qzAPIDiscoveryGet(QZConnectionProxy* conn, const char* deviceId, const char** propsJSON);
QZAPI_EXPORT QZResult_enum qzAPIDiscoveryGetValueI(QZConnectionProxy* conn, const char* deviceId,
                                                   const char* propName, long long* value);
QZAPI_EXPORT QZResult_enum qzAPIDiscoveryGetValueS(QZConnectionProxy* conn, const char* deviceId,
                                                   const char* propName, const char** value);

/* ---- MEM files --------------------------------------------------------- */

/* Reads a MEM text file (hexadecimal byte tokens, "@" offsets, comments) into
 * the buffer, which is zero-filled first; *bytesUsed (when not NULL) receives
 * the end of the highest byte written. QZ_ERROR_FILE when the file cannot be
 * read, QZ_ERROR_COMMAND for a character outside the format, QZ_ERROR_LENGTH
 * for a byte beyond the buffer, QZ_ERROR_INVALID_ARGUMENT for a negative size. */
QZAPI_EXPORT QZResult_enum ReadMEMFile(const char* fileName, char* buffer, int bufferSize, int* bytesUsed);

/* ---- Compile results ---------------------------------------------------- */

/* The outcome of a compile: the ELF image (elfSize bytes at elfData; NULL and 0
 * when there is none) and the zero-terminated JSON result text. The record and
 * its buffers belong to the library: a compile into the record replaces them,
 * and qzAPIDeallocateCompileResult frees them with the record. */
typedef struct QZCompileResult {
  uint8_t* elfData;
  uint32_t elfSize;
  char* resultText;
} QZCompileResult;

/* A fresh record (no image, no text), or NULL when there is no memory for it. */
QZAPI_EXPORT QZCompileResult* qzAPIAllocateCompileResult(void);
/* Frees the record and its buffers; NULL is ignored. */
QZAPI_EXPORT void qzAPIDeallocateCompileResult(QZCompileResult* result);

/* Compiles an Ostinal sequencer program for AWG core `index` of a device type
 * (for example "VESKLI"), without any connection. deviceOptions holds the
 * device's options one per line (NULL: none); parameters is a JSON object of
 * the compiler keywords "sequencer", "samplerate", "filename" (or "output", its
 * other name), "wavepath" and "waveforms" (NULL: "{}"). On success the record
 * receives the ELF image and the JSON result text {"messages": ...,
 * "maxelfsize": ...}; on failure it holds no image and the text {"messages":
 * "Error: <message>"}. Each compile replaces what the record held.
 * QZ_ERROR_INVALID_ARGUMENT for a NULL sourceCode, deviceType or result (the
 * record is then untouched) and for bad or unknown keywords. */
QZAPI_EXPORT QZResult_enum qzAPICompileOstinal(const char* sourceCode, const char* deviceType,
                                               const char* deviceOptions, unsigned int index,
                                               const char* parameters, QZCompileResult* result);

/* ---- Module results ----------------------------------------------------- */

/* The description of one chunk of a module result (184 bytes). */
typedef struct QZChunkHeader {
  uint64_t systemtime; /* seconds since 1970-01-01 UTC */
  uint64_t createdtimestamp;
  uint64_t changedtimestamp;
  uint32_t flags; /* bit 0: finished */
  uint32_t moduleflags;
  uint32_t status; /* bit 0: selected */
  uint32_t reserved0;
  uint64_t chunksizebytes;
  uint64_t triggernumber;
  char name[32]; /* at most 31 characters, zero-terminated */
  uint32_t groupindex;
  uint32_t color;
  uint32_t activerow;
  uint32_t gridrows;
  uint32_t gridcols;
  uint32_t gridmode;
  uint32_t gridoperation;
  uint32_t griddirection;
  uint32_t gridrepetitions;
  uint32_t reserved1;
  double gridcoldelta;
  double gridcoloffset;
  double gridrowdelta;
  double gridrowoffset;
  double bandwidth;
  double center;
  double nenbw;
} QZChunkHeader;

/* One chunk of a module result, as qzAPIModGetChunk gives it: `count` records
 * of the type `valueType` names lie at `value` (= data); `header` points at
 * chunkHeader. The block is owned by the module: pass it back to
 * qzAPIModGetChunk for reuse, return it with qzAPIModEventDeallocate, or leave
 * it to qzAPIModClear, which frees it. `allocatedSize` is the size of the whole
 * block in bytes; never change it. */
typedef struct QZModuleEvent {
  uint64_t allocatedSize;
  QZChunkHeader* header;
  uint32_t valueType;
  uint32_t count;
  char path[QZ_EVENT_PATH_SIZE];
  void* value;
  QZChunkHeader chunkHeader;
  uint8_t data[];
} QZModuleEvent;

/* The records at `value`, by value type: 1 double, 2 int64_t, 3 QZDemodSample,
 * 5 QZAuxInSample, 6 QZDIOSample, 7 QZByteArray, 8 QZPwaWave, 16 QZTreeChange,
 * 32 QZDoubleDataTS, 33 QZIntegerDataTS, 34 QZComplexData, 36 QZScopeWave,
 * 38 QZByteArrayTS, 46 QZCounterSample, 47 QZTriggerSample, 48 QZTreeChangeTS,
 * 50 QZAsyncReply, 64 QZSweeperWave, 65 QZSpectrumWave, 66 QZAdvisorWave,
 * 68 QZImpedanceSample. Waves and byte arrays come one per event. */
typedef struct QZDoubleDataTS {
  uint64_t timestamp;
  double value;
} QZDoubleDataTS;

typedef struct QZIntegerDataTS {
  uint64_t timestamp;
  int64_t value;
} QZIntegerDataTS;

typedef struct QZComplexData {
  uint64_t timestamp;
  double real;
  double imag;
} QZComplexData;

typedef struct QZByteArray {
  uint32_t length;
  uint8_t bytes[];
} QZByteArray;

typedef struct QZByteArrayTS {
  uint64_t timestamp;
  uint32_t length;
  uint8_t bytes[];
} QZByteArrayTS;

typedef struct QZTreeChange {
  uint32_t action;
  char name[32];
} QZTreeChange;

typedef struct QZTreeChangeTS {
  uint64_t timestamp;
  uint32_t action;
  char name[32];
} QZTreeChangeTS;

typedef struct QZCounterSample {
  uint64_t timestamp;
  uint32_t counter;
  uint32_t trigger;
} QZCounterSample;

typedef struct QZTriggerSample {
  uint64_t timestamp;
  uint64_t sampletick;
  uint32_t trigger;
  uint32_t missedtriggers;
  uint32_t awgtrigger;
  uint32_t dio;
  uint32_t sequenceindex;
} QZTriggerSample;

typedef struct QZAsyncReply {
  uint64_t timestamp;
  uint64_t sampletimestamp;
  uint16_t command;
  uint16_t resultcode; /* the low 16 bits of the result code */
  uint32_t tag;
} QZAsyncReply;

typedef struct QZImpedanceSample {
  uint64_t timestamp;
  double realz;
  double imagz;
  double frequency;
  double phase;
  uint32_t flags;
  uint32_t trigger;
  double param0;
  double param1;
  double drive;
  double bias;
} QZImpedanceSample;

typedef struct QZPwaBin {
  double binphase;
  double x;
  double y;
  uint32_t countbin;
} QZPwaBin;

typedef struct QZPwaWave {
  uint64_t timestamp;
  uint64_t samplecount;
  uint32_t inputselect;
  uint32_t oscselect;
  uint32_t harmonic;
  uint32_t binCount;
  double frequency;
  uint8_t type;
  uint8_t mode;
  uint8_t overflow;
  uint8_t commensurable;
  uint32_t reserved;
  QZPwaBin bins[];
} QZPwaWave;

/* The samples in `data` are 16-bit integers (sampleformat 0 and 4), 32-bit
 * integers (1 and 5) or floats (2 and 6), as the instrument stored them. */
typedef struct QZScopeWave {
  uint64_t timestamp;
  uint64_t triggertimestamp;
  double dt;
  uint8_t channelenable[4];
  uint8_t channelinput[4];
  uint8_t triggerenable;
  uint8_t triggerinput;
  uint8_t reserved0[2];
  uint8_t channelbwlimit[4];
  uint8_t channelmath[4];
  float channelscaling[4];
  uint32_t sequencenumber;
  uint32_t segmentnumber;
  uint32_t blocknumber;
  uint64_t totalsamples;
  uint8_t datatransfermode;
  uint8_t blockmarker;
  uint8_t flags;
  uint8_t sampleformat;
  uint32_t samplecount;
  double channeloffset[4];
  uint32_t totalsegments;
  uint8_t reserved1[252];
  uint8_t data[];
} QZScopeWave;

typedef struct QZAdvisorSample {
  double grid;
  double x;
  double y;
} QZAdvisorSample;

typedef struct QZAdvisorWave {
  uint64_t timestamp;
  uint64_t samplecount;
  uint8_t flags;
  uint8_t sampleformat;
  uint8_t reserved[14];
  QZAdvisorSample data[];
} QZAdvisorWave;

typedef struct QZSpectrumSample {
  double grid;
  double filter;
  double x;
  double y;
  double r;
} QZSpectrumSample;

typedef struct QZSpectrumWave {
  uint64_t timestamp;
  uint64_t samplecount;
  uint8_t flags;
  uint8_t sampleformat;
  uint8_t spectrummode;
  uint8_t window;
  uint8_t reserved[12];
  double bandwidth;
  double rate;
  double center;
  double resolution;
  double aliasingreject;
  double nenbw;
  double overlap;
  QZSpectrumSample data[];
} QZSpectrumWave;

/* `samplecount` samples follow in `data`: QZSweeperValueSample for
 * sampleformat 0, QZSweeperDemodSample for 1, QZSweeperImpedanceSample for 2;
 * none for any other format. */
typedef struct QZSweeperWave {
  uint64_t timestamp;
  uint64_t samplecount;
  uint8_t flags;
  uint8_t sampleformat;
  uint8_t sweepmode;
  uint8_t bandwidthmode;
  uint8_t reserved[12];
  uint8_t data[];
} QZSweeperWave;

typedef struct QZSweeperValueSample {
  double grid;
  double bandwidth;
  uint64_t count;
  double value;
  double stddev;
  double pwr;
} QZSweeperValueSample;

typedef struct QZSweeperDemodSample {
  double grid;
  double bandwidth;
  uint64_t count;
  double tc;
  double tcmeas;
  double settling;
  uint64_t settimestamp;
  uint64_t nexttimestamp;
  double x, xstddev, xpwr;
  double y, ystddev, ypwr;
  double r, rstddev, rpwr;
  double phase, phasestddev, phasepwr;
  double frequency, frequencystddev, frequencypwr;
  double auxin0, auxin0stddev, auxin0pwr;
  double auxin1, auxin1stddev, auxin1pwr;
} QZSweeperDemodSample;

typedef struct QZSweeperImpedanceSample {
  double grid;
  double bandwidth;
  uint64_t count;
  double tc;
  double tcmeas;
  double settling;
  uint64_t settimestamp;
  uint64_t nexttimestamp;
  double realz, realzstddev, realzpwr;
  double imagz, imagzstddev, imagzpwr;
  double absz, abszstddev, abszpwr;
  double phasez, phasezstddev, phasezpwr;
  double frequency, frequencystddev, frequencypwr;
  double param0, param0stddev, param0pwr;
  double param1, param1stddev, param1pwr;
  double drive, drivestddev, drivepwr;
  double bias, biasstddev, biaspwr;
  uint32_t flags;
} QZSweeperImpedanceSample;

/* ---- Modules -------------------------------------------------------------
 * A module is created on a connected handle by its name ("sweep", "zoomFFT",
 * "trigger", "pllAdvisor", "pidAdvisor", "deviceSettings",
 * "precompensationAdvisor", "saveEngine", "awgModule", "impedanceModule",
 * "multiDeviceSyncModule", "scopeModule", "dataAcquisitionModule",
 * "quantumAnalyzerModule") and then named by the handle *handle receives.
 * Parameter paths are relative to the module ("save/filename"). Results are
 * walked with qzAPIModRead, qzAPIModNextNode (until QZ_WARNING_NOTFOUND) and
 * qzAPIModGetChunk. */
QZAPI_EXPORT QZResult_enum qzAPIModCreate(QZConnectionProxy* conn, uint64_t* handle, const char* moduleName);
/* Stops and removes the module; every QZModuleEvent it gave out is freed. */
QZAPI_EXPORT QZResult_enum qzAPIModClear(QZConnectionProxy* conn, uint64_t handle);
QZAPI_EXPORT QZResult_enum qzAPIModExecute(QZConnectionProxy* conn, uint64_t handle);
QZAPI_EXPORT QZResult_enum qzAPIModTrigger(QZConnectionProxy* conn, uint64_t handle);
QZAPI_EXPORT QZResult_enum qzAPIModFinish(QZConnectionProxy* conn, uint64_t handle);
/* *finished receives 1 or 0. */
QZAPI_EXPORT QZResult_enum qzAPIModFinished(QZConnectionProxy* conn, uint64_t handle, long long* finished);
/* *progress receives 0 to 1. */
QZAPI_EXPORT QZResult_enum qzAPIModProgress(QZConnectionProxy* conn, uint64_t handle, double* progress);
QZAPI_EXPORT QZResult_enum qzAPIModSave(QZConnectionProxy* conn, uint64_t handle, const char* fileName);
QZAPI_EXPORT QZResult_enum qzAPIModSubscribe(QZConnectionProxy* conn, uint64_t handle, const char* path);
QZAPI_EXPORT QZResult_enum qzAPIModUnSubscribe(QZConnectionProxy* conn, uint64_t handle, const char* path);

/* Parameter writes; the module applies them at the start of its next turn. */
QZAPI_EXPORT QZResult_enum qzAPIModSetDoubleData(QZConnectionProxy* conn, uint64_t handle, const char* path,
                                                 double value);
QZAPI_EXPORT QZResult_enum qzAPIModSetIntegerData(QZConnectionProxy* conn, uint64_t handle, const char* path,
                                                  long long value);
/* Up to 65,536 bytes of the text. */
QZAPI_EXPORT QZResult_enum qzAPIModSetString(QZConnectionProxy* conn, uint64_t handle, const char* path,
                                             const char* str);
QZAPI_EXPORT QZResult_enum qzAPIModSetStringUnicode(QZConnectionProxy* conn, uint64_t handle, const char* path,
                                                    const wchar_t* wstr);
/* Exactly `length` bytes, zero bytes included. */
QZAPI_EXPORT QZResult_enum qzAPIModSetByteArray(QZConnectionProxy* conn, uint64_t handle, const char* path,
                                                const unsigned char* bytes, unsigned int length);
QZAPI_EXPORT QZResult_enum qzAPIModSetVector(QZConnectionProxy* conn, uint64_t handle, const char* path,
                                             const void* vectorPtr, QZVectorElementType_enum elementType,
                                             unsigned int numElements);

/* Parameter reads. */
QZAPI_EXPORT QZResult_enum qzAPIModGetDouble(QZConnectionProxy* conn, uint64_t handle, const char* path,
                                             double* value);
QZAPI_EXPORT QZResult_enum qzAPIModGetInteger(QZConnectionProxy* conn, uint64_t handle, const char* path,
                                              long long* value);
/* *length receives the text length + 1; QZ_ERROR_LENGTH when it exceeds bufferSize. */
QZAPI_EXPORT QZResult_enum qzAPIModGetString(QZConnectionProxy* conn, uint64_t handle, const char* path,
                                             char* buffer, unsigned int* length, unsigned int bufferSize);
QZAPI_EXPORT QZResult_enum qzAPIModGetStringUnicode(QZConnectionProxy* conn, uint64_t handle, const char* path,
                                                    wchar_t* buffer, unsigned int* length, unsigned int bufferSize);
/* *bufferSize gives the buffer's size in bytes; when the vector does not fit
 * it receives the size needed, *numElements 0 and the result is
 * QZ_ERROR_LENGTH. *elementType is always written. */
QZAPI_EXPORT QZResult_enum qzAPIModGetVector(QZConnectionProxy* conn, uint64_t handle, const char* path,
                                             void* buffer, unsigned int* bufferSize,
                                             QZVectorElementType_enum* elementType, unsigned int* numElements);

/* The module's parameter paths, one per line, or their JSON description. */
QZAPI_EXPORT QZResult_enum qzAPIModListNodes(QZConnectionProxy* conn, uint64_t handle, const char* path,
                                             char* nodes, unsigned int bufferSize, unsigned int flags);
QZAPI_EXPORT QZResult_enum qzAPIModListNodesJSON(QZConnectionProxy* conn, uint64_t handle, const char* path,
                                                 char* nodes, unsigned int bufferSize, unsigned int flags);

/* The result walk. An empty path reads the module's results and parameters, a
 * parameter path (wildcards allowed) only the matching parameters. */
QZAPI_EXPORT QZResult_enum qzAPIModRead(QZConnectionProxy* conn, uint64_t handle, const char* path);
/* Moves to the next node (in ascending byte order of the paths): its path,
 * value type and number of chunks. QZ_WARNING_NOTFOUND past the last node;
 * QZ_ERROR_LENGTH, with the path cut and type and count written, when the path
 * does not fit the buffer. */
QZAPI_EXPORT QZResult_enum qzAPIModNextNode(QZConnectionProxy* conn, uint64_t handle, char* path,
                                            unsigned int bufferSize, QZValueType_enum* valueType,
                                            uint64_t* chunks);
/* One chunk (0 the oldest) of the current node. *ev is NULL for a new block or
 * a block this module gave out before, which is reused or replaced; it then
 * points to the filled block. */
QZAPI_EXPORT QZResult_enum qzAPIModGetChunk(QZConnectionProxy* conn, uint64_t handle, uint64_t chunkIndex,
                                            QZModuleEvent** ev);
QZAPI_EXPORT QZResult_enum qzAPIModEventDeallocate(QZConnectionProxy* conn, uint64_t handle, QZModuleEvent* ev);

#ifdef __cplusplus
}
#endif

#endif /* VORLIX_H */
