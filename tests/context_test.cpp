// Server contexts: the settings each level gives a context, the handshakes those settings allow,
// the DH parameter files, and the contexts that are refused.
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <qelmtls/api_provider.hpp>
#include <qelmtls/levels.hpp>
#include <qelmtls/paths.hpp>
#include <qelmtls/qelmtls.h>

#include "support/child_process.hpp"
#include "support/scratch_root.hpp"
#include "support/test_log.hpp"
#include "support/tls_fixture.hpp"

namespace {

using tlsfixture::ClientOptions;
using tlsfixture::HandshakeResult;

// Contexts go back through the library's own release call, so each test that holds a Context
// exercises that path too. unique_ptr does not call the deleter for null.
struct ReleaseContext {
    void operator()(SSL_CTX* ctx) const { qelmtls::APIProvider().release_context(ctx); }
};
using Context = std::unique_ptr<SSL_CTX, ReleaseContext>;

using testlog::profile;
using testlog::store;

// The name is appended without a separator, so DHPARAM_DIR has to end with one.
std::string dh_path(const char* file_name) {
    return std::string(qelmtls::DHPARAM_DIR) + file_name;
}

// A store holding the one service "svc"; current_level is the member's JSON text, "" for none.
std::string store_text(const std::string& current_level, const std::string& default_level = "2") {
    // Both levels are pasted in as raw JSON, which lets a case store a wrong type. With "0" and
    // "3" the text has "default-level": 3 and "current-level": 0; an empty current_level leaves
    // the member out altogether.
    const std::string member =
        current_level.empty() ? "" : R"(, "current-level": )" + current_level;
    return R"({"default-level": )" + default_level +
           R"(, "services": {"svc": {"display-name": "S")" + member + "}}}";
}

Context acquire(const std::string& service = "svc") {
    return Context(qelmtls::APIProvider().acquire_server_context(service));
}

// A context for the level, with the test certificate installed and the log emptied.
Context serving_context(const std::string& current_level) {
    scratch::write_store(store_text(current_level));
    Context ctx = acquire();
    // A certificate that cannot be installed also ends in a null context, so callers need to test
    // just the one result.
    if (ctx && !tlsfixture::use_server_cert(ctx.get())) ctx.reset();
    testlog::clear();
    return ctx;
}

// TLS 1.3 suites do not fix a key exchange, and OpenSSL reports NID_kx_any for them, while suites
// of earlier versions name theirs. Each comparison adds 0 or 1 to the count.
int tls13_suites(const SSL_CTX* ctx) {
    int count = 0;
    // The stack belongs to the context and must not be freed here.
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i)
        count += SSL_CIPHER_get_kx_nid(sk_SSL_CIPHER_value(ciphers, i)) == NID_kx_any;
    return count;
}

ClientOptions tls12_client(const std::string& cipher_list) {
    ClientOptions client;
    client.version = TLS1_2_VERSION;
    client.cipher_list = cipher_list;
    return client;
}

// DHE without a security floor, so that the 1024-bit group of level 3 is not refused by the client.
ClientOptions dhe_only_client() { return tls12_client("kDHE:@SECLEVEL=0"); }

ClientOptions x25519_only_client(int version) {
    ClientOptions client = tlsfixture::pinned_client(version);
    client.groups = "X25519";
    // TLS 1.2 could otherwise succeed with RSA or DHE key exchange, which needs no curve, and the
    // case would say nothing about X25519. In TLS 1.3 the group restriction is enough.
    if (version == TLS1_2_VERSION) client.cipher_list = "kECDHE";
    return client;
}

std::string describe(const HandshakeResult& result) {
    return result.ok ? result.version + " " + result.cipher + " " + result.key_exchange
                     : "failed: " + result.error;
}

class ContextTest : public ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so the tests can count on
        // valid DH files and on a certificate that can be made.
        ASSERT_TRUE(tlsfixture::write_dh_files());
        ASSERT_NE(tlsfixture::make_server_cert().cert, nullptr);
    }
};

// Used as a mask on both sides of a comparison, so that a version switched off without the row
// asking for it fails as surely as one left on.
constexpr uint64_t ALL_NO_VERSION_FLAGS =
    SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3;

struct SettingsCase {
    const char* name;
    std::string store;
    int row_level;  // the level whose row the context is made from
};

