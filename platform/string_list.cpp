/*
 * Keeps a growable array of heap copies of strings. Adding creates the list if the caller's
 * pointer is null, enlarges the array once count reaches capacity, then stores the copy at
 * items[count]. The list owns its copies: removing all frees them but leaves the array for reuse,
 * and freeing the list releases copies, array and record in that order.
 */
#include "string_list.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// The list is handed across a C-style interface and freed with VORNSzListFree, so its memory
// comes from malloc rather than new.
bool grow(VORNSzList* list) {
    // Above this bound, doubling would overflow int.
    if (list->capacity > INT_MAX / 2) {
        errno = ENOMEM;
        return false;
    }
    // Capacities 0 to 3 become 8; 5 becomes 10.
    int capacity = list->capacity < 4 ? 8 : list->capacity * 2;
    void* items = std::realloc(list->items, sizeof(char*) * static_cast<size_t>(capacity));
    if (items == nullptr) {
        errno = ENOMEM;
        return false;
    }
    // Assigned only after success: when realloc fails, the old array is still valid and still the
    // list's.
    list->items = static_cast<char**>(items);
    list->capacity = capacity;
    return true;
}

}  // namespace

VORNSzList* VORNSzListAlloc(int capacity) {
    if (capacity < 0) {
        errno = EINVAL;
        return nullptr;
    }
    VORNSzList* list = static_cast<VORNSzList*>(std::calloc(1, sizeof(VORNSzList)));
    if (list == nullptr) return nullptr;
    // With capacity 0 items stays null, which realloc in grow takes as a first allocation.
    if (capacity > 0) {
        list->items =
            static_cast<char**>(std::calloc(static_cast<size_t>(capacity), sizeof(char*)));
        if (list->items == nullptr) {
            std::free(list);
            errno = ENOMEM;
            return nullptr;
        }
    }
    list->capacity = capacity;
    return list;
}

int VORNSzListAdd(VORNSzList** list, const char* text) {
    if (list == nullptr || text == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // A list created here stays in *list even when a later step fails.
    if (*list == nullptr && (*list = VORNSzListAlloc(0)) == nullptr) return -1;
    VORNSzList* target = *list;
    if (target->count == target->capacity && !grow(target)) return -1;
    char* copy = strdup(text);
    if (copy == nullptr) return -1;
    target->items[target->count++] = copy;
    return 0;
}

const char* VORNSzListGet(const VORNSzList* list, int index) {
    if (list == nullptr || index < 0 || index >= list->count) return nullptr;
    return list->items[index];
}

int VORNSzListCount(const VORNSzList* list) { return list == nullptr ? 0 : list->count; }

void VORNSzListRemoveAll(VORNSzList* list) {
    if (list == nullptr) return;
    for (int i = 0; i < list->count; ++i) std::free(list->items[i]);
    list->count = 0;
}

void VORNSzListFree(VORNSzList* list) {
    if (list == nullptr) return;
    VORNSzListRemoveAll(list);
    std::free(list->items);
    std::free(list);
}
