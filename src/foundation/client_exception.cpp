/*
 * Composes the whole text before the base class is constructed; the code itself is passed on
 * unchanged.
 */
#include "foundation/client_exception.h"

namespace vorlix {
namespace {

// Codes from 0x80000000 up print as negative numbers: 0xFFFFFFFF gives "-1", while 0x800E gives
// "32782".
std::string signedDecimal(uint32_t code) { return std::to_string(static_cast<int32_t>(code)); }

}  // namespace

ClientException::ClientException(const std::string& message, uint32_t code)
    : QZAPIException(message + " with status code: " + signedDecimal(code) + ". " + errorCodeToText(code) + ".",
                     code) {}

ClientException::ClientException(const std::string& message, uint32_t code, const std::string& info)
    : QZAPIException(message + " with status code: " + signedDecimal(code) + " - " + errorCodeToText(code) + "." +
                         " Extended information: " + info,
                     code) {}

}  // namespace vorlix