// The names keep the context's order of preference, so comparing two of these vectors checks the
// order as well as the members.
std::vector<std::string> cipher_names(const SSL_CTX* ctx) {
    std::vector<std::string> names;
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i)
        names.push_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
    return names;
}

// What OpenSSL makes of a row's cipher list on its own.
std::vector<std::string> row_cipher_names(const qelmtls::LevelPolicy& row) {
    // A plain context with no library settings, so a difference from the acquired context comes
    // from the library and not from the OpenSSL build in use. The TLS 1.3 suites appear in both
    // lists, because setting the cipher list leaves them alone.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> bare(SSL_CTX_new(TLS_server_method()),
                                                           &SSL_CTX_free);
    // The empty result cannot pass unnoticed: the acquired context is expected to hold at least
    // its three TLS 1.3 suites, so the comparison fails.
    if (!bare || SSL_CTX_set_cipher_list(bare.get(), row.ciphers) != 1) return {};
    return cipher_names(bare.get());
}

// The context holds what OpenSSL makes of its row's list; tests/data/policy shows those lists.
TEST_F(ContextTest, EachLevelSetsItsOptionsVersionsSecurityLevelAndCiphers) {
    // Level 0 and an absent level follow the default. Other levels without a row, such as 4 and 7,
    // take row 2 whatever the default is: level 7 with default 1 still expects row 2. A default
    // that is 0 or not an integer gives row 2 as well.
    const SettingsCase cases[] = {
        {"level 1", store_text("1"), 1},
        {"level 2", store_text("2"), 2},
        {"level 3", store_text("3"), 3},
        {"level 0 follows default 3", store_text("0", "3"), 3},
        {"no level follows default 1", store_text("", "1"), 1},
        {"level 0 with default 0", store_text("0", "0"), 2},
        {"level 4", store_text("4"), 2},
        {"level 7", store_text("7", "1"), 2},
        {"default not an integer", store_text("0", R"("3")"), 2},
    };
    // A failed ASSERT returns from the function it stands in. Inside a lambda that ends just the
    // one case, and the loop goes on to the rest.
    const auto check = [&](const SettingsCase& c) {
        SCOPED_TRACE(c.name);
        // The pointer is dereferenced unchecked, so row_level must be a level that has a row, not
        // the odd level being stored.
        const qelmtls::LevelPolicy& row = *qelmtls::policy_for(c.row_level);
        scratch::write_store(c.store);
        testlog::clear();
        Context ctx = acquire();
        ASSERT_NE(ctx, nullptr);
        const uint64_t options = SSL_CTX_get_options(ctx.get());
        // OpenSSL turns on some options by itself, so this asks that the row's bits are present
        // and lets others be.
        EXPECT_EQ(options & row.options, row.options);
        // With this bit clear the client's order decides the cipher, which the handshake tests
        // below rely on for their expected names.
        EXPECT_EQ(options & SSL_OP_CIPHER_SERVER_PREFERENCE, 0u);
        EXPECT_EQ(options & ALL_NO_VERSION_FLAGS, row.options & ALL_NO_VERSION_FLAGS);
        EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), row.min_version);
        // Zero means that no upper limit is set, so the newest version OpenSSL supports stays
        // available.
        EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx.get()), 0);
        EXPECT_EQ(SSL_CTX_get_security_level(ctx.get()), row.security_level);
        EXPECT_EQ(tls13_suites(ctx.get()), 3);
        EXPECT_EQ(cipher_names(ctx.get()), row_cipher_names(row));
        // An empty log is expected for the odd levels too: falling back to another row is not
        // reported.
        EXPECT_TRUE(testlog::exactly(testlog::lines(), {}));
    };
    for (const SettingsCase& c : cases) check(c);
}

struct VersionCase {
    const char* level;  // the entry's "current-level"
    int version;
    const char* cipher;  // nullptr: the handshake fails
};

