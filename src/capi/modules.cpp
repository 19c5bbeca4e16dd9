// Exports that create, configure, run, read and remove measurement modules on a
// connection handle. Each runs one module operation of the handle's session
// through the barrier and copies its result into the caller's places.
#include <algorithm>
#include <boost/algorithm/string/join.hpp>
#include <cstring>
#include <string>

#include "capi/exports.h"
#include "capi/module_events.h"
#include "capi/output_copies.h"
#include "capi/text_arguments.h"
#include "session/api_session.h"

using vorlix::ApiSession;
using vorlix::capi::anyNull;
using vorlix::capi::cEnumValue;
using vorlix::capi::fromC;
using vorlix::capi::onSession;
using vorlix::capi::toC;

namespace {

// The path with strncpy semantics into bufferSize - 1 bytes and a zero last
// byte; QZ_ERROR_LENGTH when it does not fit whole with its zero.
QZResult_enum copyCutPath(const std::string& text, char* buffer, unsigned int bufferSize) {
  // With no room even for the zero byte, nothing is written. Leaving here also keeps bufferSize -
  // 1 below from wrapping round to the largest unsigned value.
  if (bufferSize == 0) return QZ_ERROR_LENGTH;
  const size_t room = bufferSize - 1;
  // At most bufferSize - 1 bytes of text are taken. The 24 bytes of "/dev1234/demods/0/sample"
  // with a bufferSize of 10 give a room of 9, so the caller gets "/dev1234/".
  const size_t copied = std::min(text.size(), room);
  std::memcpy(buffer, text.data(), copied);
  // Since copied is at most bufferSize - 1, this clears at least one byte, and that is what ends
  // the text. A short path clears the whole rest of the buffer, so bufferSize must not exceed the
  // real size of the caller's memory.
  std::memset(buffer + copied, 0, bufferSize - copied);
  // The zero counts towards the size: 9 bytes of text in a buffer of 10 succeed, while 10 bytes
  // are reported as cut.
  return text.size() + 1 > bufferSize ? QZ_ERROR_LENGTH : QZ_SUCCESS;
}

}  // namespace

QZResult_enum qzAPIModCreate(QZConnectionProxy* conn, uint64_t* handle, const char* moduleName) {
  // The pointer check comes before the connection is looked at, so a null argument yields
  // QZ_ERROR_INVALID_ARGUMENT even when conn is null too. The other exports with required pointers
  // keep the same order.
  if (anyNull(handle, moduleName)) return QZ_ERROR_INVALID_ARGUMENT;
  // The caller's handle is assigned only after modCreate has returned. When creation throws, the
  // place keeps the value it had.
  return onSession(conn, [=](ApiSession& session) { *handle = session.modCreate(moduleName); });
}

QZResult_enum qzAPIModClear(QZConnectionProxy* conn, uint64_t handle) {
  return onSession(conn, [=](ApiSession& session) { session.modClear(handle); });
}

QZResult_enum qzAPIModExecute(QZConnectionProxy* conn, uint64_t handle) {
  return onSession(conn, [=](ApiSession& session) { session.modExecute(handle); });
}

QZResult_enum qzAPIModTrigger(QZConnectionProxy* conn, uint64_t handle) {
  return onSession(conn, [=](ApiSession& session) { session.modTrigger(handle); });
}

QZResult_enum qzAPIModFinish(QZConnectionProxy* conn, uint64_t handle) {
  return onSession(conn, [=](ApiSession& session) { session.modFinish(handle); });
}

QZResult_enum qzAPIModFinished(QZConnectionProxy* conn, uint64_t handle, long long* finished) {
  if (anyNull(finished)) return QZ_ERROR_INVALID_ARGUMENT;
  // The yes or no of the session becomes exactly 1 or 0 in the caller's long long, and is written
  // only when the call succeeded.
  return onSession(conn, [=](ApiSession& session) { *finished = session.modFinished(handle) ? 1 : 0; });
}

