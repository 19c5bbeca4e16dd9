/*
 * Builds the two compound HDF5 records and writes each one at a fixed name below a group. A write
 * enters a library call scope, returns at once if the path already exists, fills a zeroed struct
 * on the stack and hands its address to the file with a compound type. The offsets in that type
 * come from the same struct, so struct and type have to change together. The types are kept per
 * thread and made again when the kept identifier no longer names what was made.
 */
#include "save/hdf5/hdf5_records.h"

#include <cstring>

#include "save/hdf5/h5_calls.h"

namespace vorlix {
namespace {

// The size is that of the whole struct, padding included, because H5Tinsert refuses a member that
// would end beyond it. Pairing the identifier with H5Tclose releases the type when a later insert
// throws.
h5::Handle compound(size_t size) {
  h5::Handle type(H5Tcreate(H5T_COMPOUND, size), H5Tclose);
  if (!type.valid()) h5::fail<h5::DataTypeException>("Could not create new compound datatype");
  return type;
}

// H5Tinsert stores its own copy of the member type, so the caller may close `member` afterwards.
// It fails for a name used twice and for bytes that overlap an earlier member.
void insert(const h5::Handle& type, const char* name, size_t offset, hid_t member) {
  if (H5Tinsert(type.id(), name, offset, member) < 0) {
    h5::fail<h5::DataTypeException>(std::string("Unable to insert the member ") + name + " into the compound type");
  }
}

}  // namespace

void fillChunkHeaderRecord(ChunkHeaderRecord& record, const ChunkHeader& header, const ContinuousTime& status) {
  // Zeroed as a whole, so no process memory reaches the file through the gaps.
  std::memset(static_cast<void*>(&record), 0, sizeof record);
  record.activerow = header.activerow;
  record.bandwidth = header.bandwidth;
  record.center = header.center;
  record.changedtimestamp = header.changedtimestamp;
  record.chunksizebytes = header.chunksizebytes;
  record.color = header.color;
  record.createdtimestamp = header.createdtimestamp;
  // Four members come from the status block and not from the header: dataloss, mindelta,
  // ratechange and trigger. The two booleans are stored as one byte holding 0 or 1.
  record.dataloss = status.dataloss ? 1 : 0;
  record.flags = header.flags;
  record.gridcoldelta = header.gridcoldelta;
  record.gridcoloffset = header.gridcoloffset;
  record.gridcols = header.gridcols;
  record.griddirection = header.griddirection;
  record.gridmode = header.gridmode;
  record.gridoperation = header.gridoperation;
  record.gridrepetitions = header.gridrepetitions;
  record.gridrowdelta = header.gridrowdelta;
  record.gridrowoffset = header.gridrowoffset;
  record.gridrows = header.gridrows;
  record.groupindex = header.groupindex;
  record.mindelta = status.mindelta;
  record.moduleflags = header.moduleflags;
  // Only the pointer is stored, so the header must stay alive and its name unchanged until the
  // record has been written.
  record.name = header.name.c_str();
  record.nenbw = header.nenbw;
  record.ratechange = status.ratechange ? 1 : 0;
  record.status = header.status;
  record.systemtime = header.systemtime;
  record.trigger = status.trigger;
  record.triggernumber = header.triggernumber;
}

void fillSweeperHeaderRecord(SweeperHeaderRecord& record, const CoreSweeperWave::Header& header) {
  // The members end at byte 12 (8 + 4 x 1) and the struct has 16, so this also clears the four
  // bytes of padding at the end.
  std::memset(static_cast<void*>(&record), 0, sizeof record);
  record.samplecount = header.samplecount;
  record.flags = header.flags;
  record.sampleformat = header.sampleformat;
  record.sweepmode = header.sweepmode;
  record.bandwidthmode = header.bandwidthmode;
}

h5::Handle makeChunkHeaderType() {
  const h5::CallScope scope;
  h5::Handle type = compound(sizeof(ChunkHeaderRecord));
  // Needed only until it has been inserted; the compound keeps a copy, and this handle goes at the
  // end of the function.
  h5::Handle name = h5::variableStringType(H5T_CSET_ASCII);
// One token gives both the stored name and the offset, so the two cannot disagree: `center`
// becomes "center" at offset 24. The HDF5 type is given by hand and must have the width and sign
// of the struct's field.
#define VORLIX_MEMBER(member, h5type) insert(type, #member, offsetof(ChunkHeaderRecord, member), h5type)
  VORLIX_MEMBER(activerow, H5T_NATIVE_UINT32);
  VORLIX_MEMBER(bandwidth, H5T_NATIVE_DOUBLE);
  VORLIX_MEMBER(center, H5T_NATIVE_DOUBLE);
  VORLIX_MEMBER(changedtimestamp, H5T_NATIVE_UINT64);
  VORLIX_MEMBER(chunksizebytes, H5T_NATIVE_UINT64);
  VORLIX_MEMBER(color, H5T_NATIVE_UINT32);
  VORLIX_MEMBER(createdtimestamp, H5T_NATIVE_UINT64);
  VORLIX_MEMBER(dataloss, H5T_NATIVE_UINT8);
  VORLIX_MEMBER(flags, H5T_NATIVE_UINT32);
  VORLIX_MEMBER(gridcoldelta, H5T_NATIVE_DOUBLE);
  VORLIX_MEMBER(gridcoloffset, H5T_NATIVE_DOUBLE);
  VORLIX_MEMBER(gridcols, H5T_NATIVE_UINT32);
  VORLIX_MEMBER(griddirection, H5T_NATIVE_UINT32);
  VORLIX_MEMBER(gridmode, H5T_NATIVE_UINT32);
  VORLIX_MEMBER(gridoperation, H5T_NATIVE_UINT32);
  VORLIX_MEMBER(gridrepetitions, H5T_NATIVE_UINT32);
  VORLIX_MEMBER(gridrowdelta, H5T_NATIVE_DOUBLE);
  VORLIX_MEMBER(gridrowoffset, H5T_NATIVE_DOUBLE);
  VORLIX_MEMBER(gridrows, H5T_NATIVE_UINT32);
  VORLIX_MEMBER(groupindex, H5T_NATIVE_UINT32);
  VORLIX_MEMBER(mindelta, H5T_NATIVE_UINT64);
  VORLIX_MEMBER(moduleflags, H5T_NATIVE_UINT32);
  VORLIX_MEMBER(name, name.id());
  VORLIX_MEMBER(nenbw, H5T_NATIVE_DOUBLE);
  VORLIX_MEMBER(ratechange, H5T_NATIVE_UINT8);
  VORLIX_MEMBER(status, H5T_NATIVE_UINT32);
  VORLIX_MEMBER(systemtime, H5T_NATIVE_UINT64);
  VORLIX_MEMBER(trigger, H5T_NATIVE_UINT64);
  VORLIX_MEMBER(triggernumber, H5T_NATIVE_UINT64);
#undef VORLIX_MEMBER
  return type;
}

h5::Handle makeSweeperHeaderType() {
  const h5::CallScope scope;
  h5::Handle type = compound(sizeof(SweeperHeaderRecord));
  insert(type, "samplecount", offsetof(SweeperHeaderRecord, samplecount), H5T_NATIVE_UINT64);
  insert(type, "flags", offsetof(SweeperHeaderRecord, flags), H5T_NATIVE_UINT8);
  insert(type, "sampleformat", offsetof(SweeperHeaderRecord, sampleformat), H5T_NATIVE_UINT8);
  insert(type, "sweepmode", offsetof(SweeperHeaderRecord, sweepmode), H5T_NATIVE_UINT8);
  insert(type, "bandwidthmode", offsetof(SweeperHeaderRecord, bandwidthmode), H5T_NATIVE_UINT8);
  return type;
}

namespace {

// A record type made once per saving thread (a save writes one record per
// chunk group) and made again when the library has dropped it: closing the
// library (H5close) invalidates every identifier, and the library opened again
// may give the same number to another object. So the identifier counts as this
// type only while it is valid and names a compound of the record's size and
// member count; a stale one is given up without closing it, which could close
// another object.
class RecordType {
 public:
  // Makes nothing yet; the library is first asked for a type when id() is called.
  explicit RecordType(h5::Handle (*make)()) : make_(make) {}
  // Runs before type_ is destroyed: a stale identifier is dropped here so that the handle's own
  // destructor finds nothing to close, while a current one is left to it.
  ~RecordType() {
  const h5::CallScope scope;
    if (!current()) type_.abandon();
  }
  RecordType(const RecordType&) = delete;
  RecordType& operator=(const RecordType&) = delete;

