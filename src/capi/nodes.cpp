// Exports that read, write and list the data server's nodes. The C arguments are
// converted inside the barrier, so that a failure on the way is reported like
// any other; results reach the caller's places only after a success.
#include <boost/algorithm/string/join.hpp>

#include <complex>
#include <cstring>
#include <string>
#include <vector>

#include "capi/exports.h"
#include "capi/output_copies.h"
#include "capi/same_layout_records.h"
#include "capi/text_arguments.h"
#include "session/api_session.h"

using vorlix::ApiSession;
using vorlix::capi::anyNull;
using vorlix::capi::onSession;

namespace {

// Runs the read and hands its result to the caller's place after a success.
template <class T, class Read>
QZResult_enum readInto(QZConnectionProxy* conn, T* place, const Read& read) {
  // The answer is held in a local until the outcome is known, so a failed read leaves *place as
  // the caller had it. That matters most to the synchronous number writes, whose place still holds
  // the requested value at that point.
  T value{};
  const QZResult_enum result = onSession(conn, [&](ApiSession& session) { value = read(session); });
  if (result == QZ_SUCCESS) *place = value;
  return result;
}

// Copies the caller's bytes into a vector of the session's argument type. It is called inside the
// lambdas given to onSession, so a failed allocation becomes a result code instead of an exception
// crossing the C boundary. The pointer must lead to at least length readable bytes; a length of 0
// gives an empty vector.
std::vector<uint8_t> byteArgument(const unsigned char* bytes, unsigned int length) {
  return std::vector<uint8_t>(bytes, bytes + length);
}

// The cast checks nothing: a number without an enumerator is handed on, and refusing it is left to
// the session's vector calls. The tests pass 99 and expect a failure.
vorlix::QZVectorElementType_enum elementTypeArgument(unsigned char elementType) {
  return static_cast<vorlix::QZVectorElementType_enum>(elementType);
}

}  // namespace

// ---------------------------------------------------------------------------
// Reads

QZResult_enum qzAPIGetValueD(QZConnectionProxy* conn, const char* path, double* value) {
  // Null pointers are refused before onSession is reached, so the handle is not looked at and its
  // last error stays. Each export here that takes a path starts with this guard, naming its
  // required pointers but not conn.
  if (anyNull(path, value)) return QZ_ERROR_INVALID_ARGUMENT;
  return readInto(conn, value, [path](ApiSession& session) { return session.getDouble(path); });
}

// The integer twin of the read above: the same guard, then readInto, which here deduces T as long
// long from the place.
QZResult_enum qzAPIGetValueI(QZConnectionProxy* conn, const char* path, long long* value) {
  if (anyNull(path, value)) return QZ_ERROR_INVALID_ARGUMENT;
  return readInto(conn, value, [path](ApiSession& session) { return session.getInt(path); });
}

// The two parts go to two places, so readInto does not fit and its pattern is written out: one
// complex local, then both parts stored after a success. The caller sees either both parts change
// or neither.
QZResult_enum qzAPIGetComplexData(QZConnectionProxy* conn, const char* path, double* real, double* imag) {
  if (anyNull(path, real, imag)) return QZ_ERROR_INVALID_ARGUMENT;
  std::complex<double> value;
  const QZResult_enum result = onSession(conn, [&](ApiSession& session) { value = session.getComplex(path); });
  if (result == QZ_SUCCESS) {
    *real = value.real();
    *imag = value.imag();
  }
  return result;
}

// Reads raw bytes with no terminator added, so *length is exactly the number of bytes. With 8
// bytes at the node and a bufferSize of 7, *length becomes 8, the buffer is left alone and
// QZ_ERROR_LENGTH comes back; a second call with 8 succeeds. If the read itself fails, *length is
// not written either.
QZResult_enum qzAPIGetValueB(QZConnectionProxy* conn, const char* path, unsigned char* buffer, unsigned int* length,
                             unsigned int bufferSize) {
  if (anyNull(path, buffer, length)) return QZ_ERROR_INVALID_ARGUMENT;
  std::vector<uint8_t> bytes;
  const QZResult_enum result = onSession(conn, [&](ApiSession& session) { bytes = session.getByte(path); });
  if (result != QZ_SUCCESS) return result;
  *length = static_cast<unsigned int>(bytes.size());
  // The comparison comes after *length is stored, so a caller with too small a buffer learns the
  // size to retry with. Nothing is copied in part.
  if (bytes.size() > bufferSize) return QZ_ERROR_LENGTH;
  // An empty vector may give a null data(), and memcpy must not be given a null pointer even for
  // zero bytes.
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  return QZ_SUCCESS;
}

