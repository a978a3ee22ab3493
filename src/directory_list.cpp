// Split out of api_provider.cpp: its log lines keep the source name "api_provider.cpp" that they
// have always carried and that log filters and the tests match. Leave QELMTLS_LOG_SOURCE as it is.
#define QELMTLS_LOG_SOURCE "api_provider.cpp"

#include "directory_list.hpp"

#include "directory_listing.hpp"
#include "log.hpp"
#include "string_list.hpp"

namespace qelmtls {
namespace {

// Room for this many names from the start; a listing grows the list beyond it as needed.
constexpr int LIST_CAPACITY = 1024;

// Owns a platform string list. The listing may replace the list by a larger one, so it is always
// reached through slot.
struct OwnedList {
    OwnedList() : slot(VORNSzListAlloc(LIST_CAPACITY)) {}
    ~OwnedList() { VORNSzListFree(slot); }
    OwnedList(const OwnedList&) = delete;
    OwnedList& operator=(const OwnedList&) = delete;
    VORNSzList* slot;
};

bool list_entries(const char* directory, OwnedList& list) {
    return list.slot != nullptr &&
           VORNFileEnumDir(directory, VORN_ENUM_NO_FLAGS, &list.slot, VORN_ENUM_ENTRIES) >= 0;
}

}  // namespace

std::optional<std::vector<std::string>> list_directory(const char* directory) {
    OwnedList list;
    if (!list_entries(directory, list)) {
        QELMTLS_LOG("Fail to list dir %s", directory);
        return std::nullopt;
    }
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(VORNSzListCount(list.slot)));
    for (int i = 0; i < VORNSzListCount(list.slot); ++i)
        names.emplace_back(VORNSzListGet(list.slot, i));
    return names;
}

}  // namespace qelmtls