// Clients with OpenSSL's default preferences; the server follows the client's order.
TEST_F(ContextTest, HandshakesByLevelAndClientVersion) {
    const char* tls12 = "ECDHE-RSA-AES256-GCM-SHA384";
    const char* tls10 = "ECDHE-RSA-AES256-SHA";
    const char* tls13 = "TLS_AES_256_GCM_SHA384";
    // Level 1 is listed by hand because it refuses TLS 1.0 and 1.1. The loop then adds five levels
    // times four versions, which makes 24 handshakes in all.
    std::vector<VersionCase> cases = {
        {"1", TLS1_VERSION, nullptr},
        {"1", TLS1_1_VERSION, nullptr},
        {"1", TLS1_2_VERSION, tls12},
        {"1", TLS1_3_VERSION, tls13},
    };
    // The odd stored levels are intermediate; old differs from it only in what clients may offer.
    for (const char* level : {"2", "3", "0", "4", "7"})
        for (auto [version, cipher] : {std::pair{TLS1_VERSION, tls10}, {TLS1_1_VERSION, tls10},
                                       {TLS1_2_VERSION, tls12}, {TLS1_3_VERSION, tls13}})
            cases.push_back({level, version, cipher});
    const auto check = [&](const VersionCase& c) {
        SCOPED_TRACE(std::string("level ") + c.level + ", " + tlsfixture::version_name(c.version));
        // Each handshake gets a newly written store and a new context, so no session or setting
        // carries over from the case before.
        Context ctx = serving_context(c.level);
        ASSERT_NE(ctx, nullptr);
        const HandshakeResult result =
            tlsfixture::handshake(ctx.get(), tlsfixture::pinned_client(c.version));
        ASSERT_EQ(result.ok, c.cipher != nullptr) << describe(result);
        // An expected failure has passed by now, and there is no negotiated version or cipher to
        // compare.
        if (!result.ok) return;
        EXPECT_EQ(result.version, tlsfixture::version_name(c.version));
        EXPECT_EQ(result.cipher, c.cipher);
        // OpenSSL's default client offers X25519 too, but the levels do not accept it, as the
        // narrow clients below show, so P-256 is what both sides agree on.
        EXPECT_EQ(result.key_exchange, "prime256v1");
    };
    for (const VersionCase& c : cases) check(c);
}

struct ClientCase {
    const char* name;
    const char* level;
    ClientOptions client;
    const char* cipher;        // nullptr: the handshake fails
    // Either the curve's name, DH with the size of the group in bits, or RSA. It is not compared
    // when the handshake is meant to fail.
    const char* key_exchange;
};

// Clients that offer one kind of cipher or group, so the level's own lists decide.
TEST_F(ContextTest, NarrowClientsMeetOnlyTheLevelsOwnCiphersAndGroups) {
    // The DHE rows tell levels 2 and 3 apart by the size of the group, 2048 against 1024 bits, and
    // show that level 7 uses the file of level 2. The Camellia rows separate the same two levels
    // by cipher list. A TLS 1.3 client with X25519 alone fails because that version cannot
    // complete without a shared group.
    const ClientCase cases[] = {
        {"DHE, level 1", "1", dhe_only_client(), nullptr, ""},
        {"DHE, level 2", "2", dhe_only_client(), "DHE-RSA-AES256-GCM-SHA384", "DH-2048"},
        {"DHE, level 3", "3", dhe_only_client(), "DHE-RSA-AES256-GCM-SHA384", "DH-1024"},
        {"DHE, level 7", "7", dhe_only_client(), "DHE-RSA-AES256-GCM-SHA384", "DH-2048"},
        {"X25519, level 1, TLS 1.3", "1", x25519_only_client(TLS1_3_VERSION), nullptr, ""},
        {"X25519, level 2, TLS 1.3", "2", x25519_only_client(TLS1_3_VERSION), nullptr, ""},
        {"X25519, level 3, TLS 1.3", "3", x25519_only_client(TLS1_3_VERSION), nullptr, ""},
        {"X25519, level 2, TLS 1.2", "2", x25519_only_client(TLS1_2_VERSION), nullptr, ""},
        {"secp521r1, level 1, TLS 1.3", "1",
         [] {
             // The lambda is called on the spot, since the case needs an expression and the
             // options need a statement to change the groups.
             ClientOptions client = tlsfixture::pinned_client(TLS1_3_VERSION);
             client.groups = "secp521r1";
             return client;
         }(),
         "TLS_AES_256_GCM_SHA384", "secp521r1"},
        {"RSA key exchange, level 1", "1", tls12_client("kRSA"), nullptr, ""},
        {"RSA key exchange, level 2", "2", tls12_client("kRSA"), "AES256-GCM-SHA384", "RSA"},
        {"Camellia, level 2", "2", tls12_client("CAMELLIA:@SECLEVEL=0"), nullptr, ""},
        {"Camellia, level 3", "3", tls12_client("CAMELLIA:@SECLEVEL=0"),
         "ECDHE-RSA-CAMELLIA256-SHA384", "prime256v1"},
    };
    const auto check = [&](const ClientCase& c) {
        SCOPED_TRACE(c.name);
        Context ctx = serving_context(c.level);
        ASSERT_NE(ctx, nullptr);
        const HandshakeResult result = tlsfixture::handshake(ctx.get(), c.client);
        ASSERT_EQ(result.ok, c.cipher != nullptr) << describe(result);
        if (!result.ok) return;
        EXPECT_EQ(result.cipher, c.cipher);
        EXPECT_EQ(result.key_exchange, c.key_exchange);
    };
    for (const ClientCase& c : cases) check(c);
}

