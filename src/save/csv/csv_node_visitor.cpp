/*
 * Turns one data node into CSV text. The node calls back the visit overload of its type, and
 * writeNode then walks its chunks: per sample it checks the roll-over, writes a column line into a
 * fresh data file, adds the sample's lines and lets the file count their bytes. What a type writes
 * is chosen at compile time through CsvRows, and every data line is formatted by a Line straight
 * into the file's line buffer. Chunk counter, row count and current-value flag live in the
 * CSVFile, so they outlast a visitor. The structure entry comes last, when the chunks are done.
 */
#include "save/csv/csv_node_visitor.h"

#include <algorithm>
#include <complex>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string_view>
#include <type_traits>
#include <utility>

#include "foundation/logger.h"
#include "foundation/vector_element_type.h"
#include "nodedata/qz_data.h"
#include "nodedata/sample_fields.h"
#include "save/csv/csv_file.h"

namespace vorlix {
namespace {

// Precision of the stream's general notation; columns marked with more digits
// switch to them for one value.
constexpr int kDefaultDigits = 6;

// Carries the precision with a single value through operator<<, so nothing has to be set before
// the value or restored after it.
struct Digits {
  double value;
  int digits;
};

// Widens a byte so that it prints as a number: 65 becomes "65", not "A". The integer operator<< of
// Line rejects one-byte types, so a byte has to pass through here first.
unsigned u8(uint8_t value) { return value; }

// One data line, formatted into the file's line buffer: the chunk counter, then
// each value after a separator. Numbers in a plain locale go straight to the
// end of the buffer, whose room is checked once per value.
class Line {
 public:
  // Only one Line may be writing to a file at a time, because each keeps its own position in the
  // shared buffer. The chunk counter is read here, so the counter must not advance until all lines
  // of the chunk are written.
  explicit Line(CSVFile& file)
      : out_(file.lines()),
        numbers_(file.numbers()),
        sep_(file.separator()),
        single_(sep_.size() == 1),
        plain_(numbers_.plain()) {
    resume();
    integer(file.chunkCounter(), false);
  }
  // Integers in decimal; 8-bit values are passed as unsigned (u8), never as
  // characters.
  template <class I>
    requires(std::is_integral_v<I> && sizeof(I) > 1)
  Line& operator<<(I value) {
    integer(value, true);
    return *this;
  }
  Line& operator<<(double value) { return real(value, kDefaultDigits); }
  Line& operator<<(float value) { return real(value, kDefaultDigits); }
  Line& operator<<(Digits value) { return real(value.value, value.digits); }
  // A fixed word, written as it is.
  Line& operator<<(const char* word) {
    separator();
    // The append works on the buffer itself and may move its storage. The text formatted so far is
    // therefore committed first, and the positions are fetched again afterwards; skipping either
    // step would lose text or leave at_ pointing into old storage.
    done();
    // The word is not checked for quoting, so it must hold neither the separator, a double quote
    // nor a line break. Names that come from the data go through text() instead.
    out_.append(std::string_view(word));
    resume();
    return *this;
  }
  // A text value, quoted when it needs it.
  Line& text(std::string_view value) {
    separator();
    done();
    appendCsvField(out_, value, sep_);
    resume();
    return *this;
  }
  // A separator that closes the line without a value after it.
  Line& closingSeparator() {
    // Leaves an empty last field, so that a line without a value still shows the column: a count
    // of 0 followed by this gives "0;" under a semicolon.
    separator();
    return *this;
  }
  CsvNumbers& numbers() { return numbers_; }
  // Must be called for each line. There is no destructor that commits, so without it the
  // characters since the last commit would never become part of the buffer. After it the Line must
  // not be written to again.
  void end() {
    room(1);
    *at_++ = '\n';
    done();
  }

 private:
  // Extra bytes taken with each reservation, so that several short values and separators fit
  // before the buffer has to be asked again. A request for 1 byte yields room for 257.
  static constexpr size_t kSlack = 256;

  // At least `n` bytes between at_ and limit_.
  void room(size_t n) {
    if (static_cast<size_t>(limit_ - at_) >= n) return;
    // Committing before reserving keeps the characters already written, since reserve may hand
    // back a different address and only knows about committed text.
    done();
    at_ = out_.reserve(n + kSlack);
    limit_ = at_ + n + kSlack;
  }
  void done() { out_.commit(at_); }
  // Equal pointers mean no room at all, so the next room() call with a non-zero size reserves
  // before anything is stored through at_.
  void resume() { at_ = limit_ = out_.reserve(0); }
  void separator() {
    // The separator may have any length: ";" takes the one-byte path, while "\t|" reserves and
    // copies two bytes.
    room(sep_.size());
    if (single_) {
      *at_++ = sep_[0];
    } else {
      std::memcpy(at_, sep_.data(), sep_.size());
      at_ += sep_.size();
    }
  }
  template <class I>
  void integer(I value, bool separated) {
    // Only the chunk counter comes without a separator, as it opens the line. Every later value
    // puts the separator in front of itself, so a line does not end in one unless
    // closingSeparator() asks for it.
    if (separated) separator();
    if (plain_) {
      // CsvNumbers::write receives only the position and no limit, so room for the longest
      // possible text must be there before the call.
      room(CsvNumbers::kLongestText);
      at_ = CsvNumbers::write(at_, value);
    } else {
      // Outside a plain locale the number may need quoting or grouping characters, so it goes
      // through the buffer's own append, framed by done() and resume() like any other direct
      // append.
      done();
      numbers_.appendField(out_, value);
      resume();
    }
  }
  Line& real(double value, int digits) {
    separator();
    if (plain_) {
      room(CsvNumbers::kLongestText);
      // column_ numbers the floating-point values of the line from 0; integers and texts do not
      // advance it. In a demodulator line x is 0, y is 1 and the frequency 2, the same on each
      // line, so a given index stands for the same field from line to line.
      at_ = numbers_.write(at_, value, digits, column_++);
    } else {
      done();
      numbers_.appendField(out_, value, digits);
      resume();
    }
    return *this;
  }

