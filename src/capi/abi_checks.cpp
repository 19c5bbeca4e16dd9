// The C header repeats the library's enumerations and records in plain C; these
// checks keep the two in step at compile time. Nothing here runs.
#include <cstddef>

#include "foundation/result_code.h"
#include "foundation/vector_element_type.h"
#include "nodedata/chunk_header.h"
#include "nodedata/qz_api_version.h"
#include "nodedata/qz_event.h"
#include "session/qz_event_records.h"
#include "vorlix.h"

// The two enumerations are distinct types, so both enumerators are cast to uint32_t before they
// are compared, and the name itself becomes the error message. A name that either side does not
// declare also stops the build. An enumerator that has no line below is not compared at all, so a
// new one needs its own line here.
#define VORLIX_SAME_VALUE(name) \
  static_assert(static_cast<uint32_t>(::name) == static_cast<uint32_t>(vorlix::name), #name)

// QZResult_enum
VORLIX_SAME_VALUE(QZ_SUCCESS);
VORLIX_SAME_VALUE(QZ_WARNING_GENERAL);
VORLIX_SAME_VALUE(QZ_WARNING_UNDERRUN);
VORLIX_SAME_VALUE(QZ_WARNING_OVERFLOW);
VORLIX_SAME_VALUE(QZ_WARNING_NOTFOUND);
VORLIX_SAME_VALUE(QZ_WARNING_INVALID_KEYWORD);
VORLIX_SAME_VALUE(QZ_ERROR_GENERAL);
VORLIX_SAME_VALUE(QZ_ERROR_USB);
VORLIX_SAME_VALUE(QZ_ERROR_MALLOC);
VORLIX_SAME_VALUE(QZ_ERROR_MUTEX_INIT);
VORLIX_SAME_VALUE(QZ_ERROR_MUTEX_DESTROY);
VORLIX_SAME_VALUE(QZ_ERROR_MUTEX_LOCK);
VORLIX_SAME_VALUE(QZ_ERROR_MUTEX_UNLOCK);
VORLIX_SAME_VALUE(QZ_ERROR_THREAD_START);
VORLIX_SAME_VALUE(QZ_ERROR_THREAD_JOIN);
VORLIX_SAME_VALUE(QZ_ERROR_SOCKET_INIT);
VORLIX_SAME_VALUE(QZ_ERROR_SOCKET_CONNECT);
VORLIX_SAME_VALUE(QZ_ERROR_HOSTNAME);
VORLIX_SAME_VALUE(QZ_ERROR_CONNECTION);
VORLIX_SAME_VALUE(QZ_ERROR_TIMEOUT);
VORLIX_SAME_VALUE(QZ_ERROR_COMMAND);
VORLIX_SAME_VALUE(QZ_ERROR_SERVER_INTERNAL);
VORLIX_SAME_VALUE(QZ_ERROR_LENGTH);
VORLIX_SAME_VALUE(QZ_ERROR_FILE);
VORLIX_SAME_VALUE(QZ_ERROR_DUPLICATE);
VORLIX_SAME_VALUE(QZ_ERROR_READONLY);
VORLIX_SAME_VALUE(QZ_ERROR_DEVICE_NOT_VISIBLE);
VORLIX_SAME_VALUE(QZ_ERROR_DEVICE_IN_USE);
VORLIX_SAME_VALUE(QZ_ERROR_DEVICE_INTERFACE);
VORLIX_SAME_VALUE(QZ_ERROR_DEVICE_CONNECTION_TIMEOUT);
VORLIX_SAME_VALUE(QZ_ERROR_DEVICE_DIFFERENT_INTERFACE);
VORLIX_SAME_VALUE(QZ_ERROR_DEVICE_NEEDS_FW_UPGRADE);
VORLIX_SAME_VALUE(QZ_ERROR_EVENT_DATATYPE_MISMATCH);
VORLIX_SAME_VALUE(QZ_ERROR_DEVICE_NOT_FOUND);
VORLIX_SAME_VALUE(QZ_ERROR_NOT_SUPPORTED);
VORLIX_SAME_VALUE(QZ_ERROR_TOO_MANY_CONNECTIONS);
VORLIX_SAME_VALUE(QZ_ERROR_TAMBER_NOT_SUPPORTED);
VORLIX_SAME_VALUE(QZ_ERROR_INVALID_ARGUMENT);
VORLIX_SAME_VALUE(QZ_STATUS_NO_NACK);
VORLIX_SAME_VALUE(QZ_STATUS_LAST_DEVICE_STATUS);
VORLIX_SAME_VALUE(QZ_STATUS_NACK_NO_PAYLOAD);
VORLIX_SAME_VALUE(QZ_STATUS_TOO_MANY_PENDING);

// QZAPIVersion_enum
VORLIX_SAME_VALUE(QZ_API_LEVEL_0);
VORLIX_SAME_VALUE(QZ_API_LEVEL_1);
// The list goes from level 1 straight to level 4. Each line checks just the level it names, so a
// further level is covered once it is added here as well.
VORLIX_SAME_VALUE(QZ_API_LEVEL_4);
VORLIX_SAME_VALUE(QZ_API_LEVEL_5);
VORLIX_SAME_VALUE(QZ_API_LEVEL_6);

// QZValueType_enum
VORLIX_SAME_VALUE(QZ_VALUE_TYPE_NONE);
VORLIX_SAME_VALUE(QZ_VALUE_TYPE_DOUBLE_DATA);
VORLIX_SAME_VALUE(QZ_VALUE_TYPE_INTEGER_DATA);
VORLIX_SAME_VALUE(QZ_VALUE_TYPE_DEMOD_SAMPLE);
VORLIX_SAME_VALUE(QZ_VALUE_TYPE_SCOPE_WAVE_OLD);
VORLIX_SAME_VALUE(QZ_VALUE_TYPE_AUXIN_SAMPLE);
VORLIX_SAME_VALUE(QZ_VALUE_TYPE_DIO_SAMPLE);
VORLIX_SAME_VALUE(QZ_VALUE_TYPE_BYTE_ARRAY);
VORLIX_SAME_VALUE(QZ_VALUE_TYPE_PWA_WAVE);
VORLIX_SAME_VALUE(QZ_VALUE_TYPE_TREE_CHANGE_DATA_OLD);
VORLIX_SAME_VALUE(QZ_VALUE_TYPE_DOUBLE_DATA_TS);
VORLIX_SAME_VALUE(QZ_VALUE_TYPE_INTEGER_DATA_TS);
VORLIX_SAME_VALUE(QZ_VALUE_TYPE_COMPLEX_DATA);
VORLIX_SAME_VALUE(QZ_VALUE_TYPE_SCOPE_WAVE);
VORLIX_SAME_VALUE(QZ_VALUE_TYPE_SCOPE_WAVE_EX);
VORLIX_SAME_VALUE(QZ_VALUE_TYPE_BYTE_ARRAY_TS);
VORLIX_SAME_VALUE(QZ_VALUE_TYPE_CNT_SAMPLE);
VORLIX_SAME_VALUE(QZ_VALUE_TYPE_TRIG_SAMPLE);
VORLIX_SAME_VALUE(QZ_VALUE_TYPE_TREE_CHANGE_DATA);
VORLIX_SAME_VALUE(QZ_VALUE_TYPE_ASYNC_REPLY);
VORLIX_SAME_VALUE(QZ_VALUE_TYPE_SWEEPER_WAVE);
VORLIX_SAME_VALUE(QZ_VALUE_TYPE_SPECTRUM_WAVE);
VORLIX_SAME_VALUE(QZ_VALUE_TYPE_ADVISOR_WAVE);
VORLIX_SAME_VALUE(QZ_VALUE_TYPE_VECTOR_DATA);
VORLIX_SAME_VALUE(QZ_VALUE_TYPE_IMPEDANCE_SAMPLE);
VORLIX_SAME_VALUE(QZ_VALUE_TYPE_DORVAN_WAVEFORM_VECTOR_DATA);
VORLIX_SAME_VALUE(QZ_VALUE_TYPE_DORVAN_RESULT_LOGGER_VECTOR_DATA);
VORLIX_SAME_VALUE(QZ_VALUE_TYPE_DORVAN_SCOPE_VECTOR_DATA);
VORLIX_SAME_VALUE(QZ_VALUE_TYPE_DORVAN_DEMOD_VECTOR_DATA);

// QZVectorElementType_enum
VORLIX_SAME_VALUE(QZ_VECTOR_ELEMENT_TYPE_UINT8);
VORLIX_SAME_VALUE(QZ_VECTOR_ELEMENT_TYPE_UINT16);
VORLIX_SAME_VALUE(QZ_VECTOR_ELEMENT_TYPE_UINT32);
VORLIX_SAME_VALUE(QZ_VECTOR_ELEMENT_TYPE_UINT64);
VORLIX_SAME_VALUE(QZ_VECTOR_ELEMENT_TYPE_FLOAT);
VORLIX_SAME_VALUE(QZ_VECTOR_ELEMENT_TYPE_DOUBLE);
VORLIX_SAME_VALUE(QZ_VECTOR_ELEMENT_TYPE_ASCIIZ);
VORLIX_SAME_VALUE(QZ_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT);
VORLIX_SAME_VALUE(QZ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE);

#undef VORLIX_SAME_VALUE

// Records the exports hand over as they are.
static_assert(sizeof(QZEvent) == sizeof(vorlix::QZEvent) && alignof(QZEvent) == alignof(vorlix::QZEvent));
// Equal size and alignment would still hold if two fields of the same width traded places, so the
// position of each field is compared too.
static_assert(offsetof(QZEvent, valueType) == offsetof(vorlix::QZEvent, valueType));
static_assert(offsetof(QZEvent, count) == offsetof(vorlix::QZEvent, count));
static_assert(offsetof(QZEvent, path) == offsetof(vorlix::QZEvent, path));
static_assert(offsetof(QZEvent, value) == offsetof(vorlix::QZEvent, value));
static_assert(offsetof(QZEvent, data) == offsetof(vorlix::QZEvent, data));
// The array sizes are constants of their own on both sides, so matching offsets alone would not
// show that the constants agree.
static_assert(QZ_EVENT_PATH_SIZE == vorlix::kQZEventPathSize && QZ_EVENT_DATA_SIZE == vorlix::kQZEventDataSize);

// The sample records have the layout of the records in a polled event's data.
static_assert(sizeof(QZDemodSample) == sizeof(vorlix::QZDemodSample));
// The two sides spell this field differently, dio and dioBits, as they do auxin1 and auxIn1 below.
// Only the position counts for a caller that reads the bytes through the C struct, so a rename on
// one side has to be followed here but does not change the layout.
static_assert(offsetof(QZDemodSample, dio) == offsetof(vorlix::QZDemodSample, dioBits));
static_assert(offsetof(QZDemodSample, auxin1) == offsetof(vorlix::QZDemodSample, auxIn1));
static_assert(sizeof(QZAuxInSample) == sizeof(vorlix::QZAuxInSample));
static_assert(offsetof(QZAuxInSample, ch1) == offsetof(vorlix::QZAuxInSample, ch1));
static_assert(sizeof(QZDIOSample) == sizeof(vorlix::QZDIOSample));
static_assert(offsetof(QZDIOSample, reserved) == offsetof(vorlix::QZDIOSample, reserved));

// The chunk header of a module event is the library's own record.
static_assert(sizeof(QZChunkHeader) == sizeof(vorlix::QZChunkHeader));
// The size is compared above, and these offsets pin fields spread over the header. A field
// inserted before one of them shifts it and fails here, even if reserved space elsewhere shrinks
// to keep the total size the same.
static_assert(offsetof(QZChunkHeader, reserved0) == offsetof(vorlix::QZChunkHeader, reserved0));
static_assert(offsetof(QZChunkHeader, name) == offsetof(vorlix::QZChunkHeader, name));
static_assert(offsetof(QZChunkHeader, groupindex) == offsetof(vorlix::QZChunkHeader, groupindex));
static_assert(offsetof(QZChunkHeader, reserved1) == offsetof(vorlix::QZChunkHeader, reserved1));
static_assert(offsetof(QZChunkHeader, gridcoldelta) == offsetof(vorlix::QZChunkHeader, gridcoldelta));
static_assert(offsetof(QZChunkHeader, nenbw) == offsetof(vorlix::QZChunkHeader, nenbw));

// QZModuleEvent: the head of a QZEvent from byte 16, the chunk header at 288 and
// the records at 472.
static_assert(offsetof(QZModuleEvent, header) == 8 && offsetof(QZModuleEvent, valueType) == 16);
// These positions are compared with literal numbers, not with a library struct, so a changed
// layout means changing the numbers too. Neighbouring offsets give the room of a field: path has
// 280 - 24 = 256 bytes.
static_assert(offsetof(QZModuleEvent, count) == 20 && offsetof(QZModuleEvent, path) == 24);
static_assert(offsetof(QZModuleEvent, value) == 280 && offsetof(QZModuleEvent, chunkHeader) == 288);
// The chunk header has 472 - 288 = 184 bytes before the records. If it outgrows them, data moves
// and this check fails.
static_assert(offsetof(QZModuleEvent, data) == 472);

// The records of module events.
static_assert(sizeof(QZDoubleDataTS) == 16 && sizeof(QZIntegerDataTS) == 16 && sizeof(QZComplexData) == 24);
// The bytes of the TS form start 8 bytes later than those of the plain one, 4 + 8 = 12, so the two
// records cannot be read through each other's struct.
static_assert(offsetof(QZByteArray, bytes) == 4 && offsetof(QZByteArrayTS, bytes) == 12);
static_assert(sizeof(QZTreeChange) == 36 && offsetof(QZTreeChange, name) == 4);
// Here too name moves by 8 bytes, but the size grows by 12. A name of 36 - 4 = 32 bytes would end
// at 12 + 32 = 44, and the record still takes 48, so stepping through an array must use sizeof and
// not the sum of the fields.
static_assert(sizeof(QZTreeChangeTS) == 48 && offsetof(QZTreeChangeTS, name) == 12);
static_assert(sizeof(QZCounterSample) == 16 && sizeof(QZTriggerSample) == 40);
static_assert(offsetof(QZTriggerSample, sequenceindex) == 32);
// Offset 18 is even but not a multiple of 4. With natural alignment, widening resultcode to 32
// bits would move it to 20 and push tag further back.
static_assert(sizeof(QZAsyncReply) == 24 && offsetof(QZAsyncReply, resultcode) == 18 &&
              offsetof(QZAsyncReply, tag) == 20);
static_assert(sizeof(QZImpedanceSample) == 80 && offsetof(QZImpedanceSample, flags) == 40 &&
              offsetof(QZImpedanceSample, bias) == 72);
static_assert(sizeof(QZPwaBin) == 32 && offsetof(QZPwaWave, binCount) == 28 && offsetof(QZPwaWave, frequency) == 32);
// An odd offset such as 43 leaves room for a single byte before reserved at 44. With bins of 32
// bytes starting at 48, the bin with index 2 lies at 48 + 2 * 32 = 112.
static_assert(offsetof(QZPwaWave, commensurable) == 43 && offsetof(QZPwaWave, reserved) == 44 &&
              offsetof(QZPwaWave, bins) == 48);
static_assert(offsetof(QZScopeWave, dt) == 16 && offsetof(QZScopeWave, triggerenable) == 32);
// Offset 44 is a multiple of 4 but not of 8, so with natural alignment channelscaling cannot hold
// doubles: they would move it to 48 and shift what follows.
static_assert(offsetof(QZScopeWave, channelbwlimit) == 36 && offsetof(QZScopeWave, channelscaling) == 44);
static_assert(offsetof(QZScopeWave, sequencenumber) == 60 && offsetof(QZScopeWave, blocknumber) == 68);
static_assert(offsetof(QZScopeWave, totalsamples) == 72 && offsetof(QZScopeWave, sampleformat) == 83);
static_assert(offsetof(QZScopeWave, samplecount) == 84 && offsetof(QZScopeWave, channeloffset) == 88);
// The 256 bytes from totalsegments to data are not checked field by field. The offset of data
// catches a change in their total, not two fields swapped within them.
static_assert(offsetof(QZScopeWave, totalsegments) == 120 && offsetof(QZScopeWave, data) == 376);
static_assert(offsetof(QZAdvisorWave, data) == 32 && sizeof(QZAdvisorSample) == 24);
static_assert(offsetof(QZSpectrumWave, bandwidth) == 32 && offsetof(QZSpectrumWave, overlap) == 80);
// Samples follow each other in steps of their size, so the one with index 3 starts at 88 + 3 * 40
// = 208. A wrong size would leave the first sample readable and misplace the later ones.
static_assert(offsetof(QZSpectrumWave, data) == 88 && sizeof(QZSpectrumSample) == 40);
static_assert(offsetof(QZSweeperWave, bandwidthmode) == 19 && offsetof(QZSweeperWave, data) == 32);
// The three sweeper samples differ in size, so the step from one to the next is 48, 232 or 288
// bytes, depending on the kind of sample.
static_assert(sizeof(QZSweeperValueSample) == 48 && sizeof(QZSweeperDemodSample) == 232);
static_assert(sizeof(QZSweeperImpedanceSample) == 288 && offsetof(QZSweeperImpedanceSample, flags) == 280);

// QZCompileResult: 24 bytes, the size after 4 bytes of alignment.
static_assert(sizeof(QZCompileResult) == 24 && offsetof(QZCompileResult, elfSize) == 8 &&
              offsetof(QZCompileResult, resultText) == 16);
