// Directory listing into a string list.
#ifndef QELM_PLATFORM_DIRECTORY_LISTING_HPP
#define QELM_PLATFORM_DIRECTORY_LISTING_HPP

#include "string_list.hpp"

// The flags argument of VORNFileEnumDir: no flags are defined, and it must be this.
constexpr int VORN_ENUM_NO_FLAGS = 0;
// Selector for VORNFileEnumDir: see directory_listing.cpp for the entries it admits.
constexpr int VORN_ENUM_ENTRIES = 0x80;

// Appends the bare names of the directory's entries that selector admits to *list (which may be
// replaced by a larger list), in ascending byte order. Returns the number of names appended, or a
// negative number with errno set when the directory cannot be listed. flags must be
// VORN_ENUM_NO_FLAGS; other flags or selectors give -1 with EINVAL.
int VORNFileEnumDir(const char* directory, int flags, VORNSzList** list, int selector);

#endif