// Unlike the byte read, this has no success check of its own: the result goes into
// copyStringResult together with the text, and that call decides what is written. The length
// counts the terminator, so "hello" needs a bufferSize of 6 and reports 6. fromC and toC convert
// the code on the way in and back out.
QZResult_enum qzAPIGetValueString(QZConnectionProxy* conn, const char* path, char* buffer, unsigned int* length,
                                  unsigned int bufferSize) {
  if (anyNull(path, buffer, length)) return QZ_ERROR_INVALID_ARGUMENT;
  std::string text;
  const QZResult_enum result = onSession(conn, [&](ApiSession& session) { text = session.getString(path); });
  return vorlix::capi::toC(
      vorlix::copyStringResult(vorlix::capi::fromC(result), text, buffer, bufferSize, length));
}

// The node's text is UTF-8 and is widened inside the session call, so that a failure while
// converting is reported in the same way as a failed read. bufferSize and *length count wchar_t
// elements, not bytes: "hello" takes 6 of them with the terminator.
QZResult_enum qzAPIGetValueStringUnicode(QZConnectionProxy* conn, const char* path, wchar_t* buffer,
                                         unsigned int* length, unsigned int bufferSize) {
  if (anyNull(path, buffer, length)) return QZ_ERROR_INVALID_ARGUMENT;
  std::wstring text;
  const QZResult_enum result =
      onSession(conn, [&](ApiSession& session) { text = vorlix::utf8ToWide(session.getString(path)); });
  return vorlix::capi::toC(
      vorlix::copyWideStringResult(vorlix::capi::fromC(result), text, buffer, bufferSize, length));
}

// The session fills its own record type, and the caller's record is written only after a success.
// No field is named in the copy, so QZDemodSample and CoreDemodSample have to keep matching
// layouts; a change to one needs the same change to the other.
QZResult_enum qzAPIGetDemodSample(QZConnectionProxy* conn, const char* path, QZDemodSample* value) {
  if (anyNull(path, value)) return QZ_ERROR_INVALID_ARGUMENT;
  vorlix::CoreDemodSample sample;
  const QZResult_enum result = onSession(conn, [&](ApiSession& session) { sample = session.getSample(path); });
  if (result == QZ_SUCCESS) vorlix::capi::copySameLayout(value, &sample, 1);
  return result;
}

// Follows the demodulator read, with the same dependence on two record types that match in layout.
QZResult_enum qzAPIGetAuxInSample(QZConnectionProxy* conn, const char* path, QZAuxInSample* value) {
  if (anyNull(path, value)) return QZ_ERROR_INVALID_ARGUMENT;
  vorlix::CoreAuxInSample sample;
  const QZResult_enum result =
      onSession(conn, [&](ApiSession& session) { sample = session.getAuxInSample(path); });
  if (result == QZ_SUCCESS) vorlix::capi::copySameLayout(value, &sample, 1);
  return result;
}

// Here the record is built field by field instead of by a layout copy, because the caller's type
// has a reserved field that is filled with 0.
QZResult_enum qzAPIGetDIOSample(QZConnectionProxy* conn, const char* path, QZDIOSample* value) {
  if (anyNull(path, value)) return QZ_ERROR_INVALID_ARGUMENT;
  vorlix::CoreDioSample sample;
  const QZResult_enum result = onSession(conn, [&](ApiSession& session) { sample = session.getDio(path); });
  // The initialiser is positional: timestamp, dio, reserved. A new or moved field in QZDIOSample
  // would shift these values without a word from the compiler where the types convert. Whatever
  // the caller had in reserved, such as 77, becomes 0.
  if (result == QZ_SUCCESS) *value = QZDIOSample{sample.timestamp, sample.dio, 0};
  return result;
}

