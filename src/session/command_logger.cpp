/*
 * Turns node commands into text and writes them to a log file in the syntax of the current
 * formatter. The public log methods first ask passesGate, then let writeHeaderIfPending put a
 * pending header in front, then write the text. A transaction is one statement spread over several
 * calls: logBeginTransaction leaves its line open, the items add to it, and logCommand with the
 * end code closes it. The header is made at the first line and not in open, so setFormat may
 * follow open.
 */
#include "session/command_logger.h"

#include <bit>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "foundation/qz_exception.h"
#include "session/value_text.h"

namespace vorlix {

namespace {

// Nine significant digits need at most 16 characters, as in -1.23456789e-308, so the buffer
// suffices. Trailing zeros drop out: 2e9 gives 2e+09.
std::string printedG9(double value) {
  char buffer[48];
  const int length = std::snprintf(buffer, sizeof buffer, "%.9g", value);
  return std::string(buffer, static_cast<std::size_t>(length));
}

// Keeps open from truncating the file it is writing to when the path is merely spelled
// differently. An error in the comparison counts as another file.
bool sameFile(const std::string& current, const std::string& requested) {
  if (current == requested) return true;
  std::error_code error;
  return std::filesystem::equivalent(std::filesystem::path(current), std::filesystem::path(requested), error);
}

}  // namespace

std::string makeVectorDummyVar(const VectorParams& params) {
  return "vector_" +
         vectorElementTypeName(params.elementType, [](QZVectorElementType_enum) { return std::string("unknown"); }) +
         "_" + std::to_string(params.elementCount);
}

// localTime_ is declared before formatter_ and so is initialised first, as makeLogFormatter needs
// it here. It is kept because setFormat builds each new formatter from it.
CommandLogger::CommandLogger(LocalTimeSource localTime)
    : localTime_(std::move(localTime)), formatter_(makeLogFormatter(LOG_STYLE_TELNET, localTime_)) {}

CommandLogger::~CommandLogger() = default;

void CommandLogger::open(uint32_t mask, const std::string& fileName) {
  if (!open_) {
    stream_.open(std::filesystem::path(fileName), std::ios::out | std::ios::trunc);
    if (stream_.fail() || stream_.bad()) VORLIX_THROW(QZException("Cannot open log file.", 0x8000));
    open_ = true;
    fileName_ = fileName;
  } else if (!sameFile(fileName_, fileName)) {
    // Another file: continue there. The current file stays in use when the new
    // one cannot be opened.
    std::ofstream next(std::filesystem::path(fileName), std::ios::out | std::ios::trunc);
    if (next.fail() || next.bad()) VORLIX_THROW(QZException("Cannot open log file.", 0x8000));
    stream_.close();
    stream_ = std::move(next);
    fileName_ = fileName;
    headerPending_ = true;
    // An item of a transaction still open at the switch starts in the new file without a
    // separator.
    firstTransactionItem_ = true;
  }
  mask_ = mask;
}

// Leaves headerPending_ alone, so a file opened later gets a header only if the flag is still set.
// Later commands can pass the gate under LOG_ALL, but the stream has no file to take their text.
void CommandLogger::close() {
  stream_.close();
  mask_ = LOG_ALL;
  open_ = false;
}

void CommandLogger::setFormat(int32_t style) { formatter_ = makeLogFormatter(style, localTime_); }

// Only stored here and read when a header is written; a record set after that appears no earlier
// than in the next header.
void CommandLogger::setConnectRecord(uint32_t apiLevel, uint16_t port, std::string host) {
  connectRecord_ = ConnectRecord{apiLevel, port, std::move(host)};
}

// The highest bit of the code alone decides: code 6 has the highest bit 4, so mask 4 lets it
// through and mask 2 does not. Code 0 passes whatever the mask is.
bool CommandLogger::passesGate(uint32_t code) const {
  if (stream_.bad()) return false;
  if (code != 0 && (mask_ & std::bit_floor(code)) == 0) return false;
  return true;
}

void CommandLogger::writeHeaderIfPending() {
  if (mask_ == 0 || !headerPending_) return;
  std::string text = formatter_->header() + "\n";
  stream_.write(text.data(), static_cast<std::streamsize>(text.size()));
  stream_.flush();
  if (connectRecord_) {
    text = formatter_->connectLine(connectRecord_->host, connectRecord_->port, connectRecord_->apiLevel) + "\n";
    stream_.write(text.data(), static_cast<std::streamsize>(text.size()));
    stream_.flush();
  }
  // Cleared last: if the formatter throws while making the header, the caller gets the exception
  // and the next command tries again.
  headerPending_ = false;
}

// The line end is added for the write and removed again, because lastLine returns line_ without
// it. The flush also sends on what an open transaction has left in the buffer.
void CommandLogger::writeLine(std::string text) {
  line_ = std::move(text);
  line_ += '\n';
  stream_.write(line_.data(), static_cast<std::streamsize>(line_.size()));
  line_.pop_back();
  stream_.flush();
}

void CommandLogger::logCommand(uint32_t code) {
  if (!passesGate(code)) return;
  writeHeaderIfPending();
  // At the end of a transaction, argumentsClose ends the list left open by the begin line and its
  // items.
  writeLine(formatter_->commandName(code) + formatter_->argumentsClose());
}

void CommandLogger::logPath(uint32_t code, const std::string& path) {
  if (!passesGate(code)) return;
  writeHeaderIfPending();
  writeLine(formatter_->commandName(code) + formatter_->argumentsOpen() + formatter_->quoted(path) +
            formatter_->argumentsClose());
}

// Does not ask passesGate; callers must do so first, which also spares them building the value
// text of a dropped command.
void CommandLogger::logPathValue(uint32_t code, const std::string& path, const std::string& valueText) {
  writeHeaderIfPending();
  writeLine(formatter_->commandName(code) + formatter_->argumentsOpen() + formatter_->quoted(path) +
            formatter_->argumentSeparator() + valueText + formatter_->argumentsClose());
}

void CommandLogger::logPathFlags(uint32_t code, const std::string& path, uint32_t flags) {
  if (!passesGate(code)) return;
  logPathValue(code, path, printedG9(static_cast<double>(flags)));
}

void CommandLogger::logSetDouble(uint32_t code, const std::string& path, double value) {
  if (!passesGate(code)) return;
  logPathValue(code, path, printedG9(value));
}

void CommandLogger::logSetInt(uint32_t code, const std::string& path, int64_t value) {
  if (!passesGate(code)) return;
  logPathValue(code, path, std::to_string(value));
}

void CommandLogger::logSetString(uint32_t code, const std::string& path, const std::string& value) {
  if (!passesGate(code)) return;
  logPathValue(code, path, formatter_->quoted(value));
}

void CommandLogger::logSetComplex(uint32_t code, const std::string& path, std::complex<double> value) {
  if (!passesGate(code)) return;
  logPathValue(code, path, formatter_->complexText(value));
}

void CommandLogger::logSetVector(uint32_t code, const std::string& path, const VectorParams& params) {
  if (!passesGate(code)) return;
  logPathValue(code, path, makeVectorDummyVar(params));
}

void CommandLogger::logPollEvent(uint32_t code, int64_t timeoutMs) {
  if (!passesGate(code)) return;
  writeHeaderIfPending();
  writeLine(formatter_->commandName(code) + formatter_->argumentsOpen() + std::to_string(timeoutMs) +
            formatter_->argumentsClose());
}

void CommandLogger::logPoll(uint32_t code, double recordingTimeS, int64_t timeoutMs) {
  if (!passesGate(code)) return;
  writeHeaderIfPending();
  writeLine(formatter_->commandName(code) + formatter_->argumentsOpen() + formatNumber(recordingTimeS, 9) +
            formatter_->argumentSeparator() + std::to_string(timeoutMs) + formatter_->argumentsClose());
}

void CommandLogger::logBeginTransaction(uint32_t code) {
  if (!passesGate(code)) return;
  firstTransactionItem_ = true;
  writeHeaderIfPending();
  line_ = formatter_->commandName(code);
  // Written without a line end or flush, because the items continue this same line.
  stream_.write(line_.data(), static_cast<std::streamsize>(line_.size()));
}

// The separator goes before each item but the first, since the number of items is not known in
// advance and none may follow the last. Callers check the gate.
void CommandLogger::writeItem(const std::string& path, const std::string& valueText) {
  writeHeaderIfPending();
  line_ = firstTransactionItem_ ? std::string() : formatter_->argumentSeparator() + "\n" + formatter_->itemIndent();
  line_ += formatter_->itemOpen() + formatter_->quoted(path) + formatter_->argumentSeparator() + valueText +
           formatter_->itemClose();
  stream_.write(line_.data(), static_cast<std::streamsize>(line_.size()));
  firstTransactionItem_ = false;
}

void CommandLogger::logTransactionItemDouble(uint32_t code, const std::string& path, double value) {
  if (!passesGate(code)) return;
  writeItem(path, printedG9(value));
}

void CommandLogger::logTransactionItemInt(uint32_t code, const std::string& path, int64_t value) {
  if (!passesGate(code)) return;
  writeItem(path, std::to_string(value));
}

void CommandLogger::logTransactionItemComplex(uint32_t code, const std::string& path, std::complex<double> value) {
  if (!passesGate(code)) return;
  writeItem(path, formatter_->complexText(value));
}

void CommandLogger::logTransactionItemVector(uint32_t code, const std::string& path, const VectorParams& params) {
  if (!passesGate(code)) return;
  writeItem(path, makeVectorDummyVar(params));
}

void CommandLogger::logTransactionItemString(uint32_t code, const std::string& path, const std::string& value) {
  if (!passesGate(code)) return;
  writeItem(path, formatter_->quoted(value));
}

}  // namespace vorlix
