// When two entry names of one archive would be one file to whoever unpacks it.
#pragma once

#include <string>
#include <string_view>

namespace entry_names {

// Equal for two names that an extractor or a file system may take as one: libarchive turns
// NFD into NFC, and the file systems of Windows and macOS ignore case. For a UTF-8 name that
// is NFC of its case folding. A name that is not UTF-8 is read in some code page, the same
// for all of an archive's such names, so only its ASCII letters fold and its other bytes are
// kept as they are.
std::string look_alike_key(std::string_view name);

} // namespace entry_names
