// The command log: an optional file in which a session records every node
// command before sending it, in one of four syntaxes (plain text, MATLAB, Python,
// .NET) so that the sequence can be read or replayed.
//
// Use from a session:
//   logger.open(mask, fileName); logger.setFormat(style);   // logOn
//   logger.setConnectRecord(apiLevel, port, host);           // after each successful connect
//   logger.logSetDouble(LOG_SET_DOUBLE, path, value);       // before the command is sent
//   logger.close();                                          // logOff
#pragma once

#include <complex>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "session/command_log_codes.h"
#include "foundation/vector_element_type.h"
#include "session/log_formatter.h"

namespace vorlix {

// A vector value as the log shows it: a variable the user defines before replaying.
struct VectorParams {
  QZVectorElementType_enum elementType{};
  uint64_t elementCount = 0;
};

// "vector_" + element type name ("unknown" outside 0 to 8) + "_" + element count.
std::string makeVectorDummyVar(const VectorParams& params);

class CommandLogger {
 public:
  struct ConnectRecord {
    uint32_t apiLevel = 0;
    uint16_t port = 0;
    std::string host;
  };

  // localTime supplies the time written into the header (replaceable for tests).
  explicit CommandLogger(LocalTimeSource localTime = currentLocalTimeText);
  ~CommandLogger();
  CommandLogger(const CommandLogger&) = delete;
  CommandLogger& operator=(const CommandLogger&) = delete;

  // Opens (creates or empties) the log file and sets the mask. While a file is
  // open, the same file name only sets the mask; another file name closes the
  // current file and continues in the new one, which starts with its own header.
  // Throws QZException "Cannot open log file." when the file cannot be opened;
  // the mask and the current file are then unchanged.
  void open(uint32_t mask, const std::string& fileName);
  // Closes the file; the mask becomes LOG_ALL and later lines are dropped.
  void close();
  bool isOpen() const { return open_; }

  // Replaces the syntax (LOG_STYLE_*); lines already written stay as they are.
  void setFormat(int32_t style);
  void setConnectRecord(uint32_t apiLevel, uint16_t port, std::string host);

  uint32_t mask() const { return mask_; }
  // The last line assembled (without its line end).
  const std::string& lastLine() const { return line_; }

  void logCommand(uint32_t code);
  void logPath(uint32_t code, const std::string& path);
  void logPathFlags(uint32_t code, const std::string& path, uint32_t flags);
  void logSetDouble(uint32_t code, const std::string& path, double value);
  void logSetInt(uint32_t code, const std::string& path, int64_t value);
  void logSetString(uint32_t code, const std::string& path, const std::string& value);
  void logSetComplex(uint32_t code, const std::string& path, std::complex<double> value);
  void logSetVector(uint32_t code, const std::string& path, const VectorParams& params);
  void logPollEvent(uint32_t code, int64_t timeoutMs);
  void logPoll(uint32_t code, double recordingTimeS, int64_t timeoutMs);
  void logBeginTransaction(uint32_t code);
  void logTransactionItemDouble(uint32_t code, const std::string& path, double value);
  void logTransactionItemInt(uint32_t code, const std::string& path, int64_t value);
  void logTransactionItemComplex(uint32_t code, const std::string& path, std::complex<double> value);
  void logTransactionItemVector(uint32_t code, const std::string& path, const VectorParams& params);
  void logTransactionItemString(uint32_t code, const std::string& path, const std::string& value);

 private:
  bool passesGate(uint32_t code) const;
  void writeHeaderIfPending();
  void writeLine(std::string text);
  void writeItem(const std::string& path, const std::string& valueText);
  void logPathValue(uint32_t code, const std::string& path, const std::string& valueText);

  LocalTimeSource localTime_;
  std::ofstream stream_;
  std::string fileName_;
  bool open_ = false;
  std::string line_;
  uint32_t mask_ = LOG_NONE;
  std::unique_ptr<LogFormatter> formatter_;
  bool headerPending_ = true;
  bool firstTransactionItem_ = true;
  std::optional<ConnectRecord> connectRecord_;
};

}  // namespace vorlix