// The ways a DH file can be unusable. A missing file fails on opening; the others exist and fail
// later, when parameters are read from them, which gives a different log line.
enum class Spoil { missing, garbage, empty, ec_parameters, directory };

struct DhFileCase {
    const char* name;
    const char* level;
    const char* file;  // the file spoiled; the other one stays valid
    Spoil spoil;
    std::string line;          // the factory's whole line; "" when it holds OpenSSL's error text
    const char* queued_error;  // what that error text holds
};

void spoil(const std::string& path, Spoil how) {
    // Removing first is all that the missing case needs, and it lets a directory take the place of
    // a regular file.
    scratch::remove_tree(path);
    switch (how) {
        case Spoil::missing: break;
        case Spoil::garbage: scratch::write_file(path, "these are not DH parameters\n"); break;
        case Spoil::empty: scratch::write_file(path, ""); break;
        case Spoil::ec_parameters:
            scratch::write_file(path, tlsfixture::ec_parameters_pem());
            break;
        case Spoil::directory: scratch::make_dirs(path); break;
    }
}

// Queued before a context is acquired, as a marker: finding it in a log line means that the
// library reported an error that was not its own.
const char CALLERS_ERROR[] = "left queued by the caller";

// The factory's line for a file that held no DH parameters: the error OpenSSL queued while
// reading it, and nothing that was queued before.
bool reports_unreadable(const std::string& text, const char* queued_error) {
    const std::string head = "New ssl ctx failed. [";
    // The prefix test comes first, so back() is not reached with an empty string. The line "New
    // ssl ctx failed. [x]" has the right frame and passes only if x contains queued_error and not
    // the caller's marker.
    return text.compare(0, head.size(), head) == 0 && text.back() == ']' &&
           text.find(queued_error) != std::string::npos &&
           text.find(CALLERS_ERROR) == std::string::npos;
}

// Empties the calling thread's error queue; true when nothing in it came from the library.
bool only_callers_errors_queued() {
    // The loop does not stop at the first foreign error but drains the queue, so the next case
    // starts with an empty one. An empty queue also gives true.
    bool only = true;
    for (unsigned long error; (error = ERR_get_error()) != 0;)
        only = only && ERR_GET_LIB(error) == ERR_LIB_USER;
    return only;
}

