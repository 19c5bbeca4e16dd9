// Device settings files: the setting nodes of one or more instruments as XML,
// so that a device's state can be saved and later written back to the same
// device, to another device of the same type, or to several devices.
//
// The document, held as a property tree while it is built or applied:
//   <settings format="6">
//     <head><version>22.8</version><revision>35048</revision><modified>SECONDS</modified></head>
//     <deviceSettings deviceType="LornLI" deviceSerial="dev1234">
//       <options><option>PID</option>...</options>
//       <nodes><demods><ch0><rate>...</rate></ch0></demods>...</nodes>
//     </deviceSettings>
//     ...
//   </settings>
// A node path /dev1234/demods/0/rate becomes nodes > demods > ch0 > rate: the
// device level goes and every level that begins with a digit gets "ch" before it.
// Scalars are written with 17 significant digits (integer nodes as decimal
// integers), complex values as `real` and `imag` children (attribute
// complextype="double"), vectors as their elements joined by "," with the
// attribute vectortype (the element type's name; "6" for a zero-terminated text,
// which is written as text). Vector elements are written in their shortest form
// that reads back exactly.
//
// All functions are free and hold no state; any thread, each call on its own
// tree and session. Which exceptions each throws is said at the function.
#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/optional/optional_fwd.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace vorlix {

class ClientSession;
class CoreNodeTree;
class DeviceType;

using SettingsTree = boost::property_tree::ptree;

// The value of the `format` attribute of files written here.
constexpr int kSettingsFormat = 6;

// Makes sure the tree has a `settings` child with format 6 and refreshes `head`
// (version, revision, modified time; other children of head stay). Returns the
// `settings` element. Throws only what allocation throws.
SettingsTree& settingsHeaderToTree(SettingsTree& tree);
// Refreshes the header and appends a new, empty `deviceSettings` section.
SettingsTree& addDeviceSection(SettingsTree& tree);
// The section's deviceType and deviceSerial attributes and its `options`.
void settingsDeviceToTree(SettingsTree& section, const DeviceType& type, const std::string& serial);
// The `nodes` element from every node of the tree that belongs to `serial` (the
// second path level); an unsupported vector element type is logged and skipped.
void settingsNodesToTree(SettingsTree& section, const CoreNodeTree& nodes, const std::string& serial);

// Below `settings`, the first child named `sectionName` whose attribute
// `attribute` equals `value` (a section without it reads as "unknown"); in a tree
// without `settings`, its first child named `sectionName`, whatever its
// attributes. Empty when there is none.
boost::optional<SettingsTree&> findDeviceSection(SettingsTree& tree, const std::string& sectionName,
                                                 const std::string& attribute, const std::string& value);
// Erases every `deviceSettings` child of `settings` (of the tree itself when it
// has no `settings`).
void removeDeviceSections(SettingsTree& tree);
// True for a tree with children but neither `settings` nor `deviceSettings`: a
// file of an older format that holds only user-interface settings.
bool isUiOnlySettingsFile(const SettingsTree& tree);

// The file at `path` as a tree; an empty tree when nothing is there or it cannot
// be read (the failure is logged), so that saving replaces a damaged file.
SettingsTree readSettingsFile(const boost::filesystem::path& path);
// Writes the tree as indented XML ("utf-8" declaration, two spaces per level).
// Throws QZException "Unable to write to file <path>" when the file cannot be
// opened; nothing is written then.
void ptreeToFile(const SettingsTree& tree, const boost::filesystem::path& path);

// Adds the device's current setting nodes to the tree under their lower-case
// paths; a path already in the tree keeps its node. Throws the session's errors.
void fetchDeviceSettings(ClientSession& session, CoreNodeTree& nodes, const std::string& serial);
// Writes one device section to the device `serial`: reads its type, warns about
// a differing type, serial or option, lists its setting leaves, switches its
// automatic functions off, then writes every listed node the section holds, in
// list order (the last scalar synchronously), and syncs. Throws QZException for
// a section without `options` or `nodes`, an unknown option code or vector
// element type name, a complex value without its parts, std::invalid_argument
// or std::out_of_range for a vector element that does not read as a number, and
// the session's errors; what was written before stays written.
void settingsFromTree(ClientSession& session, const SettingsTree& section, const std::string& serial);

// Within each external reference i (0, 1, ...), moves the path ending in
// "/EXTREFS/i/DEMODSELECT" before the one ending in "/EXTREFS/i/ENABLE" by
// swapping them when it comes later. Paths are compared as the server lists them
// (upper case).
void orderExtRefNodes(std::vector<std::string>& paths);
// Sets to 0 every listed path of an automatic function of the device (signal
// output autorange, external references, and by type and options PID, PLL,
// impedance and interlock enables), in list order, then syncs. Throws the
// session's errors.
void disableAutoFunctions(const std::vector<std::string>& paths, ClientSession& session, const DeviceType& type);
// Decodes the vector held by `element` (its vectortype attribute and its text)
// and sets it on `path`. Throws as settingsFromTree says for vectors.
void loadVectorNode(ClientSession& session, const SettingsTree& element, const std::string& path);

}  // namespace vorlix