// There is no place for a value among the arguments: the caller gets only the result code of the
// request, not what the node holds.
QZResult_enum qzAPIGetValueAsPollData(QZConnectionProxy* conn, const char* path) {
  if (anyNull(path)) return QZ_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [path](ApiSession& session) { session.getAsEvent(path); });
}

// The tag is passed on unchanged together with the path. As above, success says nothing about the
// value, which is not returned here.
QZResult_enum qzAPIAsyncGetValueAsPollData(QZConnectionProxy* conn, const char* path, unsigned int tag) {
  if (anyNull(path)) return QZ_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [path, tag](ApiSession& session) { session.asyncGetValueAsPollData(path, tag); });
}

// ---------------------------------------------------------------------------
// Numbers

QZResult_enum qzAPISetValueD(QZConnectionProxy* conn, const char* path, double value) {
  // Only the path can be null here, since the number travels by value.
  if (anyNull(path)) return QZ_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [path, value](ApiSession& session) { session.setDouble(path, value); });
}

// The place serves both ways: it holds the requested value on entry and the value returned by the
// session after a success. On failure it still holds the request.
QZResult_enum qzAPISyncSetValueD(QZConnectionProxy* conn, const char* path, double* value) {
  if (anyNull(path, value)) return QZ_ERROR_INVALID_ARGUMENT;
  // The request is copied out before the call, so the lambda works on its own value and not on the
  // place that readInto will overwrite.
  const double requested = *value;
  return readInto(conn, value,
                  [path, requested](ApiSession& session) { return session.syncSetDouble(path, requested); });
}

QZResult_enum qzAPIAsyncSetDoubleData(QZConnectionProxy* conn, const char* path, double value) {
  if (anyNull(path)) return QZ_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [path, value](ApiSession& session) { session.asyncSetDouble(path, value); });
}

// Belongs between qzAPIBeginTransaction and qzAPIEndTransaction on the same connection. Until the
// end call, another connection still reads the old value, as the tests check with a second handle.
QZResult_enum qzAPITransactionalSetDouble(QZConnectionProxy* conn, const char* path, double value) {
  if (anyNull(path)) return QZ_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [path, value](ApiSession& session) { session.transactionalSetDouble(path, value); });
}

QZResult_enum qzAPISetValueI(QZConnectionProxy* conn, const char* path, long long value) {
  if (anyNull(path)) return QZ_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [path, value](ApiSession& session) { session.setInt(path, value); });
}

// Works like the double version, with *value as request and answer, and stays in long long on this
// side throughout.
QZResult_enum qzAPISyncSetValueI(QZConnectionProxy* conn, const char* path, long long* value) {
  if (anyNull(path, value)) return QZ_ERROR_INVALID_ARGUMENT;
  const long long requested = *value;
  return readInto(conn, value,
                  [path, requested](ApiSession& session) { return session.syncSetInt(path, requested); });
}

QZResult_enum qzAPIAsyncSetIntegerData(QZConnectionProxy* conn, const char* path, long long value) {
  if (anyNull(path)) return QZ_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [path, value](ApiSession& session) { session.asyncSetInt(path, value); });
}

QZResult_enum qzAPITransactionalSetInt(QZConnectionProxy* conn, const char* path, long long value) {
  if (anyNull(path)) return QZ_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [path, value](ApiSession& session) { session.transactionalSetInt(path, value); });
}

// Both parts are joined into one complex argument and sent in a single set, so no reader can be
// shown a new real part beside an old imaginary one through two separate calls.
QZResult_enum qzAPISetComplexData(QZConnectionProxy* conn, const char* path, double real, double imag) {
  if (anyNull(path)) return QZ_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [=](ApiSession& session) { session.setComplex(path, {real, imag}); });
}

QZResult_enum qzAPITransactionalSetComplex(QZConnectionProxy* conn, const char* path, double real, double imag) {
  if (anyNull(path)) return QZ_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [=](ApiSession& session) { session.transactionalSetComplex(path, {real, imag}); });
}

// ---------------------------------------------------------------------------
// Bytes

