// Message types of the binary protocol: the first header field of every frame.
#pragma once

#include <cstdint>

namespace vorlix {

// The numbers are the wire format, so an existing value must stay as it is and a new type needs an
// unused one. There are gaps at 33, 34 and 41 to 47, so a number read from a frame can match no
// enumerator.
enum class MessageType : uint16_t {
  HelloAccepted = 1,
  ListNodes = 2,
  ListNodesReply = 3,
  Get = 4,
  GetAsPollData = 5,
  GetAck = 6,
  SetInteger = 7,
  SetDouble = 8,
  SetBytes = 9,
  SetAck = 10,
  Subscribe = 11,
  SubscribeAck = 12,
  Unsubscribe = 13,
  UnsubscribeAck = 14,
  Value = 15,
  Error = 16,
  UpdateDevices = 17,
  UpdateDevicesAck = 18,
  SetIntegerSync = 19,
  SetDoubleSync = 20,
  SetBytesSync = 21,
  ConnectDevice = 22,
  ConnectDeviceAck = 23,
  DisconnectDevice = 24,
  DisconnectDeviceAck = 25,
  Sync = 26,
  SyncAck = 27,
  AsyncSubscribe = 28,
  AsyncUnsubscribe = 29,
  AsyncGetAsPollData = 30,
  VectorBlock = 31,
  VectorBlockAck = 32,
  ListNodesJson = 35,
  ListNodesJsonReply = 36,
  GetNodes = 37,
  GetNodesCount = 38,
  GetNodesEnd = 39,
  Abort = 40,
  SetComplex = 48,
  SetComplexSync = 49,
  Transaction = 50,
  TransactionAck = 51,
  BeginTransaction = 52,
  EndTransaction = 53,
};

// Casts without swapping bytes: ListNodesJson gives 35 in host byte order.
constexpr uint16_t toWire(MessageType type) { return static_cast<uint16_t>(type); }

}  // namespace vorlix
