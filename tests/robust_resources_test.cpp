// Thousands of operations on every path, failures included, leave the process with the
// descriptors and the heap it had: nothing the library acquires outlives the call.
#include <dirent.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qelmtls/qelmtls.hpp>

#include "support/json_text.hpp"
#include "support/scratch_root.hpp"
#include "support/test_log.hpp"
#include "support/tls_fixture.hpp"

namespace {

constexpr int kRounds = 120;
// A block kept per round grows the heap by at least 32 bytes a round.
constexpr long kSmallestBlock = 32;

int open_descriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count - 1;  // the listing's own
}

long heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long>(info.uordblks + info.hblkhd);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kHeapFiguresExact = false;  // its allocator keeps the figures to itself
#else
constexpr bool kHeapFiguresExact = true;
#endif

const char kStore[] = R"({"default-level": 2, "services": {
    "modern": {"display-name": "Modern", "current-level": 1},
    "old": {"display-name": "Old", "current-level": 3},
    "broken": {"display-name": "Broken"}}})";

std::string template_path() { return std::string(qelmtls::PATH_PREFIX) + "/t.mustache"; }

Json::Value config_of(const std::string& service, const std::string& reloader) {
    return jsontext::parse(R"({"services": [{"service": ")" + service +
                           R"(", "display-name": "D", "mustache-path": ")" + template_path() +
                           R"(", "reloader-path": ")" + reloader + R"("}]})");
}

// The scratch root as every round finds it: a store, descriptors (one naming a template that
// does not exist), DH files, one reloader that succeeds and one that fails.
void lay_out_root() {
    scratch::reset();
    scratch::write_store(kStore);
    scratch::write_file(template_path(), "{{#mozilla_old}}old{{/mozilla_old}}\n");
    scratch::write_file(scratch::descriptor_path("old"),
                        R"({"service": "old", "display-name": "Old", "mustache-path": ")" +
                            template_path() + R"("})");
    scratch::write_file(scratch::descriptor_path("broken"),
                        R"({"service": "broken", "display-name": "B", "mustache-path": "/none"})");
    scratch::write_file(std::string(qelmtls::SERVICES_DIR) + "garbage", "not json");
    tlsfixture::write_dh_files();
    scratch::write_script(std::string(qelmtls::SYSTEM_RELOADER_DIR) + "ok", "exit 0");
    scratch::write_script(std::string(qelmtls::LOCAL_RELOADER_DIR) + "fails", "exit 3");
}

// One pass over every operation and its failure paths: kOperationsPerRound public calls.
constexpr int kOperationsPerRound = 25;
void every_path() {
    qelmtls::APIProvider api;
    qelmtls::DataStoreProvider store;
    std::vector<std::string> installed;
    for (const char* service : {"modern", "old", "unjoined"})
        api.release_context(api.acquire_server_context(service));
    scratch::write_file(std::string(qelmtls::DHPARAM_DIR) + "dh1024.pem", "garbage");
    api.release_context(api.acquire_server_context("old"));
    scratch::remove_tree(std::string(qelmtls::DHPARAM_DIR) + "dh1024.pem");
    api.release_context(api.acquire_server_context("old"));
    tlsfixture::write_dh_files();
    QELMTLS_release_context(QELMTLS_acquire_server_context(nullptr));
    store.get_default_level();
    store.get_service_level("unjoined");
    store.list_services();
    store.set_service_level("modern", qelmtls::TLS_PROFILE_MODERN);
    store.set_service_level("unjoined", qelmtls::TLS_PROFILE_OLD);
    store.set_default_level(qelmtls::TLS_PROFILE_INTERMEDIATE);
    api.join_framework(config_of("joined", "/bin/true"));
    api.leave_framework(config_of("joined", "/bin/true"));
    api.leave_framework(config_of("joined", "/bin/true"));  // every removal fails
    scratch::make_dirs(scratch::descriptor_path("blocked"));
    api.join_framework(config_of("blocked", "/bin/true"));  // rolled back
    scratch::remove_tree(scratch::descriptor_path("blocked"));
    api.join_framework(jsontext::parse(R"({"services": {}})"));
    api.install_service_reloader("a/b", "/bin/true", installed);
    api.regen_framework_config();
    api.render_service_template();
    api.execute_service_reloader();
    scratch::write_store("{");
    store.get_default_level();
    store.set_default_level(qelmtls::TLS_PROFILE_OLD);
    api.release_context(api.acquire_server_context("modern"));
    api.regen_framework_config();
    scratch::write_store(kStore);
}

// OpenSSL keeps caches for the process that fill over the first few thousand contexts and then
// stay as they are; the heap is compared only once they are full.
void warm_up_openssl() {
#if !defined(__SANITIZE_ADDRESS__)
    qelmtls::APIProvider api;
    for (int i = 0; i < 3000; ++i)
        api.release_context(api.acquire_server_context(i % 2 ? "old" : "modern"));
    // Parameters that do not decode take a path of their own through OpenSSL's decoders.
    scratch::write_file(std::string(qelmtls::DHPARAM_DIR) + "dh1024.pem", "garbage");
    for (int i = 0; i < 500; ++i) api.release_context(api.acquire_server_context("old"));
    tlsfixture::write_dh_files();
#endif
}

#if !defined(__SANITIZE_ADDRESS__)
// glibc's per-thread cache holds freed blocks that its figures still count as in use, so the heap
// is measured in a process of this executable started with that cache off.
constexpr char kExactAllocator[] = "glibc.malloc.tcache_count=0";

bool allocator_counts_exactly() {
    const char* tunables = getenv("GLIBC_TUNABLES");
    return tunables != nullptr && std::string(tunables).find(kExactAllocator) != std::string::npos;
}

// This test alone, again, in a new process with the exact allocator; its exit status.
int rerun_with_exact_allocator() {
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("GLIBC_TUNABLES", kExactAllocator, 1);
        execl("/proc/self/exe", "qelmtls_tests", "--gtest_filter=RobustResources.*",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
#endif

using RobustResources = ScratchTest;

TEST_F(RobustResources, DescriptorsAndHeapUnchangedAfterThousandsOfOperations) {
#if !defined(__SANITIZE_ADDRESS__)
    if (!allocator_counts_exactly()) {
        EXPECT_EQ(0, rerun_with_exact_allocator());
        return;
    }
#endif
    lay_out_root();
    warm_up_openssl();
    every_path();
    testlog::clear();
    const int descriptors_before = open_descriptors();
    const long heap_before = heap_in_use();
    for (int round = 0; round < kRounds; ++round) {
        every_path();
        testlog::clear();
    }
    const int descriptors_after = open_descriptors();
    const long growth = heap_in_use() - heap_before;
    printf("[ figures  ] %d operations: %d descriptors open before, %d after; heap %ld bytes in "
           "use before, %ld after%s\n",
           kRounds * kOperationsPerRound, descriptors_before, descriptors_after, heap_before,
           heap_before + growth, kHeapFiguresExact ? "" : " (left to the leak check at exit)");
    EXPECT_EQ(descriptors_before, descriptors_after);
    // OpenSSL's caches, full after the warm up, still move by a block now and then: far less than
    // one block kept per round would come to.
    if (kHeapFiguresExact) {
        EXPECT_LT(growth, kRounds * kSmallestBlock / 4);
    }
}

}  // namespace