QZResult_enum qzAPISetValueB(QZConnectionProxy* conn, const char* path, unsigned char* bytes, unsigned int length) {
  if (anyNull(path, bytes)) return QZ_ERROR_INVALID_ARGUMENT;
  // The lambda copies the pointer, not the bytes; the copy is made by byteArgument when the lambda
  // runs. A null pointer has already been refused, even with a length of 0.
  return onSession(conn, [=](ApiSession& session) { session.setByte(path, byteArgument(bytes, length)); });
}

// *length is the number of bytes to write on entry and the size of the value on return, while
// bufferSize is the room behind bytes for the answer. With *length 3 and bufferSize 2, the three
// bytes are written to the node, *length stays 3 and QZ_ERROR_LENGTH comes back.
QZResult_enum qzAPISyncSetValueB(QZConnectionProxy* conn, const char* path, unsigned char* bytes,
                                 unsigned int* length, unsigned int bufferSize) {
  if (anyNull(path, bytes, length)) return QZ_ERROR_INVALID_ARGUMENT;
  std::vector<uint8_t> value;
  const QZResult_enum result = onSession(conn, [&](ApiSession& session) {
    // The vector lives outside the lambda because it is needed again afterwards: whatever it holds
    // once syncSetByte has returned is what goes back to the caller.
    value = byteArgument(bytes, *length);
    session.syncSetByte(path, value);
  });
  // After a failed write both *length and the caller's bytes are as they were.
  if (result != QZ_SUCCESS) return result;
  // The value is set even when the caller's buffer cannot take it back.
  *length = static_cast<unsigned int>(value.size());
  if (value.size() > bufferSize) return QZ_ERROR_LENGTH;
  if (!value.empty()) std::memcpy(bytes, value.data(), value.size());
  return QZ_SUCCESS;
}

QZResult_enum qzAPIAsyncSetByteArray(QZConnectionProxy* conn, const char* path, unsigned char* bytes,
                                     unsigned int length) {
  if (anyNull(path, bytes)) return QZ_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [=](ApiSession& session) { session.asyncSetByteArray(path, byteArgument(bytes, length)); });
}

// Takes part in a transaction like the number versions, so it needs the begin call before it and
// the end call after it.
QZResult_enum qzAPITransactionalSetBytes(QZConnectionProxy* conn, const char* path, unsigned char* bytes,
                                         unsigned int length) {
  if (anyNull(path, bytes)) return QZ_ERROR_INVALID_ARGUMENT;
  return onSession(conn,
                   [=](ApiSession& session) { session.transactionalSetBytes(path, byteArgument(bytes, length)); });
}

// ---------------------------------------------------------------------------
// Texts

QZResult_enum qzAPISetValueString(QZConnectionProxy* conn, const char* path, const char* str) {
  if (anyNull(path, str)) return QZ_ERROR_INVALID_ARGUMENT;
  // The text conversion runs inside the lambda, where a failure becomes a result code. It also
  // limits the length: in the tests 70,000 letters arrive as 65,536.
  return onSession(conn, [=](ApiSession& session) { session.setString(path, vorlix::textValueArgument(str)); });
}

// Unlike the synchronous number and byte writes, this one hands no value back: str is const and
// there is no length to fill.
QZResult_enum qzAPISyncSetValueString(QZConnectionProxy* conn, const char* path, const char* str) {
  if (anyNull(path, str)) return QZ_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [=](ApiSession& session) { session.syncSetString(path, vorlix::textValueArgument(str)); });
}

QZResult_enum qzAPIAsyncSetString(QZConnectionProxy* conn, const char* path, const char* str) {
  if (anyNull(path, str)) return QZ_ERROR_INVALID_ARGUMENT;
  return onSession(conn,
                   [=](ApiSession& session) { session.asyncSetString(path, vorlix::textValueArgument(str)); });
}

// The wide writes differ from the narrow ones only in the conversion; they end in the same session
// calls with UTF-8 text. The tests show a lone surrogate being dropped, and a character that would
// straddle the size limit being left out whole.
QZResult_enum qzAPISetValueStringUnicode(QZConnectionProxy* conn, const char* path, const wchar_t* wstr) {
  if (anyNull(path, wstr)) return QZ_ERROR_INVALID_ARGUMENT;
  return onSession(conn,
                   [=](ApiSession& session) { session.setString(path, vorlix::wideTextValueArgument(wstr)); });
}

