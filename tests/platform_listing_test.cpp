/*
 * Checks the growable string list and the directory listing that fills it. Adding takes the
 * address of the list pointer because the call may set a new one, so callers must go on with the
 * updated pointer and free that. The listing appends names in byte order, leaves out temporary
 * files and returns how many it added; on failure it returns a negative number, sets errno and
 * leaves the list as it was.
 */
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qelmtls/paths.hpp>

#include "directory_listing.hpp"
#include "string_list.hpp"
#include "support/scratch_root.hpp"

namespace {

// Copies the strings, so the result stays valid after the list is changed or freed.
std::vector<std::string> items_of(const VORNSzList* list) {
    std::vector<std::string> items;
    for (int i = 0; i < VORNSzListCount(list); ++i) items.emplace_back(VORNSzListGet(list, i));
    return items;
}

// Includes ".", ".." and the descriptor opened for the count itself, so only the difference
// between two calls means anything.
int open_descriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dir != nullptr && readdir(dir) != nullptr) ++count;
    if (dir != nullptr) closedir(dir);
    return count;
}

// Begins with room for one item and adds 100, so the list has to grow. The shared buffer is
// overwritten each round and once more at the end, so stored pointers instead of copies would show
// up as wrong items.
TEST(PlatformStringList, GrowsPastItsCapacityAndKeepsCopies) {
    VORNSzList* list = VORNSzListAlloc(1);
    ASSERT_NE(nullptr, list);
    std::vector<std::string> expected;
    char buffer[16];
    for (int i = 0; i < 100; ++i) {
        snprintf(buffer, sizeof buffer, "item-%d", i);
        ASSERT_EQ(0, VORNSzListAdd(&list, buffer));
        expected.push_back(buffer);
    }
    std::strcpy(buffer, "changed");
    EXPECT_EQ(expected, items_of(list));
    VORNSzListFree(list);
}

TEST(PlatformStringList, GetOutsideTheRangeGivesNull) {
    VORNSzList* list = VORNSzListAlloc(4);
    ASSERT_EQ(0, VORNSzListAdd(&list, "only"));
    EXPECT_EQ(nullptr, VORNSzListGet(list, -1));
    // One past the end: the list holds a single item, at index 0.
    EXPECT_EQ(nullptr, VORNSzListGet(list, 1));
    EXPECT_EQ(nullptr, VORNSzListGet(nullptr, 0));
    EXPECT_EQ(0, VORNSzListCount(nullptr));
    VORNSzListFree(list);
}

TEST(PlatformStringList, RemoveAllEmptiesTheListForReuse) {
    VORNSzList* list = VORNSzListAlloc(0);
    ASSERT_EQ(0, VORNSzListAdd(&list, "a"));
    ASSERT_EQ(0, VORNSzListAdd(&list, "b"));
    // Takes the pointer by value, so the list stays where it is and can be added to again.
    VORNSzListRemoveAll(list);
    EXPECT_EQ(0, VORNSzListCount(list));
    EXPECT_EQ(nullptr, VORNSzListGet(list, 0));
    ASSERT_EQ(0, VORNSzListAdd(&list, "c"));
    EXPECT_EQ(std::vector<std::string>{"c"}, items_of(list));
    VORNSzListFree(list);
}

TEST(PlatformStringList, AddToNoListCreatesOne) {
    VORNSzList* list = nullptr;
    ASSERT_EQ(0, VORNSzListAdd(&list, "first"));
    EXPECT_EQ(std::vector<std::string>{"first"}, items_of(list));
    VORNSzListFree(list);
    // Freeing no list is allowed, so clean-up code needs no check.
    VORNSzListFree(nullptr);
}

TEST(PlatformStringList, RefusesInvalidArguments) {
    errno = 0;
    EXPECT_EQ(nullptr, VORNSzListAlloc(-1));
    EXPECT_EQ(EINVAL, errno);
    VORNSzList* list = VORNSzListAlloc(2);
    errno = 0;
    EXPECT_EQ(-1, VORNSzListAdd(&list, nullptr));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(-1, VORNSzListAdd(nullptr, "x"));
    // Neither refused call added anything.
    EXPECT_EQ(0, VORNSzListCount(list));
    VORNSzListFree(list);
}

