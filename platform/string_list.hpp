// A growable list of NUL-terminated strings.
#ifndef QELM_PLATFORM_STRING_LIST_HPP
#define QELM_PLATFORM_STRING_LIST_HPP

struct VORNSzList {
    int capacity;   // slots allocated in items
    int count;      // strings held (the record's second 32-bit field)
    char** items;   // count owned strings
};

// A new, empty list with room for capacity strings, or nullptr when memory runs out (ENOMEM) or
// capacity is negative (EINVAL).
VORNSzList* VORNSzListAlloc(int capacity);
// Appends a copy of text, growing the list as needed; *list may be replaced, and a null *list
// becomes a new list. 0, or -1 (ENOMEM; EINVAL for a null list or text).
int VORNSzListAdd(VORNSzList** list, const char* text);
// The string at index (0 <= index < count), or nullptr outside that range.
const char* VORNSzListGet(const VORNSzList* list, int index);
// 0 for a null list.
int VORNSzListCount(const VORNSzList* list);
// Frees the strings and keeps the slots.
void VORNSzListRemoveAll(VORNSzList* list);
// Accepts nullptr.
void VORNSzListFree(VORNSzList* list);

#endif
