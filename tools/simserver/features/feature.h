// Features: the simulated device behaviour, one file each, around a protocol core
// that only moves frames (sim_server.cpp: handshake, gets, sets, subscriptions,
// sessions).
//
// Adding a feature is one file and one line:
//   1. tools/simserver/features/<feature>.cpp defines
//        FeatureInfo <name>Feature() { return {"<name>", {<start options>}, <maker>}; }
//      where the maker builds the feature's `Feature` object, one per server.
//   2. Its name goes into VORLIX_SIMSERVER_FEATURES in features/all_features.cpp;
//      features are asked in the order of that list.
//
// The hooks, all optional (a feature overrides what it needs):
//   (a) Nodes: `Feature::addNodes` adds the feature's nodes to one device while the
//       server is made, chosen by the device's type and options (`DeviceSpec`, from
//       "--device devN:TYPE:OPT,..."). Start values given by "--node PATH=VALUE" are
//       applied after every feature has added its nodes.
//   (b) Sets: `Feature::checkSet` sees a set before it is written and may clamp it
//       (change `SetRequest::value`) or refuse it (`SetRequest::refuse`: the client
//       gets an error frame); `Feature::afterSet` sees it written and may change other
//       nodes. Raising a node's `changeCount` pushes its new value to every session
//       subscribed to it; that is how a feature pushes values.
//   (c) Streams: a feature with per-connection state returns a `FeatureSession` from
//       `Feature::openSession`. Its `subscribe` claims the subscribed nodes that the
//       feature streams (the core then leaves them alone) and its `tick`, run on every
//       turn of the session loop, appends their value frames. Nodes nobody claims are
//       pushed by the core whenever their `changeCount` moves. Streams that must go
//       faster than frames can be built use the bulk hooks (`hasBulk`, `fillBulk`).
//   (d) Start options: `FeatureInfo::options`, one `StartOption` each, make the
//       program's arguments and its --help; an option stores its value in
//       `SimServerOptions` (a field of its own or one of the structs there).
//       A feature whose nodes depend on the device's type or options says which
//       in `FeatureInfo::devices`, which --help lists as well.
//   (e) Connections: `openSession` runs when a connection has passed the handshake
//       and the `FeatureSession`'s destructor when it ends; `SetRequest::session`
//       names the connection that wrote, so a feature can tie state to a writer (a
//       lock held by one connection, released when it goes).
//
// Threads: the server is made on the caller's thread; every session runs on a thread
// of its own, so a `Feature` is called from several threads at once and guards its
// own state (the tree mutex is held during the calls that say so). A `FeatureSession`
// is only called from its session's thread.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "simserver/sim_node_tree.h"
#include "simserver/value_frames.h"

namespace vorlix::simserver {

class SimServer;
struct SimServerOptions;

// One device of the server, from "devN[:TYPE[:OPT,OPT...]]".
struct DeviceSpec {
  std::string serial;                // lower case
  std::string type = "VeskLI";       // what "/devN/features/devtype" reports
  std::vector<std::string> options;  // what "/devN/features/options" reports, a line each

  bool hasOption(const std::string& code) const;
};

// Throws std::invalid_argument for an empty serial, a serial holding '/', or a type
// or option code that the library's device model does not know (`deviceTypeNames`,
// `deviceOptionCodes`). The bare serial keeps the default type with options MF, PID
// and MOD.
DeviceSpec parseDeviceSpec(const std::string& text);

// The type names and option codes a device may have, in the device model's order.
std::vector<std::string> deviceTypeNames();
std::vector<std::string> deviceOptionCodes();

// The value of a set. A vector block carries no value here: the vector is in the
// node's bytes (`SimNode::elementType` tells its elements).
using SetValue = std::variant<std::monostate, int64_t, double, std::complex<double>, std::string>;

struct SetRequest {
  SetRequest(uint64_t sessionId, const std::string& nodePath, SimNode& target)
      : session(sessionId), path(nodePath), node(target) {}

  uint64_t session;         // the connection that wrote (counted from 1)
  const std::string& path;  // lower case
  SimNode& node;            // before the write in checkSet, after it in afterSet
  SetValue value;

  // The real part of a numeric value; 0 for a text or a vector.
  double number() const;
  // The set is answered with an error frame of this code (not 0) and text and not
  // written.
  void refuse(uint16_t code, std::string text);
  bool refused() const noexcept { return refusalCode_ != 0; }
  uint16_t refusalCode() const noexcept { return refusalCode_; }
  const std::string& refusalText() const noexcept { return refusalText_; }