// A DH file that cannot be used costs DHE, never the context.
TEST_F(ContextTest, UnusableDhFileLeavesAWorkingContextWithoutDhe) {
    // The whole line can be predicted here because it is built from the errno text and the path,
    // unlike the lines that carry OpenSSL's wording.
    const std::string missing = "Open dhparam file failed. " + testlog::error_part(ENOENT) + ": ";
    const std::string missing_2048 = missing + dh_path("dh2048.pem");
    const std::string missing_1024 = missing + dh_path("dh1024.pem");
    const char* undecodable = "No supported data to decode";
    // Garbage, an empty file and a directory all end in the same decoder error. Level 4 has no row
    // of its own, so it is the absence of dh2048.pem that it reports.
    const DhFileCase cases[] = {
        {"level 2, missing", "2", "dh2048.pem", Spoil::missing, missing_2048, ""},
        {"level 3, missing", "3", "dh1024.pem", Spoil::missing, missing_1024, ""},
        {"level 4, missing", "4", "dh2048.pem", Spoil::missing, missing_2048, ""},
        {"level 2, garbage", "2", "dh2048.pem", Spoil::garbage, "", undecodable},
        {"level 3, empty", "3", "dh1024.pem", Spoil::empty, "", undecodable},
        {"level 3, a directory", "3", "dh1024.pem", Spoil::directory, "", undecodable},
        // Parameters of another key type decode without an error: nothing is queued to show.
        {"level 2, EC parameters", "2", "dh2048.pem", Spoil::ec_parameters,
         "New ssl ctx failed. []", ""},
    };
    const auto check = [&](const DhFileCase& c) {
        SCOPED_TRACE(c.name);
        // The order matters: the reset undoes what the last case spoiled, both files are written
        // valid, and then one is spoiled. The other stays usable, so reading the wrong file would
        // show up as a missing log line.
        scratch::reset();
        ASSERT_TRUE(tlsfixture::write_dh_files());
        spoil(dh_path(c.file), c.spoil);
        scratch::write_store(store_text(c.level));
        testlog::clear();
        // The caller's error must be queued before the acquisition, so that it is the oldest entry
        // when the library looks for the error from its own read.
        ERR_raise_data(ERR_LIB_USER, 1, CALLERS_ERROR);
        Context ctx = acquire();
        ASSERT_NE(ctx, nullptr);
        // The library must not leave its read errors behind, where the application's next check of
        // the queue would take them for its own.
        EXPECT_TRUE(only_callers_errors_queued());
        const std::vector<testlog::Line> lines = testlog::lines();
        if (!c.line.empty()) {
            EXPECT_TRUE(testlog::exactly(lines, {profile(c.line)}));
        } else {
            ASSERT_EQ(lines.size(), 1u) << testlog::dump();
            // The line's text is compared with itself, so this checks the rest of the entry, such
            // as its source; the next check judges the text.
            EXPECT_TRUE(testlog::exactly(lines, {profile(lines[0].text)}));
            EXPECT_TRUE(reports_unreadable(lines[0].text, c.queued_error)) << lines[0].text;
        }

        ASSERT_TRUE(tlsfixture::use_server_cert(ctx.get()));
        // The pair shows what was lost: an ordinary TLS 1.2 client is still served through ECDHE,
        // while one that offers nothing but DHE finds no common cipher.
        EXPECT_TRUE(tlsfixture::handshake(ctx.get(), tlsfixture::pinned_client(TLS1_2_VERSION)).ok);
        EXPECT_FALSE(tlsfixture::handshake(ctx.get(), dhe_only_client()).ok);
    };
    for (const DhFileCase& c : cases) check(c);
}

// Nobody ever writes into this FIFO: a factory that opened it for reading would wait for good.
TEST_F(ContextTest, DhFileThatIsAFifoIsNotWaitedOn) {
    ASSERT_TRUE(tlsfixture::write_dh_files());
    // SetUp has put a regular file at this path, and mkfifo fails on a path that exists.
    scratch::remove_tree(dh_path("dh2048.pem"));
    ASSERT_EQ(mkfifo(dh_path("dh2048.pem").c_str(), 0600), 0);
    scratch::write_store(store_text("2"));

    // OpenSSL's error text spans lines: the child judges its own line.
    // The alarm ends a child that waits on the FIFO; generous, as the suite also runs under
    // valgrind on a loaded machine, where the handshake alone takes seconds.
    child::Child factory_user = child::start([](int) {
        alarm(60);
        Context ctx = acquire();
        // The returned numbers tell how far the child got: 1 for no context, 2 for a wrong log, 3
        // for a failed handshake and 0 when all of it worked.
        if (!ctx) return 1;
        const std::vector<testlog::Line> lines = testlog::lines();
        // The count is tested first, so lines[0] is read only when there is a line. A FIFO is
        // expected to be reported like a file without parameters, not like one that is missing.
        if (lines.size() != 1 || lines[0].source != testlog::PROFILE_CONFIG ||
            !reports_unreadable(lines[0].text, "No supported data to decode"))
            return 2;
        const bool served =
            tlsfixture::use_server_cert(ctx.get()) &&
            tlsfixture::handshake(ctx.get(), tlsfixture::pinned_client(TLS1_2_VERSION)).ok;
        return served ? 0 : 3;
    });

    // Without a started child there is nothing to wait for, so the test stops here.
    ASSERT_GT(factory_user.pid, 0);
    EXPECT_EQ(child::finish(factory_user), 0);
}

