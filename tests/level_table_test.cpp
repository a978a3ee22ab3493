// The level table: the rules every row keeps, checked on the context the factory makes from it,
// and the mapping of every stored value to a row.
#include <climits>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <qelmtls/qelmtls.hpp>

#include "support/level_rows.hpp"
#include "support/scratch_root.hpp"
#include "support/tls_fixture.hpp"

namespace {

using Context = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// The factory's context for a service whose own level is the row's.
Context factory_context(const qelmtls::LevelPolicy& row) {
    // The default of 2 differs from the service's own level for rows 1 and 3, so a factory that
    // used the default instead would give those rows the wrong context.
    scratch::write_store(R"({"default-level": 2, "services": {"svc": {"display-name": "S",
        "current-level": )" + std::to_string(row.level) + "}}}");
    // The pointer takes ownership of the context. A null result is fine to hold, because
    // unique_ptr does not call its deleter then; the tests assert on null before they use it.
    return Context(qelmtls::APIProvider().acquire_server_context("svc"), &SSL_CTX_free);
}

struct CipherKinds {
    int tls13 = 0;
    int dhe = 0;  // TLS 1.2 and older suites with ephemeral DH
};

// The list belongs to the context and is not freed here. Suites with other key exchanges, such as
// ECDHE, are counted in neither field.
CipherKinds cipher_kinds(const SSL_CTX* ctx) {
    CipherKinds kinds;
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        // A TLS 1.3 suite does not fix the key exchange, so OpenSSL reports NID_kx_any for it.
        int kx = SSL_CIPHER_get_kx_nid(sk_SSL_CIPHER_value(ciphers, i));
        if (kx == NID_kx_any) ++kinds.tls13;
        if (kx == NID_kx_dhe) ++kinds.dhe;
    }
    return kinds;
}

// A version can be shut out by its option flag or by the minimum, so both are looked at. With a
// minimum of TLS 1.2, TLS 1.1 is refused even without its flag. A minimum of 0 sets no floor and
// leaves the decision to the flag. The maximum is not considered.
bool refuses(SSL_CTX* ctx, int version, uint64_t no_flag) {
    return (SSL_CTX_get_options(ctx) & no_flag) != 0 || SSL_CTX_get_min_proto_version(ctx) > version;
}

// Carries both TEST_P and TEST_F tests; GetParam() may only be called in the former.
class LevelRowTest : public ScratchTest, public ::testing::WithParamInterface<qelmtls::LevelPolicy> {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        // The files have to exist before a factory context is made for a row that names a dh_file.
        ASSERT_TRUE(tlsfixture::write_dh_files());
    }
};

TEST_P(LevelRowTest, TheFactoryAppliesTheRow) {
    const qelmtls::LevelPolicy& row = GetParam();
    Context ctx = factory_context(row);
    ASSERT_NE(ctx, nullptr);
    // Masked with the row's options, because the context may carry further ones, such as OpenSSL's
    // defaults.
    EXPECT_EQ(SSL_CTX_get_options(ctx.get()) & row.options, row.options);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), row.min_version);
    EXPECT_EQ(SSL_CTX_get_security_level(ctx.get()), row.security_level);
}

TEST_P(LevelRowTest, EveryLevelKeepsTls13) {
    Context ctx = factory_context(GetParam());
    ASSERT_NE(ctx, nullptr);
    EXPECT_FALSE(refuses(ctx.get(), TLS1_3_VERSION, SSL_OP_NO_TLSv1_3));
    // 0 means no upper bound. It needs its own check because refuses() looks only at the minimum
    // and the flag.
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx.get()), 0);
    EXPECT_GT(cipher_kinds(ctx.get()).tls13, 0);
}

TEST_P(LevelRowTest, ADhFileExactlyWhereTheCipherListHasDhe) {
    const qelmtls::LevelPolicy& row = GetParam();
    Context ctx = factory_context(row);
    ASSERT_NE(ctx, nullptr);
    // Checks both directions: DHE suites without a file fail, and so does a file that no suite
    // would use.
    EXPECT_EQ(cipher_kinds(ctx.get()).dhe > 0, row.dh_file != nullptr) << row.ciphers;
}