 private:
  uint16_t refusalCode_ = 0;
  std::string refusalText_;
};

// A feature's state on one connection. Called only from that session's thread.
class FeatureSession {
 public:
  virtual ~FeatureSession() = default;
  // A node was subscribed (tree locked): true when this feature streams it.
  virtual bool subscribe(const std::string& /*path*/, const SimNode& /*node*/) { return false; }
  // A node this feature claimed was unsubscribed (tree locked).
  virtual void unsubscribe(const std::string& /*path*/) {}
  // Once per turn of the session loop while anything is subscribed (tree locked):
  // appends the value frames that are due.
  virtual void tick(std::vector<OutFrame>& /*out*/) {}
  // Bulk streams go straight to the socket as whole frames, batch after batch, without
  // the tree locked: `hasBulk` tells whether the feature has any now, and `fillBulk`
  // appends the next batch (frames with their headers). The bytes must stay valid and
  // unchanged until the next call of `fillBulk` or `unsubscribe`; the core writes a
  // batch to its end before handling the next request.
  virtual bool hasBulk() const { return false; }
  virtual void fillBulk(std::vector<std::span<const uint8_t>>& /*batch*/) {}
};

// A feature on one server; made once per server by `FeatureInfo::make`.
class Feature {
 public:
  virtual ~Feature() = default;
  // Adds this feature's nodes to one device (tree not shared yet).
  virtual void addNodes(SimNodeTree& /*tree*/, const DeviceSpec& /*device*/) {}
  // Before a set is written, after the core checked that the node exists, is
  // writable and takes the value's kind (tree locked).
  virtual void checkSet(SetRequest& /*set*/) {}
  // After the set was written (tree locked).
  virtual void afterSet(const SetRequest& /*set*/) {}
  // Before a request reads, writes or subscribes a path (lower case; tree locked):
  // may add the node or bring its value up to date, for nodes that exist for any
  // index or follow the clock.
  virtual void beforeAccess(SimNodeTree& /*tree*/, const std::string& /*path*/) {}
  // A connection passed the handshake; null when the feature keeps nothing per
  // connection.
  virtual std::unique_ptr<FeatureSession> openSession(uint64_t /*session*/) { return nullptr; }
};

// One argument of the program.
struct StartOption {
  const char* name;      // "--flood"
  const char* argument;  // what follows it in --help ("N"); nullptr for a switch
  const char* help;      // one line
  // Stores the argument (empty for a switch); false when it is not acceptable.
  // `first` tells the first use of a repeatable option, which replaces a default.
  bool (*apply)(SimServerOptions& options, const std::string& argument, bool first);
};

struct FeatureInfo {
  const char* name;
  std::vector<StartOption> options;
  std::unique_ptr<Feature> (*make)(SimServer& server);
  // For --help, one line: the devices (by type and option code) that get this
  // feature's nodes and what they are; null when every device gets them alike.
  const char* devices = nullptr;
};

// Every feature, in the order they are asked.
const std::vector<FeatureInfo>& allFeatures();

// Whether the path ends with the text.
bool pathEndsWith(const std::string& path, std::string_view suffix) noexcept;

// A decimal number without sign up to `limit`, for option parsers.
bool parseUnsigned(const std::string& text, uint64_t limit, uint64_t& value);
// A decimal number with an optional sign, for option parsers.
bool parseSigned(const std::string& text, int64_t& value);
// A finite real number, the whole text, for option parsers; `value` is set only
// when it is one.
bool parseReal(const std::string& text, double& value);

// Options kept in `SimServerOptions::featureArguments` under their name: `store`
// appends the argument (the first use of a repeatable option replaces what was
// there) and returns true; `all` is every argument given, in order; `last` the last
// one or null.
bool storeFeatureArgument(SimServerOptions& options, const char* name, const std::string& argument, bool first);
const std::vector<std::string>& allFeatureArguments(const SimServerOptions& options, const char* name);
const std::string* lastFeatureArgument(const SimServerOptions& options, const char* name);

// The serial of a device path ("/dev1/raw/mds/start" gives "dev1").
std::string serialOfPath(const std::string& path);

}  // namespace vorlix::simserver