  // The order of these members matters: single_ is computed from sep_ and plain_ from numbers_,
  // and members are initialised in the order of declaration.
  CsvBuffer& out_;
  CsvNumbers& numbers_;
  // A reference into the file, with its length test cached in single_. The file's separator must
  // therefore stay unchanged while a Line exists.
  const std::string& sep_;
  const bool single_;
  const bool plain_;
  // Next byte to write, and end of the reserved room. Bytes between the buffer's committed end and
  // at_ belong to this Line alone until done() hands them over.
  char* at_ = nullptr;
  char* limit_ = nullptr;
  size_t column_ = 0;
};

// The line of column names, "chunk" first, then `extra` empty names.
template <class Names>
void writeNames(CSVFile& file, const Names& names, uint64_t extra = 0) {
  // Written without a Line, because the first field is the word "chunk" and not the counter. The
  // names are not quoted either, so they must not hold the separator.
  CsvBuffer& out = file.lines();
  out.append(std::string_view("chunk"));
  for (const char* name : names) {
    out.append(file.separator());
    out.append(std::string_view(name));
  }
  // Each extra separator opens one more unnamed column. A wave of 5 samples passes 4, since the
  // name "wave" already stands over the first sample.
  for (uint64_t i = 0; i < extra; ++i) out.append(file.separator());
  out.append('\n');
}

// A braced list cannot be deduced as the template's Names, so this overload accepts it. The
// explicit template argument in the call selects the template; a plain call would pick this
// function again and recurse without end.
void writeNames(CSVFile& file, std::initializer_list<const char*> names, uint64_t extra = 0) {
  writeNames<std::initializer_list<const char*>>(file, names, extra);
}

// Takes the table by reference to keep its array type, so the column count comes from the table
// itself and follows when a row is added or removed.
template <class Column>
void addEntry(CSVFile& file, const char* description, const Column& columns, bool appendAlways = false) {
  file.addStructureEntry(description, std::data(columns), std::size(columns), appendAlways);
}

// The column tables of structure.xml.
const CSVColumn kAsyncReplyColumns[] = {
    {"col1", "chunk", "uint64", "-"},
    {"col2", "timestamp", "uint64", "ts"},
    {"col3", "sampletimestamp", "uint64", "samplets"},
    {"col4", "command", "uint32", "command"},
    {"col5", "resultcode", "uint32", "resultcode"},
    {"col6", "tag", "uint32", "tag"},
};
const CSVColumn kAuxInColumns[] = {
    {"col1", "chunk", "uint64", "-"},
    {"col2", "timestamp", "uint64", "ts"},
    {"col3", "aux input 1", "double", "ch0"},
    {"col4", "aux input 2", "double", "ch1"},
};
// The two double columns are the parts of one complex value, in the order in which the sample's
// field table lists them.
const CSVColumn kComplexColumns[] = {
    {"col1", "chunk", "uint64", "-"},
    {"col2", "timestamp", "uint64", "ts"},
    {"col3", "double", "double", "-"},
    {"col4", "double", "double", "-"},
};
const CSVColumn kCounterColumns[] = {
    {"col1", "chunk", "uint64", "-"},
    {"col2", "timestamp", "uint64", "ts"},
    {"col3", "counter", "int32", "counter"},
    {"col4", "trigger", "uint32", "trigger"},
};
// These names are independent of the column line in the data file: the "digital" column with
// signal "bits" is headed "dio" there. Nothing ties the two lists together at compile time, so a
// changed field has to be changed in both, in the same order.
const CSVColumn kDemodColumns[] = {
    {"col1", "chunk", "uint64", "-"},
    {"col2", "timestamp", "uint64", "ts"},
    {"col3", "in-phase value", "double", "x"},
    {"col4", "out-of-phase value", "double", "y"},
    {"col5", "frequency", "double", "freq"},
    {"col6", "oscillator phase", "double", "phase"},
    {"col7", "digital", "uint32", "bits"},
    {"col8", "trigger", "uint32", "trigger"},
    {"col9", "aux input 1", "double", "auxin0"},
    {"col10", "aux input 2", "double", "auxin1"},
};
const CSVColumn kDioColumns[] = {
    {"col1", "chunk", "uint64", "-"},
    {"col2", "timestamp", "uint64", "ts"},
    {"col3", "value", "uint32", "bits"},
};
const CSVColumn kDoubleColumns[] = {
    {"col1", "chunk", "uint64", "-"},
    {"col2", "timestamp", "uint64", "ts"},
    {"col3", "double", "double", "-"},
};
const CSVColumn kImpedanceColumns[] = {
    {"col1", "chunk", "uint64", "-"},
    {"col2", "timestamp", "uint64", "ts"},
    {"col3", "in-phase value", "double", "realz"},
    {"col4", "out-of-phase value", "double", "imagz"},
    {"col5", "frequency", "double", "freq"},
    {"col6", "oscillator phase", "double", "phase"},
    {"col7", "flags", "uint32", "flags"},
    {"col8", "trigger", "uint32", "trigger"},
    {"col9", "parameter 1", "double", "param0"},
    {"col10", "parameter 2", "double", "param1"},
    {"col11", "drive", "double", "drive"},
    {"col12", "bias", "double", "bias"},
};
const CSVColumn kIntegerColumns[] = {
    {"col1", "chunk", "uint64", "-"},
    {"col2", "timestamp", "uint64", "ts"},
    {"col3", "value", "int64", "-"},
};
const CSVColumn kStringColumns[] = {
    {"col1", "chunk", "uint64", "-"},
    {"col2", "timestamp", "uint64", "ts"},
    {"col3", "string", "string", "-"},
};
const CSVColumn kTreeChangeColumns[] = {
    {"col1", "chunk", "uint64", "-"},
    {"col2", "timestamp", "uint64", "ts"},
    {"col3", "action", "uint32", "action"},
    {"col4", "name", "string", "name"},
};
const CSVColumn kTriggerColumns[] = {
    {"col1", "chunk", "uint64", "-"},
    {"col2", "timestamp", "uint64", "ts"},
    {"col3", "sample tick", "uint64", "tick"},
    {"col4", "trigger", "uint32", "trigger"},
    {"col5", "missed triggers", "uint32", "missedtriggers"},
    {"col6", "awg trigger", "uint32", "awgtrigger"},
    {"col7", "dio", "uint32", "dio"},
    {"col8", "sequence index", "uint32", "sequenceindex"},
};
// Plain strings and the uint64 values below carry no timestamp, so their single value comes
// directly after the chunk number.
const CSVColumn kTextColumns[] = {
    {"col1", "chunk", "uint64", "-"},
    {"col2", "string", "string", "-"},
};
const CSVColumn kUnsignedColumns[] = {
    {"col1", "chunk", "uint64", "-"},
    {"col2", "value", "uint64", "-"},
};
// Layout of nodes without the timestamped flag. The key "col8-n" stands for an open number of
// columns, one per sample, because wave lengths vary.
const CSVColumn kOldScopeColumns[] = {
    {"col1", "chunk", "uint64", "-"},
    {"col2", "timestamp", "uint64", "ts"},
    {"col3", "time difference between samples", "double", "dt"},
    {"col4", "scope channel of the represented data", "uint32", "scopechannel"},
    {"col5", "trigger channel of the represented data", "uint32", "triggerchannel"},
    {"col6", "bandwidth limit flag", "uint32", "bwlimit"},
    {"col7", "sample count", "uint32", "samplecount"},
    {"col8-n", "scope wave data", "int16", "wave"},
};
// The order has to match what CsvRows<CoreScopeWave>::row writes for timestamped nodes: 40 fixed
// columns, counting the chunk number, and then one column per sample from the 41st on.
const CSVColumn kScopeColumns[] = {
    {"col1", "chunk", "uint64", "-"},
    {"col2", "timestamp", "uint64", "timestamp"},
    {"col3", "trigger timestamp", "uint64", "triggertimestamp"},
    {"col4", "time difference between samples", "double", "dt"},
    {"col5", "channel 0 enable", "uint8", "channelenable_0"},
    {"col6", "channel 1 enable", "uint8", "channelenable_1"},
    {"col7", "channel 2 enable", "uint8", "channelenable_2"},
    {"col8", "channel 3 enable", "uint8", "channelenable_3"},
    {"col9", "channel 0 input", "uint8", "channelinput_0"},
    {"col10", "channel 1 input", "uint8", "channelinput_1"},
    {"col11", "channel 2 input", "uint8", "channelinput_2"},
    {"col12", "channel 3 input", "uint8", "channelinput_3"},
    {"col13", "trigger enable", "uint8", "triggerenable"},
    {"col14", "trigger input", "uint8", "triggerinput"},
    {"col15", "channel 0 BW limit", "uint8", "channelbwlimit_0"},
    {"col16", "channel 1 BW limit", "uint8", "channelbwlimit_1"},
    {"col17", "channel 2 BW limit", "uint8", "channelbwlimit_2"},
    {"col18", "channel 3 BW limit", "uint8", "channelbwlimit_3"},
    {"col19", "channel 0 math", "uint8", "channelmath_0"},
    {"col20", "channel 1 math", "uint8", "channelmath_1"},
    {"col21", "channel 2 math", "uint8", "channelmath_2"},
    {"col22", "channel 3 math", "uint8", "channelmath_3"},
    {"col23", "channel 0 scaling", "float", "channelscaling_0"},
    {"col24", "channel 1 scaling", "float", "channelscaling_1"},
    {"col25", "channel 2 scaling", "float", "channelscaling_2"},
    {"col26", "channel 3 scaling", "float", "channelscaling_3"},
    {"col27", "channel 0 offset", "double", "channeloffset_0"},
    {"col28", "channel 1 offset", "double", "channeloffset_1"},
    {"col29", "channel 2 offset", "double", "channeloffset_2"},
    {"col30", "channel 3 offset", "double", "channeloffset_3"},
    {"col31", "sequence number", "uint32", "sequencenumber"},
    {"col32", "segment number", "uint32", "segmentnumber"},
    {"col33", "total segments", "uint32", "totalsegments"},
    {"col34", "block number", "uint32", "blocknumber"},
    {"col35", "total samples", "uint64", "totalsamples"},
    {"col36", "data transfer mode", "uint8", "datatransfermode"},
    {"col37", "block marker", "uint8", "blockmarker"},
    {"col38", "flags", "uint8", "flags"},
    {"col39", "sample format", "uint8", "sampleformat"},
    {"col40", "sample count", "uint32", "samplecount"},
    {"col41-n", "scope wave data", "int16/int32/float", "wave"},
};

// What one node data type writes. `names` writes the column line of a fresh data
// file for the sample that starts it and `row` the sample's lines; both return
// the rows they add. `kCurrentValue`: empty chunks write the node's current value.
template <class T>
struct CsvRows;

// Fields written otherwise than by their type: the frequencies with 14 digits,
// the counter's trigger as unsigned 32-bit.
template <auto Member>
inline constexpr int kFieldDigits = kDefaultDigits;
template <>
inline constexpr int kFieldDigits<&CoreDemodSample::frequency> = 14;
template <>
inline constexpr int kFieldDigits<&CoreImpedanceSample::frequency> = 14;
// Keyed by the member pointer and not by the value type, so that one field can differ from another
// field of the same type in the same sample.
template <auto Member>
inline constexpr bool kWrittenUnsigned = false;
template <>
inline constexpr bool kWrittenUnsigned<&CoreCounterSample::trigger> = true;

// The branch is settled at compile time from the field's type. Strings must be taken out first
// because they need quoting; floating-point fields carry their own digit count, and what remains
// are integers wider than one byte.
template <class Field, class S>
void writeField(Line& line, const S& sample) {
  using Value = typename Field::Value;
  const Value& value = Field::of(sample);
  if constexpr (std::is_same_v<Value, std::string>) {
    line.text(value);
  } else if constexpr (std::is_floating_point_v<Value>) {
    line << Digits{value, kFieldDigits<Field::kMember>};
  } else if constexpr (kWrittenUnsigned<Field::kMember>) {
    // Keeps the bits and changes only how they are read: a 32-bit -1 is written as 4294967295.
    line << static_cast<std::make_unsigned_t<Value>>(value);
  } else {
    line << value;
  }
}

// The plain sample types: one line per sample holding the fields of the type's
// table in order, under the table's names unless the type's CsvRows names its
// columns itself.
template <class S>
struct FieldRows {
  // The sample is ignored, since the names follow from the type alone. A CsvRows that declares its
  // own names() hides this one, as the callers name CsvRows<T> directly.
  static uint64_t names(CSVFile& f, const S&) {
    static constexpr auto kNames = sampleFieldNames<S>();
    writeNames(f, kNames);
    return 1;
  }
  static uint64_t row(CSVFile& f, const S& s) {
    Line line(f);
    // Visits the fields in table order, which fixes the column order. A type that supplies its own
    // names must list them in this same order, as nothing compares the two.
    forEachSampleField<S>([&](auto field) { writeField<decltype(field)>(line, s); });
    line.end();
    return 1;
  }
};

// Only the headings differ from the base: nine names for the nine fields after the chunk number.
// The lines themselves come from FieldRows.
template <>
struct CsvRows<CoreDemodSample> : FieldRows<CoreDemodSample> {
  static constexpr bool kCurrentValue = false;
  static uint64_t names(CSVFile& f, const CoreDemodSample&) {
    writeNames(f, {"timestamp", "x", "y", "freq", "phase", "dio", "trigger", "auxin0", "auxin1"});
    return 1;
  }
  static void entry(CSVFile& f, const qzData<CoreDemodSample>&) { addEntry(f, "demod sample", kDemodColumns); }
};

template <>
struct CsvRows<CoreAuxInSample> : FieldRows<CoreAuxInSample> {
  static constexpr bool kCurrentValue = false;
  static uint64_t names(CSVFile& f, const CoreAuxInSample&) {
    writeNames(f, {"timestamp", "ch0", "ch1"});
    return 1;
  }
  static void entry(CSVFile& f, const qzData<CoreAuxInSample>&) { addEntry(f, "qzAuxInSample", kAuxInColumns); }
};

template <>
struct CsvRows<CoreDioSample> : FieldRows<CoreDioSample> {
  static constexpr bool kCurrentValue = false;
  static uint64_t names(CSVFile& f, const CoreDioSample&) {
    writeNames(f, {"timestamp", "bits"});
    return 1;
  }
  static void entry(CSVFile& f, const qzData<CoreDioSample>&) { addEntry(f, "qzDio sample", kDioColumns); }
};

template <>
struct CsvRows<CoreTriggerSample> : FieldRows<CoreTriggerSample> {
  static constexpr bool kCurrentValue = false;
  static uint64_t names(CSVFile& f, const CoreTriggerSample&) {
    writeNames(f, {"timeStamp", "sampleTick", "trigger", "missedTriggers", "awgTrigger", "dio", "sequenceIndex"});
    return 1;
  }
  static void entry(CSVFile& f, const qzData<CoreTriggerSample>&) { addEntry(f, "trigger sample", kTriggerColumns); }
};

template <>
struct CsvRows<CoreImpedanceSample> : FieldRows<CoreImpedanceSample> {
  static constexpr bool kCurrentValue = false;
  static uint64_t names(CSVFile& f, const CoreImpedanceSample&) {
    writeNames(
        f, {"timestamp", "realz", "imagz", "freq", "phase", "flags", "trigger", "param0", "param1", "drive", "bias"});
    return 1;
  }
  static void entry(CSVFile& f, const qzData<CoreImpedanceSample>&) {
    addEntry(f, "impedance sample", kImpedanceColumns);
  }
};

template <>
struct CsvRows<CoreCounterSample> : FieldRows<CoreCounterSample> {
  // With false, a chunk without samples writes nothing for this type and does not use up a chunk
  // number.
  static constexpr bool kCurrentValue = false;
  static void entry(CSVFile& f, const qzData<CoreCounterSample>&) { addEntry(f, "counter sample", kCounterColumns); }
};

template <>
struct CsvRows<CoreAsyncReply> : FieldRows<CoreAsyncReply> {
  static constexpr bool kCurrentValue = false;
  static void entry(CSVFile& f, const qzData<CoreAsyncReply>&) { addEntry(f, "CoreAsyncReply", kAsyncReplyColumns); }
};

template <>
struct CsvRows<CoreTreeChange> : FieldRows<CoreTreeChange> {
  static constexpr bool kCurrentValue = false;
  static void entry(CSVFile& f, const qzData<CoreTreeChange>&) { addEntry(f, "CoreTreeChange", kTreeChangeColumns); }
};

template <>
struct CsvRows<CoreDouble> : FieldRows<CoreDouble> {
  // A single-value type: when a chunk arrives empty, writeNode may write the node's current value
  // in its place.
  static constexpr bool kCurrentValue = true;
  static void entry(CSVFile& f, const qzData<CoreDouble>&) { addEntry(f, "qzData CoreDouble", kDoubleColumns); }
};

template <>
struct CsvRows<CoreInteger> : FieldRows<CoreInteger> {
  static constexpr bool kCurrentValue = true;
  static void entry(CSVFile& f, const qzData<CoreInteger>&) { addEntry(f, "qzData CoreInteger", kIntegerColumns); }
};

template <>
struct CsvRows<CoreComplex> : FieldRows<CoreComplex> {
  static constexpr bool kCurrentValue = true;
  static void entry(CSVFile& f, const qzData<CoreComplex>&) { addEntry(f, "qzData CoreComplex", kComplexColumns); }
};

// The names line of the text types counts twice.
template <>
struct CsvRows<CoreString> : FieldRows<CoreString> {
  static constexpr bool kCurrentValue = true;
  // The base returns 1, so the row count of a fresh file stands at 2 before the first value's line
  // is added.
  static uint64_t names(CSVFile& f, const CoreString& s) { return FieldRows::names(f, s) + 1; }
  static void entry(CSVFile& f, const qzData<CoreString>&) { addEntry(f, "qzData CoreString", kStringColumns); }
};

// A bare string has no field table to walk, so names and row are written out here. The text is
// quoted when needed, and an empty string leaves an empty field after the chunk number.
template <>
struct CsvRows<std::string> {
  static constexpr bool kCurrentValue = true;
  static uint64_t names(CSVFile& f, const std::string&) {
    writeNames(f, {"value"});
    return 2;
  }
  static uint64_t row(CSVFile& f, const std::string& s) {
    Line line(f);
    line.text(s);
    line.end();
    return 1;
  }
  static void entry(CSVFile& f, const qzData<std::string>&) { addEntry(f, "qzData string", kTextColumns); }
};

template <>
struct CsvRows<uint64_t> {
  static constexpr bool kCurrentValue = true;
  static uint64_t names(CSVFile& f, const uint64_t&) {
    writeNames(f, {"value"});
    return 1;
  }
  static uint64_t row(CSVFile& f, const uint64_t& s) {
    Line line(f);
    line << s;
    line.end();
    return 1;
  }
  static void entry(CSVFile& f, const qzData<uint64_t>&) { addEntry(f, "qzData uint64_t", kUnsignedColumns); }
};

// Scope waves: one line per wave; the node's timestamped flag picks the layout.
uint64_t scopeSampleCount(const CoreScopeWave& wave) {
  // Only the vector that belongs to the format counts; the other two are not looked at. An
  // unlisted format yields 0.
  switch (wave.sampleFormat()) {
    case 0:
      return wave.dataInt16.size();
    case 1:
      return wave.dataInt32.size();
    case 2:
      return wave.dataFloat.size();
    default:
      return 0;
  }
}

void logUnknownScopeFormat(const CoreScopeWave& wave) {
  // The braces turn the value into an unsigned number, so that the log shows digits and not a
  // character.
  VORLIX_LOG(error) << "Unknown scope sample format " << unsigned{wave.sampleFormat()} << " in CSVFile.";
}

// The count comes from the vector and not from a field of the wave, so it agrees with the number
// of values that follow. An empty vector writes the count 0 and no further separator.
template <class Samples>
void writeSamples(Line& line, const Samples& samples) {
  line << static_cast<uint64_t>(samples.size());
  for (const auto value : samples) line << value;
}

template <>
struct CsvRows<CoreScopeWave> {
  static constexpr bool kCurrentValue = false;
  // The number of unnamed columns comes from the wave that starts the file. Later waves in the
  // same file may be longer or shorter; the column line is not written again for them.
  static uint64_t names(CSVFile& f, const CoreScopeWave& wave, bool timestamped) {
    if (!timestamped) {
      // The old layout holds 16-bit samples only, whatever the sample format says, so the width is
      // taken from that vector. The test n > 1 keeps an empty wave from wrapping around to a huge
      // unsigned count.
      const uint64_t n = wave.dataInt16.size();
      writeNames(f, {"timestamp", "dt", "scopechannel", "triggerchannel", "bwlimit", "samplecount", "wave"},
                 n > 1 ? n - 1 : 0);
      return 1;
    }
    uint64_t extra = 0;
    // Format 3 has no sample vector, so the line stops at the "wave" heading. The row of the same
    // wave logs the format once more.
    if (wave.sampleFormat() == 3) {
      logUnknownScopeFormat(wave);
    } else {
      const uint64_t n = scopeSampleCount(wave);
      extra = n > 1 ? n - 1 : 0;
    }
    writeNames(f,
               {"timestamp",
                "triggertimestamp",
                "dt",
                "channelenable_0",
                "channelenable_1",
                "channelenable_2",
                "channelenable_3",
                "channelinput_0",
                "channelinput_1",
                "channelinput_2",
                "channelinput_3",
                "triggerenable",
                "triggerinput",
                "channelbwlimit_0",
                "channelbwlimit_1",
                "channelbwlimit_2",
                "channelbwlimit_3",
                "channelmath_0",
                "channelmath_1",
                "channelmath_2",
                "channelmath_3",
                "channelscaling_0",
                "channelscaling_1",
                "channelscaling_2",
                "channelscaling_3",
                "channeloffset_0",
                "channeloffset_1",
                "channeloffset_2",
                "channeloffset_3",
                "sequencenumber",
                "segmentnumber",
                "totalsegments",
                "blocknumber",
                "totalsamples",
                "datatransfermode",
                "blockmarker",
                "flags",
                "sampleformat",
                "samplecount",
                "wave"},
               extra);
    return 1;
  }
  static uint64_t row(CSVFile& f, const CoreScopeWave& w, bool timestamped) {
    Line line(f);
    if (!timestamped) {
      // The old layout describes one channel, so only index 0 of the channel arrays is written;
      // the trigger input fills the "triggerchannel" column.
      line << w.timestamp << w.dt << u8(w.channelinput[0]) << u8(w.triggerinput) << u8(w.channelbwlimit[0]);
      writeSamples(line, w.dataInt16);
      line.end();
      return 1;
    }
    // The order of the statements from here on is the order of the names above and of
    // kScopeColumns. The headings name four channels, so each channel array has to supply four
    // values or all later columns shift.
    line << w.timestamp << w.triggertimestamp << w.dt;
    for (uint8_t v : w.channelenable) line << u8(v);
    for (uint8_t v : w.channelinput) line << u8(v);
    line << u8(w.triggerenable) << u8(w.triggerinput);
    for (uint8_t v : w.channelbwlimit) line << u8(v);
    for (uint8_t v : w.channelmath) line << u8(v);
    for (float v : w.channelscaling) line << static_cast<double>(v);
    for (double v : w.channeloffset) line << v;
    line << w.sequencenumber << w.segmentnumber << w.segmentCount << w.blocknumber << w.totalsamples
         << u8(w.datatransfermode) << u8(w.blockmarker) << u8(w.flags) << u8(w.sampleformat);
    switch (w.sampleFormat()) {
      case 0:
        writeSamples(line, w.dataInt16);
        break;
      case 1:
        writeSamples(line, w.dataInt32);
        break;
      case 2:
        writeSamples(line, w.dataFloat);
        break;
      default:
        logUnknownScopeFormat(w);
        // Neither a count nor samples are written; the line ends with an empty "samplecount" field
        // after the sample format.
        line.closingSeparator();
        break;
    }
    line.end();
    return 1;
  }
  // The same flag that picks the layout of names() and row() picks the column table, so that the
  // entry describes the lines really written.
  static void entry(CSVFile& f, const qzData<CoreScopeWave>& node) {
    if (node.timestamped()) {
      addEntry(f, "qzScopeWave", kScopeColumns, true);
    } else {
      addEntry(f, "qzScopeWave", kOldScopeColumns, true);
    }
  }
};

// Pulse-width waves: the wave line, then one line per bin field.
template <>
struct CsvRows<CorePwaWave> {
  static constexpr bool kCurrentValue = false;
  // The headings fit the wave line only. The bin lines below it use other columns: timestamp,
  // number of bins, field name, then the values.
  static uint64_t names(CSVFile& f, const CorePwaWave&) {
    writeNames(f, {"timestamp", "samplecount", "frequency", "harmonic", "inputselect", "oscselect", "mode", "type",
                   "overflow", "commensurable"});
    return 1;
  }
  // Writes one property of all bins as a line of its own. The return type of `field` decides
  // whether the values are formatted as integers or as floating-point numbers.
  template <class Field>
  static void binLine(CSVFile& f, const CorePwaWave& w, const char* name, Field field) {
    Line line(f);
    line << w.timestamp << static_cast<uint64_t>(w.bins.size()) << name;
    for (const CorePwaBin& bin : w.bins) line << field(bin);
    line.end();
  }
  static uint64_t row(CSVFile& f, const CorePwaWave& w) {
    Line line(f);
    // The frequency gets 16 digits, as the default 6 would merge close values: 1000000.1 and
    // 1000000.2 would both read 1e+06.
    line << w.timestamp << w.samplecount << Digits{w.frequency, 16} << w.harmonic << w.inputselect << w.oscselect
         << u8(w.mode) << u8(w.type) << u8(w.overflow) << u8(w.commensurable);
    // The wave line must be finished before binLine starts a new Line on the same buffer. From
    // then on the position kept in `line` is out of date, so it must not be used again.
    line.end();
    binLine(f, w, "binphase", [](const CorePwaBin& b) { return b.binphase; });
    binLine(f, w, "x", [](const CorePwaBin& b) { return b.x; });
    binLine(f, w, "y", [](const CorePwaBin& b) { return b.y; });
    binLine(f, w, "countbin", [](const CorePwaBin& b) { return b.countbin; });
    return 4;
  }
  // Empty, so this type gets no entry in the structure description; the same holds for the other
  // types whose entry() has no body.
  static void entry(CSVFile&, const qzData<CorePwaWave>&) {}
};

// The waves of named columns: one line per column, "size" and the column name
// before its values.
template <class Values>
uint64_t columnLine(CSVFile& f, uint64_t timestamp, const std::string& name, const Values& values, int digits) {
  Line line(f);
  line << timestamp << static_cast<uint64_t>(values.size());
  line.text(name);
  for (const auto value : values) {
    if constexpr (std::is_floating_point_v<std::decay_t<decltype(value)>>) {
      line << Digits{value, digits};
    } else {
      line << value;
    }
  }
  line.end();
  return 1;
}

uint64_t columnNames(CSVFile& f, uint64_t points) {
  // All points are passed as extra columns, not one fewer as for scope waves, because "fieldname"
  // stands over the name and not over the first value. With 2 points the line reads
  // "chunk;timestamp;size;fieldname;;".
  writeNames(f, {"timestamp", "size", "fieldname"}, points);
  return 1;
}

template <>
struct CsvRows<CoreSweeperWave> {
  static constexpr bool kCurrentValue = false;
  static uint64_t names(CSVFile& f, const CoreSweeperWave& w) { return columnNames(f, w.header().samplecount); }
  static uint64_t row(CSVFile& f, const CoreSweeperWave& w) {
    uint64_t rows = 0;
    for (const auto& [name, values] : w.signals()) {
      // The columns holding frequencies or the sweep grid need more digits than measured values,
      // or neighbouring points of a fine sweep would print alike.
      const bool fine = name == "frequency" || name == "frequencypwr" || name == "grid";
      rows += columnLine(f, w.timestamp(), name, values, fine ? 16 : kDefaultDigits);
    }
    for (const auto& [name, values] : w.integerSignals()) {
      rows += columnLine(f, w.timestamp(), name, values, kDefaultDigits);
    }
    // One row per column, floating-point columns first and integer ones after them. A sweep with 3
    // and 1 of them adds 4 rows; one without any adds none.
    return rows;
  }
  static void entry(CSVFile&, const qzData<CoreSweeperWave>&) {}
};

// Shared by waves that keep timestamp and sample count as plain members and have floating-point or
// integer columns in one collection. The sweeper needs its own version, as it has accessors and a
// second collection.
template <class Wave>
struct ColumnWaveRows {
  static constexpr bool kCurrentValue = false;
  static uint64_t names(CSVFile& f, const Wave& w) { return columnNames(f, w.samplecount); }
  static uint64_t row(CSVFile& f, const Wave& w) {
    uint64_t rows = 0;
    for (const auto& [name, values] : w.signals()) rows += columnLine(f, w.timestamp, name, values, kDefaultDigits);
    return rows;
  }
  static void entry(CSVFile&, const qzData<Wave>&) {}
};

template <>
struct CsvRows<CoreSpectrumWave> : ColumnWaveRows<CoreSpectrumWave> {};
template <>
struct CsvRows<CoreAdvisorWave> : ColumnWaveRows<CoreAdvisorWave> {};

// Vectors: the element count and each element after a separator.
template <class E>
E elementAt(const std::vector<uint8_t>& bytes, size_t index) {
  E value;
  // Copied byte by byte because the vector gives no alignment for E. The bytes are read in the
  // machine's own order, and the caller must keep index below size / sizeof(E).
  std::memcpy(&value, bytes.data() + index * sizeof(E), sizeof(E));
  return value;
}

template <class E>
void writeElements(Line& line, const std::vector<uint8_t>& bytes) {
  // Whole elements only: 10 bytes read as uint32_t give 2 elements, and the last 2 bytes are left
  // out. The count written is that of the whole elements.
  const size_t n = bytes.size() / sizeof(E);
  line << static_cast<uint64_t>(n);
  for (size_t i = 0; i < n; ++i) line << elementAt<E>(bytes, i);
}

// A complex element is one field "(re,im)", quoted when it holds the separator
// (a comma separator would otherwise split it in two).
template <class E>
void writeComplexElements(Line& line, const std::vector<uint8_t>& bytes) {
  // An element is two numbers, so 20 bytes of float give 2 elements of 8 bytes, and the remaining
  // 4 bytes are dropped.
  const size_t n = bytes.size() / (2 * sizeof(E));
  line << static_cast<uint64_t>(n);
  // Each element is put together in a buffer of its own, since quoting can be decided only on the
  // finished text. It is cleared for each element, or the earlier ones would be repeated.
  CsvBuffer element;
  for (size_t i = 0; i < n; ++i) {
    element.clear();
    element.append('(');
    line.numbers().append(element, static_cast<double>(elementAt<E>(bytes, 2 * i)), kDefaultDigits);
    element.append(',');
    line.numbers().append(element, static_cast<double>(elementAt<E>(bytes, 2 * i + 1)), kDefaultDigits);
    element.append(')');
    // Under a comma separator the element 1, 2 is written as "(1,2)" in double quotes; under a
    // semicolon it stays without quotes.
    line.text(std::string_view(element.data(), element.size()));
  }
}

template <>
struct CsvRows<CoreVectorData> {
  static constexpr bool kCurrentValue = false;
  static uint64_t names(CSVFile& f, const CoreVectorData&) {
    writeNames(f, {"timestamp", "size", "vector"});
    return 1;
  }
  static uint64_t row(CSVFile& f, const CoreVectorData& v) {
    // Stands in for a vector without data, so that the cases below need no null check and treat it
    // as empty. It is static because `bytes` is only a reference.
    static const std::vector<uint8_t> kNoBytes;
    const std::vector<uint8_t>& bytes = v.data() ? *v.data() : kNoBytes;
    Line line(f);
    line << v.timestamp();
    switch (v.elementType()) {
      case QZ_VECTOR_ELEMENT_TYPE_UINT8:
        line << static_cast<uint64_t>(bytes.size());
        // Bytes are written as characters, not as numbers: 65 appears as A. Each one goes through
        // text(), because a byte may itself be the separator, a quote or a line break.
        for (const uint8_t byte : bytes) line.text(std::string_view(reinterpret_cast<const char*>(&byte), 1));
        break;
      case QZ_VECTOR_ELEMENT_TYPE_UINT16:
        writeElements<uint16_t>(line, bytes);
        break;
      case QZ_VECTOR_ELEMENT_TYPE_UINT32:
        writeElements<uint32_t>(line, bytes);
        break;
      case QZ_VECTOR_ELEMENT_TYPE_UINT64:
        writeElements<uint64_t>(line, bytes);
        break;
      case QZ_VECTOR_ELEMENT_TYPE_FLOAT:
        writeElements<float>(line, bytes);
        break;
      case QZ_VECTOR_ELEMENT_TYPE_DOUBLE:
        writeElements<double>(line, bytes);
        break;
      case QZ_VECTOR_ELEMENT_TYPE_ASCIIZ:
        // The whole text is a single element, so the count is 1 or 0 and not its length. When it
        // is empty, the closing separator keeps the "vector" column present.
        if (bytes.empty()) {
          line << 0;
          line.closingSeparator();
        } else {
          line << 1;
          line.text(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        }
        break;
      case QZ_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT:
        writeComplexElements<float>(line, bytes);
        break;
      case QZ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE:
        writeComplexElements<double>(line, bytes);
        break;
      default:
        // The bytes of an unlisted element type are not interpreted: the line shows the count 0
        // and an empty vector field.
        line << 0;
        line.closingSeparator();
        break;
    }
    line.end();
    return 1;
  }
  static void entry(CSVFile&, const qzData<CoreVectorData>&) {}
};

// The scope layout depends on the node, every other type only on the sample.
template <class T>
uint64_t writeNamesOf(CSVFile& f, const qzData<T>& node, const T& sample) {
  // Only the scope type's functions take the layout flag. The branch not taken is discarded at
  // compile time, so the other types need no such parameter.
  if constexpr (std::is_same_v<T, CoreScopeWave>) {
    return CsvRows<T>::names(f, sample, node.timestamped());
  } else {
    (void)node;
    return CsvRows<T>::names(f, sample);
  }
}

template <class T>
uint64_t writeRowOf(CSVFile& f, const qzData<T>& node, const T& sample) {
  if constexpr (std::is_same_v<T, CoreScopeWave>) {
    return CsvRows<T>::row(f, sample, node.timestamped());
  } else {
    (void)node;
    return CsvRows<T>::row(f, sample);
  }
}

// The close guard: however the writing of a node ends, its files are closed.
class CloseGuard {
 public:
  explicit CloseGuard(CSVFile& file) : file_(file) {}
  // Acts only when an exception left the visit before close() ran. It uses the quiet calls because
  // a second exception thrown during unwinding would end the program.
  ~CloseGuard() {
    if (armed_) {
      file_.closeHeaderFileQuietly();
      file_.closeStreamQuietly();
    }
  }
  // Closes and reports a file that could not be written.
  void close() {
    // Disarmed first, because from here on close() deals with both files itself, and the
    // destructor must not close them again while an exception passes through.
    armed_ = false;
    try {
      file_.closeHeaderFile();
    } catch (...) {
      // The data file is closed even when the header file fails. Doing so quietly keeps the header
      // file's exception as the one that is reported.
      file_.closeStreamQuietly();
      throw;
    }
    file_.closeStream();
  }