class PlatformListing : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        scratch::make_dirs(dir_);
    }
    void TearDown() override { VORNSzListFree(list_); }

    const std::string dir_ = std::string(qelmtls::PATH_PREFIX) + "/platform-tests/listing";
    // Made anew for each test, as GoogleTest constructs a fixture object per test. The tests pass
    // its address, so TearDown frees whichever list it points to by then.
    VORNSzList* list_ = VORNSzListAlloc(0);
};

// Ten names are expected: eight of the ten files, the directory and the link. The link is listed
// although its target does not exist.
TEST_F(PlatformListing, ListsEntriesOfEveryTypeInByteOrderButTemporaries) {
    for (const char* name :
         {"b", "a", "B", "10", "9", "_x", "\xc3\xa9t\xc3\xa9", ".hidden", ".svc.conf.tmp",
          ".svc.conf.7.tmp"})
        scratch::write_file(dir_ + "/" + name, "x");
    scratch::make_dirs(dir_ + "/dir");
    ASSERT_EQ(0, symlink("missing-target", (dir_ + "/link").c_str()));

    EXPECT_EQ(10, VORNFileEnumDir(dir_.c_str(), 0, &list_, VORN_ENUM_ENTRIES));
    // Byte order puts "10" before "9", capitals before "_" and small letters, and the UTF-8 name,
    // which starts with byte 0xC3, after all ASCII.
    const std::vector<std::string> expected{
        ".hidden", "10", "9", "B", "_x", "a", "b", "dir", "link", "\xc3\xa9t\xc3\xa9"};
    EXPECT_EQ(expected, items_of(list_));
}

TEST_F(PlatformListing, AppendsAfterWhatTheListHolds) {
    scratch::write_file(dir_ + "/new", "x");
    ASSERT_EQ(0, VORNSzListAdd(&list_, "kept"));
    // Returns 1, the number of names added, although the list then holds 2.
    EXPECT_EQ(1, VORNFileEnumDir(dir_.c_str(), 0, &list_, VORN_ENUM_ENTRIES));
    EXPECT_EQ((std::vector<std::string>{"kept", "new"}), items_of(list_));
}

TEST_F(PlatformListing, DirectoryWithOnlyATemporaryFileGivesNothing) {
    scratch::write_file(dir_ + "/.datastore.json.tmp", "x");
    // Finding nothing to list gives 0, which is distinct from the negative result of a failure.
    EXPECT_EQ(0, VORNFileEnumDir(dir_.c_str(), 0, &list_, VORN_ENUM_ENTRIES));
    EXPECT_EQ(0, VORNSzListCount(list_));
}

TEST_F(PlatformListing, FailuresSetErrnoLeaveTheListAndCloseWhatTheyOpened) {
    scratch::write_file(dir_ + "/file", "x");
    scratch::write_file(dir_ + "/sub-entry", "x");
    struct Case {
        std::string directory;
        int flags;
        int selector;
        int error;
    } cases[] = {
        {dir_ + "/missing", 0, VORN_ENUM_ENTRIES, ENOENT},
        {dir_ + "/file", 0, VORN_ENUM_ENTRIES, ENOTDIR},
        {dir_, 0, 0x40, EINVAL},
        {dir_, 1, VORN_ENUM_ENTRIES, EINVAL},
    };
    // Taken before the failing calls and compared after a successful one too, so a directory left
    // open on either way raises the count.
    const int descriptors = open_descriptors();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory + " selector " + std::to_string(c.selector));
        errno = 0;
        EXPECT_GT(0, VORNFileEnumDir(c.directory.c_str(), c.flags, &list_, c.selector));
        EXPECT_EQ(c.error, errno);
        EXPECT_EQ(0, VORNSzListCount(list_));
    }
    // The same list still works after four failures, and holds just the two files.
    EXPECT_EQ(2, VORNFileEnumDir(dir_.c_str(), 0, &list_, VORN_ENUM_ENTRIES));
    EXPECT_EQ(descriptors, open_descriptors());
}

}  // namespace