QZResult_enum qzAPIModProgress(QZConnectionProxy* conn, uint64_t handle, double* progress) {
  if (anyNull(progress)) return QZ_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [=](ApiSession& session) { *progress = session.modProgress(handle); });
}

QZResult_enum qzAPIModSave(QZConnectionProxy* conn, uint64_t handle, const char* fileName) {
  if (anyNull(fileName)) return QZ_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [=](ApiSession& session) { session.modSave(handle, fileName); });
}

QZResult_enum qzAPIModSubscribe(QZConnectionProxy* conn, uint64_t handle, const char* path) {
  if (anyNull(path)) return QZ_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [=](ApiSession& session) { session.modSubscribe(handle, path); });
}

QZResult_enum qzAPIModUnSubscribe(QZConnectionProxy* conn, uint64_t handle, const char* path) {
  if (anyNull(path)) return QZ_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [=](ApiSession& session) { session.modUnsubscribe(handle, path); });
}

// ---------------------------------------------------------------------------
// Parameter writes

QZResult_enum qzAPIModSetDoubleData(QZConnectionProxy* conn, uint64_t handle, const char* path, double value) {
  if (anyNull(path)) return QZ_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [=](ApiSession& session) { session.modSetDouble(handle, path, value); });
}

QZResult_enum qzAPIModSetIntegerData(QZConnectionProxy* conn, uint64_t handle, const char* path, long long value) {
  if (anyNull(path)) return QZ_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [=](ApiSession& session) { session.modSetInt(handle, path, value); });
}

QZResult_enum qzAPIModSetString(QZConnectionProxy* conn, uint64_t handle, const char* path, const char* str) {
  if (anyNull(path, str)) return QZ_ERROR_INVALID_ARGUMENT;
  // The C text passes through textValueArgument, which bounds its length: 70,000 characters arrive
  // as the first 65,536. Data that must arrive whole goes through qzAPIModSetByteArray.
  return onSession(conn,
                   [=](ApiSession& session) { session.modSetString(handle, path, vorlix::textValueArgument(str)); });
}

QZResult_enum qzAPIModSetStringUnicode(QZConnectionProxy* conn, uint64_t handle, const char* path,
                                       const wchar_t* wstr) {
  if (anyNull(path, wstr)) return QZ_ERROR_INVALID_ARGUMENT;
  // The wide text is stored as UTF-8, in the same kind of string parameter that qzAPIModSetString
  // writes. Either read export can therefore fetch it back.
  return onSession(
      conn, [=](ApiSession& session) { session.modSetString(handle, path, vorlix::wideTextValueArgument(wstr)); });
}

QZResult_enum qzAPIModSetByteArray(QZConnectionProxy* conn, uint64_t handle, const char* path,
                                   const unsigned char* bytes, unsigned int length) {
  if (anyNull(path, bytes)) return QZ_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [=](ApiSession& session) {
    // The string is built from the pointer and the explicit length, so zero bytes inside the data
    // are kept and no closing zero is needed. The caller must provide at least length readable
    // bytes.
    session.modSetString(handle, path, std::string(reinterpret_cast<const char*>(bytes), length));
  });
}

QZResult_enum qzAPIModSetVector(QZConnectionProxy* conn, uint64_t handle, const char* path, const void* vectorPtr,
                                QZVectorElementType_enum elementType, unsigned int numElements) {
  if (anyNull(path, vectorPtr)) return QZ_ERROR_INVALID_ARGUMENT;
  // The element type is taken as a plain number because a C caller can pass a value outside the
  // enum. An unknown one, such as 1000, then reaches the session, which refuses it with a message
  // naming the number.
  const uint32_t type = cEnumValue(elementType);
  return onSession(conn, [=](ApiSession& session) {
    // numElements counts elements, not bytes. The size of the memory behind vectorPtr follows from
    // it together with the element type, so the two must match what the caller really holds.
    session.modSetVector(handle, path, vectorPtr, static_cast<vorlix::QZVectorElementType_enum>(type), numElements);
  });
}

