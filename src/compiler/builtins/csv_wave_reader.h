// The reader of text wave files (".csv" and ".txt"), in two passes that
// loadWaveformFile runs on a cache miss: the scan (readCsvWaveform) finds the
// file's layout and channel count and returns its data lines; the parse
// (readCsvLayout, or one of the three layout readers directly) turns those lines
// into samples, markers and per-channel marker bits.
//
// Layouts (Waveform::File::layout): 0 plain columns, one channel per column
// (byColumn 1) or per line (byColumn 0), values either plain numbers or raw
// sample words (integerValues); 1 time-value pairs after a "% Time (s)" header
// of fewer than three fields, one block of lines per channel, a block starting
// where the time turns from positive to negative; 2 a time column and one column
// per channel after a "% Time (s)" header of three or more fields. Fields are
// split at any of the separator characters, empty fields dropped. Numbers are
// read as strtod and strtol (base 0) read them in the C locale: leading white
// space skipped, the longest valid prefix taken, the rest ignored.
//
// Every failure is a CsvException with a catalogue text: 111 for a file that
// cannot be read, 35 for an inconsistent channel count, 36 for a field that does
// not begin with a number, 37 for a number out of range and for a wave of more
// sample values than the target holds (naming the first data line beyond them),
// which is refused before its samples are sized. Line numbers count the
// file's lines in the scan and the data lines in the parse, both from 1. Used by
// the compiling thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorlix::compiler {

struct Waveform;
enum class AwgDeviceType : uint32_t;

// Scans the file of the waveform's Waveform::File (which must be set): sets the
// record's layout, byColumn and integerValues and the waveform's channel count
// (at least 1: a file without data lines is one channel of length 0); returns
// the data lines without comments, in file order.
std::vector<std::string> readCsvWaveform(Waveform& waveform);

// Parses scanned data lines with the reader of the record's layout; a wave of
// more than maxValues sample values (frames times channels) is refused (37).
void readCsvLayout(const std::vector<std::string>& lines, Waveform& waveform, AwgDeviceType deviceType,
                   uint64_t maxValues);
// The layout readers: each sizes the waveform with Waveform::setData (zeros of
// the final size, one zero marker_bits byte per channel of the scan) and fills it.
// Time-value pairs: every block must hold as many lines as the others (35).
void readCsvTimeValuePairs(const std::vector<std::string>& lines, Waveform& waveform, uint64_t maxValues);
// Time column and channel columns: a line with fewer values leaves zeros, one
// with more than the channels is refused (35).
void readCsvTimeColumns(const std::vector<std::string>& lines, Waveform& waveform, uint64_t maxValues);
// Plain columns, by column or by line as the scan found; every line must hold the
// same number of fields (35), checked before the samples are sized.
void readCsvColumns(const std::vector<std::string>& lines, Waveform& waveform, AwgDeviceType deviceType,
                    uint64_t maxValues);

// Parses one field of a plain-column file and stores it as the sample of the
// channel at sampleIndex, ORing its marker into the channel's marker_bits.
// Raw sample words (integerValues set) lie in 0 to 65535 for device types 1 and
// 4 and in 0 to 262143 otherwise (37). `line` is the data line for messages.
void parseCsvValue(const std::string& field, Waveform& waveform, AwgDeviceType deviceType, uint64_t sampleIndex,
                   uint16_t channel, uint64_t line);

// Files scanned by readCsvWaveform on this thread so far; tests count parses
// with it.
uint64_t csvScanCount() noexcept;

}  // namespace vorlix::compiler
