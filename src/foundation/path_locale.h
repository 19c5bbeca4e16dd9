// The locale through which file paths convert between narrow and wide text.
#pragma once

namespace vorlix {

// The first call in the process makes the default locale of Boost.Locale the
// path conversion locale; later calls change nothing. Thread-safe; throws what
// the locale generation throws (then a later call tries again).
void installPathLocaleOnce();

}  // namespace vorlix