// The size the table gives a level's DH parameters is the size of the group its context serves.
TEST_P(LevelRowTest, TheDhSizeIsTheServedGroupsSize) {
    const qelmtls::LevelPolicy& row = GetParam();
    const int bits = qelmtls::dh_bits_for(row);
    EXPECT_EQ(bits != 0, row.dh_file != nullptr);
    // A row without a DH file has no group to serve, so there is no handshake to measure.
    if (bits == 0) return;
    Context ctx = factory_context(row);
    ASSERT_NE(ctx, nullptr);
    ASSERT_TRUE(tlsfixture::use_server_cert(ctx.get()));
    // The cipher list below governs TLS 1.2 and older only; a TLS 1.3 handshake would pass it by.
    tlsfixture::ClientOptions client = tlsfixture::pinned_client(TLS1_2_VERSION);
    // Offering nothing but DHE keeps the server from choosing ECDHE, and security level 0 keeps
    // the client from turning down a small group. With 2048 bits in the table the result must read
    // DH-2048.
    client.cipher_list = "kDHE:@SECLEVEL=0";
    const tlsfixture::HandshakeResult result = tlsfixture::handshake(ctx.get(), client);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.key_exchange, "DH-" + std::to_string(bits));
}

TEST_F(LevelRowTest, ModernHasNoDheAndNothingBelowTls12) {
    const qelmtls::LevelPolicy& row = *qelmtls::policy_for(qelmtls::TLS_PROFILE_MODERN);
    Context ctx = factory_context(row);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(cipher_kinds(ctx.get()).dhe, 0);
    EXPECT_EQ(row.dh_file, nullptr);
    EXPECT_TRUE(refuses(ctx.get(), TLS1_VERSION, SSL_OP_NO_TLSv1));
    EXPECT_TRUE(refuses(ctx.get(), TLS1_1_VERSION, SSL_OP_NO_TLSv1_1));
    EXPECT_FALSE(refuses(ctx.get(), TLS1_2_VERSION, SSL_OP_NO_TLSv1_2));
}

TEST_P(LevelRowTest, TheRowIsTheOneItsNumberMapsTo) {
    const qelmtls::LevelPolicy& row = GetParam();
    const qelmtls::LevelPolicy* mapped = qelmtls::policy_for(row.level);
    ASSERT_NE(mapped, nullptr);
    // Compared by name and not by address, since the parameter is a copy of the row.
    EXPECT_STREQ(mapped->name, row.name);
}

INSTANTIATE_TEST_SUITE_P(Levels, LevelRowTest, levelrows::every_row(),
                         levelrows::row_name);

TEST(LevelTableTest, RowsAreTheThreeLevelsInOrderWithDistinctNamesAndKeys) {
    std::set<std::string> names, keys;
    // Counts up with the rows, so a gap or a wrong order fails at that row, and the check after
    // the loop catches a row too few or too many: rows 1 to 3 leave it at 4.
    int expected_level = qelmtls::TLS_PROFILE_MODERN;
    for (const qelmtls::LevelPolicy& row : qelmtls::level_policies()) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.level, expected_level++);
        // insert() reports false for a value already in the set. The sets hold strings, so equal
        // text counts as a duplicate even at different addresses.
        EXPECT_TRUE(names.insert(row.name).second);
        EXPECT_TRUE(keys.insert(row.key).second);
    }
    EXPECT_EQ(expected_level, qelmtls::TLS_PROFILE_OLD + 1);
}

struct MappingCase {
    int effective_level;
    int row_level;  // the level of the row it maps to; 0: no policy
};

// Negative values have no policy, 1 to 3 map to their own row, and 0 and everything tried above 3
// map to row 2. The ends of the int range are tried too.
TEST(LevelTableTest, EveryValueMapsToOneRowOrNone) {
    const MappingCase cases[] = {
        {INT_MIN, 0}, {-2, 0}, {-1, 0}, {0, 2}, {1, 1}, {2, 2}, {3, 3}, {4, 2}, {7, 2}, {INT_MAX, 2},
    };
    for (const MappingCase& c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.effective_level));
        const qelmtls::LevelPolicy* row = qelmtls::policy_for(c.effective_level);
        // 0 can stand for a null row because no row has that level.
        EXPECT_EQ(row ? row->level : 0, c.row_level);
    }
}

}  // namespace