  // Returns the kept identifier or makes a new type first. The stale number is dropped before the
  // assignment, and the size and member count are read back from the new type for current() to
  // compare with later. The identifier stays owned by this object, so callers must not close it.
  hid_t id() {
    if (!current()) {
      type_.abandon();
      type_ = make_();
      size_ = H5Tget_size(type_.id());
      members_ = H5Tget_nmembers(type_.id());
    }
    return type_.id();
  }

 private:
  // The order matters: the class, size and member count are asked only once the identifier is
  // known to be a datatype. For the chunk header the type has to show 200 bytes and 29 members,
  // for the sweeper header 16 bytes and 5.
  bool current() const {
    return type_.valid() && H5Iis_valid(type_.id()) > 0 && H5Iget_type(type_.id()) == H5I_DATATYPE &&
           H5Tget_class(type_.id()) == H5T_COMPOUND && H5Tget_size(type_.id()) == size_ &&
           H5Tget_nmembers(type_.id()) == members_;
  }

  h5::Handle (*make_)();
  h5::Handle type_;
  size_t size_ = 0;
  int members_ = 0;
};

hid_t chunkHeaderType() {
  // Each thread makes its own type on its first call here, so the identifier is not shared between
  // threads.
  thread_local RecordType type(makeChunkHeaderType);
  return type.id();
}

hid_t sweeperHeaderType() {
  thread_local RecordType type(makeSweeperHeaderType);
  return type.id();
}

}  // namespace

void writeChunkHeaderRecord(h5::File& file, const ChunkHeader& header, const ContinuousTime& status,
                            const std::string& groupPath) {
  const h5::CallScope scope;
  const std::string path = groupPath + "/chunkheader";
  // The first write of a group wins: a later call with another header leaves the stored record as
  // it is.
  if (file.exist(path)) return;
  ChunkHeaderRecord record;
  fillChunkHeaderRecord(record, header, status);
  file.writeRecord(path, chunkHeaderType(), &record);
}

void writeSweeperHeaderRecord(h5::File& file, const CoreSweeperWave::Header& header, const std::string& groupPath) {
  const h5::CallScope scope;
  const std::string path = groupPath + "/sweeperheader";
  if (file.exist(path)) return;
  SweeperHeaderRecord record;
  fillSweeperHeaderRecord(record, header);
  file.writeRecord(path, sweeperHeaderType(), &record);
}

}  // namespace vorlix