// ---------------------------------------------------------------------------
// Parameter reads

QZResult_enum qzAPIModGetDouble(QZConnectionProxy* conn, uint64_t handle, const char* path, double* value) {
  if (anyNull(path, value)) return QZ_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [=](ApiSession& session) { *value = session.modGetDouble(handle, path); });
}

QZResult_enum qzAPIModGetInteger(QZConnectionProxy* conn, uint64_t handle, const char* path, long long* value) {
  if (anyNull(path, value)) return QZ_ERROR_INVALID_ARGUMENT;
  return onSession(conn, [=](ApiSession& session) { *value = session.modGetInt(handle, path); });
}

QZResult_enum qzAPIModGetString(QZConnectionProxy* conn, uint64_t handle, const char* path, char* buffer,
                                unsigned int* length, unsigned int bufferSize) {
  if (anyNull(path, buffer, length)) return QZ_ERROR_INVALID_ARGUMENT;
  // The text lives outside the lambda because the copy into the caller's buffer happens after the
  // session call has ended. This is also why the lambda captures by reference, unlike those that
  // only write through pointers.
  std::string text;
  const QZResult_enum result = onSession(conn, [&](ApiSession& session) { text = session.modGetString(handle, path); });
  // The copy step receives the result of the read as well, so one place decides what the caller
  // gets. The length includes the closing zero and is set even when the buffer is too small:
  // 70,000 bytes of text report 70,001.
  return toC(vorlix::copyStringResult(fromC(result), text, buffer, bufferSize, length));
}

QZResult_enum qzAPIModGetStringUnicode(QZConnectionProxy* conn, uint64_t handle, const char* path, wchar_t* buffer,
                                       unsigned int* length, unsigned int bufferSize) {
  if (anyNull(path, buffer, length)) return QZ_ERROR_INVALID_ARGUMENT;
  std::wstring text;
  // The conversion from UTF-8 runs inside the session call, so a failure in it is turned into a
  // result code like a failure of the read itself.
  const QZResult_enum result =
      onSession(conn, [&](ApiSession& session) { text = vorlix::utf8ToWide(session.modGetString(handle, path)); });
  return toC(vorlix::copyWideStringResult(fromC(result), text, buffer, bufferSize, length));
}

QZResult_enum qzAPIModGetVector(QZConnectionProxy* conn, uint64_t handle, const char* path, void* buffer,
                                unsigned int* bufferSize, QZVectorElementType_enum* elementType,
                                unsigned int* numElements) {
  if (anyNull(path, buffer, bufferSize, elementType, numElements)) return QZ_ERROR_INVALID_ARGUMENT;
  // The session writes what it learnt also when the vector does not fit.
  uint32_t size = *bufferSize;
  // The session takes its own enum type and writes through references, so the three in-and-out
  // values are held in locals. The caller's places stay untouched until the result is known.
  auto type = static_cast<vorlix::QZVectorElementType_enum>(*elementType);
  uint32_t count = *numElements;
  const QZResult_enum result =
      onSession(conn, [&](ApiSession& session) { session.modGetVector(handle, path, buffer, size, type, count); });
  // A vector that does not fit still tells the caller what is needed. Three doubles read into 8
  // bytes give a size of 24, the double element type and a count of 0. After other failures the
  // caller's values stay as they were.
  if (result == QZ_SUCCESS || result == QZ_ERROR_LENGTH) {
    *bufferSize = size;
    *elementType = static_cast<QZVectorElementType_enum>(type);
    *numElements = count;
  }
  return result;
}

// ---------------------------------------------------------------------------
// Listings