 private:
  CSVFile& file_;
  bool armed_ = true;
};

}  // namespace

// The file is shared and holds the running numbers, so a later visitor on the same file carries on
// where this one stopped.
CSVNodeVisitor::CSVNodeVisitor(std::string directory, std::shared_ptr<CSVFile> file)
    : directory_(std::move(directory)), file_(std::move(file)) {}

void CSVNodeVisitor::write(const QzNode& node) {
  file_->setDirectory(directory_);
  CloseGuard guard(*file_);
  // The node calls the visit overload for its own type, which leads to writeNode. Closing comes
  // after it as a separate step, so that write errors found on closing still reach the caller.
  node.accept(*this);
  guard.close();
}

template <class T>
void CSVNodeVisitor::writeNode(const qzData<T>& node) {
  CSVFile& f = *file_;
  f.ensureDirectory();
  // One line (or one wave's lines) after the roll-over check and, in a fresh
  // data file, the column line.
  const auto writeSample = [&](const T& sample) {
    // The roll-over has to come before the row test: moving to a new file is what brings the count
    // back to 0 and so leads to a new column line. As it is checked once per sample, all lines of
    // one wave stay in the same file.
    f.rollOverIfFull();
    if (f.rowCount() == 0) f.addRows(writeNamesOf(f, node, sample));
    f.addRows(writeRowOf(f, node, sample));
    // Has to follow each sample, since the next roll-over check relies on the size being up to
    // date.
    f.countBytes();
  };
  for (const auto& chunk : node.chunks()) {
    // A missing chunk is passed over without using a chunk number.
    if (!chunk) continue;
    if (!chunk->samples.empty()) {
      f.openDataFile();
      for (const T& sample : chunk->samples) writeSample(sample);
      f.addChunkSize(chunk->samples.size());
      // The chunk-header row is written before nextChunk(), while the counter still has the value
      // that the chunk's data lines carry.
      if (node.flag()) {
        f.openHeaderFile();
        f.writeChunkHeader(chunk->samples.size(), chunk->continuousTime, chunk->header);
      }
      f.nextChunk();
    } else if (CsvRows<T>::kCurrentValue && !f.valueWritten()) {
      f.openDataFile();
      writeSample(node.currentValue());
      // Set only after the line was written: if writing throws, the value still counts as not
      // written.
      f.setValueWritten(true);
      f.addChunkSize(1);
      f.nextChunk();
    }
  }
  // Kept until after the loop, because the entry reports the chunk sizes and data files gathered
  // during it.
  CsvRows<T>::entry(f, node);
}

// Each overload instantiates writeNode for its type, which needs a CsvRows specialization; a type
// without one fails to compile here.
void CSVNodeVisitor::visit(const qzData<CoreTriggerSample>& node) { writeNode(node); }
void CSVNodeVisitor::visit(const qzData<CoreCounterSample>& node) { writeNode(node); }
void CSVNodeVisitor::visit(const qzData<CoreImpedanceSample>& node) { writeNode(node); }
void CSVNodeVisitor::visit(const qzData<CoreVectorData>& node) { writeNode(node); }
void CSVNodeVisitor::visit(const qzData<CoreAsyncReply>& node) { writeNode(node); }
void CSVNodeVisitor::visit(const qzData<CoreAdvisorWave>& node) { writeNode(node); }
void CSVNodeVisitor::visit(const qzData<CoreSpectrumWave>& node) { writeNode(node); }
void CSVNodeVisitor::visit(const qzData<CoreSweeperWave>& node) { writeNode(node); }
void CSVNodeVisitor::visit(const qzData<CoreTreeChange>& node) { writeNode(node); }
void CSVNodeVisitor::visit(const qzData<CoreScopeWave>& node) { writeNode(node); }
void CSVNodeVisitor::visit(const qzData<CorePwaWave>& node) { writeNode(node); }
void CSVNodeVisitor::visit(const qzData<CoreComplex>& node) { writeNode(node); }
void CSVNodeVisitor::visit(const qzData<CoreDouble>& node) { writeNode(node); }
void CSVNodeVisitor::visit(const qzData<CoreDioSample>& node) { writeNode(node); }
void CSVNodeVisitor::visit(const qzData<CoreAuxInSample>& node) { writeNode(node); }
void CSVNodeVisitor::visit(const qzData<CoreDemodSample>& node) { writeNode(node); }
void CSVNodeVisitor::visit(const qzData<uint64_t>& node) { writeNode(node); }
void CSVNodeVisitor::visit(const qzData<CoreInteger>& node) { writeNode(node); }
void CSVNodeVisitor::visit(const qzData<std::string>& node) { writeNode(node); }
void CSVNodeVisitor::visit(const qzData<CoreString>& node) { writeNode(node); }

}  // namespace vorlix