QZResult_enum qzAPISyncSetValueStringUnicode(QZConnectionProxy* conn, const char* path, const wchar_t* wstr) {
  if (anyNull(path, wstr)) return QZ_ERROR_INVALID_ARGUMENT;
  return onSession(conn,
                   [=](ApiSession& session) { session.syncSetString(path, vorlix::wideTextValueArgument(wstr)); });
}

QZResult_enum qzAPIAsyncSetStringUnicode(QZConnectionProxy* conn, const char* path, const wchar_t* wstr) {
  if (anyNull(path, wstr)) return QZ_ERROR_INVALID_ARGUMENT;
  return onSession(conn,
                   [=](ApiSession& session) { session.asyncSetString(path, vorlix::wideTextValueArgument(wstr)); });
}

// ---------------------------------------------------------------------------
// Vectors and transactions

QZResult_enum qzAPISetVector(QZConnectionProxy* conn, const char* path, const void* vectorPtr,
                             unsigned char elementType, unsigned long long numElements) {
  // A null pointer is refused even for zero elements, as with the byte writes.
  if (anyNull(path, vectorPtr)) return QZ_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [=](ApiSession& session) {
    // The data is untyped here, so elementType alone tells how to read it, and numElements counts
    // elements, not bytes: double[4] is passed as 4. The memory must hold that many elements of
    // that type while the call runs.
    session.setVector(path, vectorPtr, elementTypeArgument(elementType), numElements);
  });
}

QZResult_enum qzAPITransactionalSetVector(QZConnectionProxy* conn, const char* path, const void* vectorPtr,
                                          unsigned char elementType, unsigned long long numElements) {
  if (anyNull(path, vectorPtr)) return QZ_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [=](ApiSession& session) {
    session.transactionalSetVector(path, vectorPtr, elementTypeArgument(elementType), numElements);
  });
}

// Has no pointer to check besides the handle, which is left to onSession. The transactional
// setters for this connection follow it.
QZResult_enum qzAPIBeginTransaction(QZConnectionProxy* conn) {
  return onSession(conn, [](ApiSession& session) { session.beginTransaction(); });
}

// Closes what qzAPIBeginTransaction opened; once it has succeeded, the tests see the new value
// from another connection too.
QZResult_enum qzAPIEndTransaction(QZConnectionProxy* conn) {
  return onSession(conn, [](ApiSession& session) { session.endTransaction(); });
}

// ---------------------------------------------------------------------------
// Listings

QZResult_enum qzAPIListNodes(QZConnectionProxy* conn, const char* path, char* nodes, unsigned int bufferSize,
                             unsigned int flags) {
  // The names are joined with a newline between them and none after the last. There is no length
  // argument, so a caller whose buffer is too small gets only QZ_ERROR_LENGTH and has to guess a
  // larger one. The terminator needs room as well: a text of n characters fails with a bufferSize
  // of n and fits with n + 1.
  if (anyNull(path, nodes)) return QZ_ERROR_INVALID_ARGUMENT;
  std::string text;
  const QZResult_enum result =
      onSession(conn, [&](ApiSession& session) { text = boost::algorithm::join(session.listNodes(path, flags), "\n"); });
  return vorlix::capi::toC(
      vorlix::copyListResult(vorlix::capi::fromC(result), text, nodes, bufferSize));
}

// Differs from the plain listing in that the session already returns one finished text, so nothing
// is joined. The buffer rules are the same.
QZResult_enum qzAPIListNodesJSON(QZConnectionProxy* conn, const char* path, char* nodes, unsigned int bufferSize,
                                 unsigned int flags) {
  if (anyNull(path, nodes)) return QZ_ERROR_INVALID_ARGUMENT;
  std::string text;
  const QZResult_enum result =
      onSession(conn, [&](ApiSession& session) { text = session.listNodesJson(path, flags); });
  return vorlix::capi::toC(
      vorlix::copyListResult(vorlix::capi::fromC(result), text, nodes, bufferSize));
}