QZResult_enum qzAPIModListNodes(QZConnectionProxy* conn, uint64_t handle, const char* path, char* nodes,
                                unsigned int bufferSize, unsigned int flags) {
  if (anyNull(path, nodes)) return QZ_ERROR_INVALID_ARGUMENT;
  std::string text;
  const QZResult_enum result = onSession(conn, [&](ApiSession& session) {
    // Newlines stand only between the paths, not after the last one, so the text of a listing ends
    // with a path.
    text = boost::algorithm::join(session.modListNodes(handle, path, flags), "\n");
  });
  // The text must be shorter than the buffer to leave room for its zero. A listing of 46
  // characters needs 47 bytes; with 46 the result is QZ_ERROR_LENGTH and the buffer is not
  // written.
  return toC(vorlix::copyListResult(fromC(result), text, nodes, bufferSize));
}

QZResult_enum qzAPIModListNodesJSON(QZConnectionProxy* conn, uint64_t handle, const char* path, char* nodes,
                                    unsigned int bufferSize, unsigned int flags) {
  if (anyNull(path, nodes)) return QZ_ERROR_INVALID_ARGUMENT;
  std::string text;
  const QZResult_enum result =
      onSession(conn, [&](ApiSession& session) { text = session.modListNodesJson(handle, path, flags); });
  return toC(vorlix::copyListResult(fromC(result), text, nodes, bufferSize));
}

// ---------------------------------------------------------------------------
// The result walk

QZResult_enum qzAPIModRead(QZConnectionProxy* conn, uint64_t handle, const char* path) {
  if (anyNull(path)) return QZ_ERROR_INVALID_ARGUMENT;
  // This starts a new walk over what the path selects. The first node is reached only by a
  // following qzAPIModNextNode, so asking for a chunk directly after a read finds no node.
  return onSession(conn, [=](ApiSession& session) { session.modReadToEvents(handle, path); });
}

QZResult_enum qzAPIModNextNode(QZConnectionProxy* conn, uint64_t handle, char* path, unsigned int bufferSize,
                               QZValueType_enum* valueType, uint64_t* chunks) {
  if (anyNull(path, valueType, chunks)) return QZ_ERROR_INVALID_ARGUMENT;
  std::string text;
  vorlix::QZValueType_enum type = vorlix::QZ_VALUE_TYPE_NONE;
  uint64_t count = 0;
  const QZResult_enum result =
      onSession(conn, [&](ApiSession& session) { session.modNextNode(handle, text, type, count); });
  // At the end of the walk, or on another failure, the type, the chunk count and the path buffer
  // all keep their old contents.
  if (result != QZ_SUCCESS) return result;
  *valueType = static_cast<QZValueType_enum>(type);
  *chunks = count;
  // The walk has already moved on and the type and chunk count are already set when the path is
  // cut. QZ_ERROR_LENGTH therefore means only that the path is incomplete: the chunks of this node
  // can still be fetched. The copy runs outside the session call, so no error text goes with this
  // result.
  return copyCutPath(text, path, bufferSize);
}

QZResult_enum qzAPIModGetChunk(QZConnectionProxy* conn, uint64_t handle, uint64_t chunkIndex, QZModuleEvent** ev) {
  if (anyNull(ev)) return QZ_ERROR_INVALID_ARGUMENT;
  // ev is read as well as written. A null *ev asks for a new block, while a block from an earlier
  // call on the same module is offered for reuse or growth, so the pointer may change.
  return onSession(conn, [=](ApiSession& session) { vorlix::capi::modGetChunk(session, handle, chunkIndex, ev); });
}

QZResult_enum qzAPIModEventDeallocate(QZConnectionProxy* conn, uint64_t handle, QZModuleEvent* ev) {
  // ev is not checked for null here. A null goes on to the module, which refuses it like a block
  // it did not hand out, with QZ_ERROR_GENERAL.
  return onSession(conn, [=](ApiSession& session) { vorlix::capi::modEventDeallocate(session, handle, ev); });
}
