// The codes of the file properties of a save request: formats and save modes.
#pragma once

#include <cstdint>

#include "nodedata/file_format_properties.h"

namespace vorlix {

// Format codes of `FileFormatProperties::format` and of the parameter save/fileformat.
enum SaveFileFormat : int32_t {
  kSaveFormatMat = 0,
  kSaveFormatCsv = 1,
  kSaveFormatZView = 2,
  kSaveFormatSxm = 3,
  kSaveFormatHdf5 = 4,
};

// Save modes of `FileFormatProperties::mode`.
enum SaveMode : int32_t {
  kSaveModeAll = 0,          // a new folder, every chunk
  kSaveModeSelected = 1,     // a new folder, the selected chunks only
  kSaveModeAutosave = 2,     // the current autosave folder, only chunks not saved yet
  kSaveModeNewAutosave = 3,  // a new autosave folder, every chunk
};

// True for the two autosave modes.
inline bool isAutosaveMode(int32_t mode) noexcept { return mode == kSaveModeAutosave || mode == kSaveModeNewAutosave; }

}  // namespace vorlix
