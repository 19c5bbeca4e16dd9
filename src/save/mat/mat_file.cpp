#include "save/mat/mat_file.h"

#include <cstring>
#include <istream>
#include <ostream>
#include <string>

#include "foundation/qz_exception.h"
#include "save/mat/mat_input.h"

namespace vorlix {

void writeMATHeader(std::ostream& stream) {
  char header[kMATHeaderBytes];
  std::memset(header, ' ', 124);
  std::memcpy(header, kMATHeaderText, sizeof kMATHeaderText - 1);
  header[124] = 0x00;
  header[125] = 0x01;
  header[126] = 'I';
  header[127] = 'M';
  stream.write(header, sizeof header);
}

std::vector<std::shared_ptr<MATBase>> readMATFile(std::istream& stream, const MATReadLimits& limits) {
  char header[kMATHeaderBytes];
  if (stream.rdbuf() == nullptr || stream.rdbuf()->sgetn(header, sizeof header) != sizeof header) {
    VORLIX_THROW(QZException("MAT file shorter than its 128-byte header."));
  }
  if (header[126] == 'M' && header[127] == 'I') {
    VORLIX_THROW(QZException("Big-endian MAT files are not supported."));
  }
  if (header[126] != 'I' || header[127] != 'M' || header[124] != 0x00 || header[125] != 0x01) {
    VORLIX_THROW(QZException("Not a MAT-file Level 5 header."));
  }
  // One window for the whole file, so the limits bound the file, not each element.
  detail::MATReadState state{limits};
  detail::MATWindowBuf window(stream.rdbuf(), detail::matRemaining(stream), 0, state);
  std::istream in(&window);
  std::vector<std::shared_ptr<MATBase>> elements;
  using traits = std::char_traits<char>;
  while (!traits::eq_int_type(window.sgetc(), traits::eof())) {
    if (auto element = readElement(in)) elements.push_back(std::move(element));
  }
  return elements;
}

}  // namespace vorlix
