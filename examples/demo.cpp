// Shows what the library can do so far.
#include <iostream>

#include "foundation/client_exception.h"
#include "foundation/result_code.h"

int main() {
  using namespace vorlix;
  for (uint32_t code : {0x0000u, 0x4003u, 0x800Cu, 0x800Du, 0x9101u}) {
    std::cout << "0x" << std::hex << code << std::dec << ": " << errorCodeToText(code) << "\n";
  }
  std::cout << ApiTimeoutException().what() << "\n";
  return 0;
}