TEST_F(ContextTest, ModernLevelReadsNoDhFile) {
    // Either file would leave a log line if level 1 tried to read it, as the tests above show for
    // levels 2 and 3. An empty log therefore proves that neither was touched.
    spoil(dh_path("dh2048.pem"), Spoil::missing);
    spoil(dh_path("dh1024.pem"), Spoil::garbage);
    scratch::write_store(store_text("1"));
    Context ctx = acquire();
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(testlog::exactly(testlog::lines(), {}));
}

struct RefusedCase {
    const char* name;
    const char* store;  // nullptr: no data store file
    std::vector<testlog::Expected> lines;
};

TEST_F(ContextTest, RefusedServiceGetsNoContext) {
    const std::string path = qelmtls::DATASTORE_PATH;
    // The last two cases differ from the odd levels above: -2 does not fall back to row 2 but
    // refuses the context, and so does a default of -1 reached through level 0. Both are refused
    // silently, whereas a service that is not found is logged, after the reason if the store could
    // not be loaded.
    const RefusedCase cases[] = {
        {"not joined", R"({"default-level": 1, "services": {"other": {"display-name": "O"}}})",
         {store("Service is not joined framework. svc")}},
        {"no data store", nullptr,
         {store("Load json data failed. [No such file or directory] " + path),
          store("Service is not joined framework. svc")}},
        {"data store breaks a rule", R"({"default-level": 1, "services": []})",
         {testlog::validator("Invalid format: no services field."),
          store("Json format invalid. " + path), store("Service is not joined framework. svc")}},
        {"level -2", R"({"default-level": 1, "services": {"svc": {"display-name": "S",
                        "current-level": -2}}})",
         {}},
        {"default -1 followed", R"({"default-level": -1, "services": {"svc": {"display-name": "S",
                                   "current-level": 0}}})",
         {}},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The store of the previous case has to go, or the case without a store would read that
        // one.
        scratch::remove_tree(path);
        if (c.store != nullptr) scratch::write_store(c.store);
        testlog::clear();
        EXPECT_EQ(acquire(), nullptr);
        EXPECT_TRUE(testlog::exactly(testlog::lines(), c.lines));
        // A refused request must neither create a store that was absent nor remove one it could
        // not use.
        EXPECT_EQ(scratch::exists(path), c.store != nullptr);
    }
}

using CApiTest = ContextTest;

// CApiTest is an alias, so these tests run with the SetUp of ContextTest but are listed under
// their own suite name.
TEST_F(CApiTest, AcquiresByNameAndReleases) {
    scratch::write_store(store_text("1"));
    // Held as a raw pointer, because the C release function is under test here and a Context would
    // release it a second time.
    SSL_CTX* ctx = QELMTLS_acquire_server_context("svc");
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
    ASSERT_TRUE(tlsfixture::use_server_cert(ctx));
    EXPECT_TRUE(tlsfixture::handshake(ctx, tlsfixture::pinned_client(TLS1_3_VERSION)).ok);
    EXPECT_FALSE(tlsfixture::handshake(ctx, tlsfixture::pinned_client(TLS1_1_VERSION)).ok);
    QELMTLS_release_context(ctx);
    // Checked after the release, so the empty log covers acquiring, both handshakes and releasing.
    EXPECT_TRUE(testlog::exactly(testlog::lines(), {}));
}

TEST_F(CApiTest, NullNameAndNullContext) {
    scratch::write_store(store_text("1"));
    // A null name is refused without a log line, unlike an unknown name, which the next test
    // expects to be logged.
    EXPECT_EQ(QELMTLS_acquire_server_context(nullptr), nullptr);
    // Releasing null has to be harmless through the C function and the C++ class alike. The class
    // is called directly because Context's unique_ptr would skip its deleter for null.
    QELMTLS_release_context(nullptr);
    qelmtls::APIProvider().release_context(nullptr);
    EXPECT_TRUE(testlog::exactly(testlog::lines(), {}));
}

TEST_F(CApiTest, UnknownNameIsLogged) {
    scratch::write_store(store_text("1"));
    // The name is a prefix of the joined "svc", so a lookup that accepted partial matches would
    // fail here.
    EXPECT_EQ(QELMTLS_acquire_server_context("sv"), nullptr);
    EXPECT_TRUE(
        testlog::exactly(testlog::lines(), {store("Service is not joined framework. sv")}));
}

}  // namespace
