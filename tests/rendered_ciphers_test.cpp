// The cipher lists every shipped template renders, read by the TLS libraries the servers are
// built on: each OpenSSL list must be one `openssl ciphers -s` accepts and must give exactly the
// suites the library's own context for the level offers, and each GnuTLS priority string must be
// one `gnutls-cli --priority ... -l` accepts, listing the level's suites with the differences the
// build's gnutls-suites.md names. A template that writes a list a server's library reads
// otherwise (a suite dropped, a typo OpenSSL skips) fails here without the server installed.
//
// Lists are found by their form rather than by each server's directive: an OpenSSL list ends
// with its security level (":@SECLEVEL=N", as every template writes it), TLS 1.3 suites are
// "TLS_..." names joined by colons, a GnuTLS string starts with "NONE:". A new server's template
// is then read with no entry here.
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <qelmtls/api_provider.hpp>

#include "support/level_rows.hpp"
#include "support/program_output.hpp"
#include "support/scratch_root.hpp"
#include "support/shipped_templates.hpp"
#include "support/tls_fixture.hpp"

namespace {

struct FoundList {
    std::string where;  // "FILE:LINE"
    std::string text;
};

struct RenderedLists {
    std::vector<FoundList> openssl;  // TLS 1.2 and older, with their security level
    std::vector<FoundList> tls13;
    std::vector<FoundList> gnutls;
    std::vector<std::string> unread;  // lines that name suites in no form read here
};

bool is_comment(const std::string& line) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) return true;
    return line[start] == '#' || line[start] == ';' || line.compare(start, 2, "--") == 0 ||
           line.compare(start, 2, "//") == 0;
}

void collect(const std::string& line, const std::regex& form, const std::string& where,
             std::vector<FoundList>& lists, bool& found) {
    for (std::sregex_iterator it(line.begin(), line.end(), form), end; it != end; ++it) {
        lists.push_back({where, it->str()});
        found = true;
    }
}

RenderedLists lists_in(const std::string& text, const std::string& file) {
    static const std::regex openssl_list(R"([A-Za-z0-9!+_.:-]*:@SECLEVEL=[0-9]+)");
    static const std::regex tls13_list(R"(TLS_[A-Z0-9_]+(:TLS_[A-Z0-9_]+)*)");
    static const std::regex gnutls_string(R"(NONE(:[+%!-][A-Za-z0-9_.-]+)+)");
    RenderedLists lists;
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        if (is_comment(line)) continue;
        const std::string where = file + ":" + std::to_string(number);
        bool found = false;
        collect(line, openssl_list, where, lists.openssl, found);
        collect(line, tls13_list, where, lists.tls13, found);
        collect(line, gnutls_string, where, lists.gnutls, found);
        // Every level's suites include ECDHE ones: a line naming one in no form read above holds
        // a list that would escape the checks.
        if (!found && line.find("ECDHE") != std::string::npos) lists.unread.push_back(where);
    }
    return lists;
}

// The suites an SSL of the context offers: at the context's own versions, or pinned to one.
std::vector<const SSL_CIPHER*> offered(SSL_CTX* context, int version) {
    std::vector<const SSL_CIPHER*> suites;
    SSL* ssl = SSL_new(context);
    if (ssl == nullptr) return suites;
    if (version != 0) {
        SSL_set_min_proto_version(ssl, version);
        SSL_set_max_proto_version(ssl, version);
    }
    STACK_OF(SSL_CIPHER)* supported = SSL_get1_supported_ciphers(ssl);
    for (int i = 0; i < sk_SSL_CIPHER_num(supported); ++i)
        suites.push_back(sk_SSL_CIPHER_value(supported, i));
    sk_SSL_CIPHER_free(supported);
    SSL_free(ssl);
    return suites;
}

bool is_tls13(const SSL_CIPHER* suite) {
    return std::string(SSL_CIPHER_get_version(suite)) == "TLSv1.3";
}

const int VERSIONS[] = {TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION, TLS1_3_VERSION};

// What the library's context for a level offers, read before the templates are rendered (each
// rendering starts a fresh scratch root, without the DH files the context needs).
struct LevelSuites {
    std::vector<std::string> below13;                     // in the context's order
    std::vector<std::string> tls13;
    std::map<int, std::set<uint16_t>> codes_by_version;  // TLS1_VERSION ... TLS1_3_VERSION
};

LevelSuites level_suites(const qelmtls::LevelPolicy& level) {
    LevelSuites suites;
    const qelmtls::APIProvider api;
    SSL_CTX* context = api.acquire_level_context(level.level);
    if (context == nullptr) return suites;
    for (const SSL_CIPHER* suite : offered(context, 0))
        (is_tls13(suite) ? suites.tls13 : suites.below13).push_back(SSL_CIPHER_get_name(suite));
    for (int version : VERSIONS) {
        if (level.min_version != 0 && version < level.min_version) continue;
        for (const SSL_CIPHER* suite : offered(context, version))
            suites.codes_by_version[version].insert(SSL_CIPHER_get_protocol_id(suite));
    }
    api.release_context(context);
    return suites;
}

// "NAME  TLSv1.2 Kx=..." lines of openssl ciphers -v: the names, of TLS 1.3 suites or the others.
std::vector<std::string> listed_names(const std::string& listing, bool tls13) {
    std::vector<std::string> names;
    std::istringstream lines(listing);
    std::string name;
    std::string version;
    std::string rest;
    while (lines >> name >> version && std::getline(lines, rest))
        if ((version == "TLSv1.3") == tls13) names.push_back(name);
    return names;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ":") + name;
    return text;
}

// Codes as the TLS registry writes them, "0xC0,0x2F", so that a difference reads as suites.
std::string hex_codes(const std::set<uint16_t>& codes) {
    std::string text;
    char code[16];
    for (uint16_t value : codes) {
        std::snprintf(code, sizeof code, "0x%02X,0x%02X", value >> 8, value & 0xff);
        text += (text.empty() ? "" : " ") + std::string(code);
    }
    return text;
}

// OpenSSL's name of every suite it knows, and its code.
std::map<std::string, uint16_t> openssl_codes() {
    std::map<std::string, uint16_t> codes;
    SSL_CTX* context = SSL_CTX_new(TLS_method());
    if (context == nullptr) return codes;
    if (SSL_CTX_set_cipher_list(context, "ALL:COMPLEMENTOFALL:@SECLEVEL=0") == 1 &&
        SSL_CTX_set_ciphersuites(context, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                                          "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_CCM_SHA256:"
                                          "TLS_AES_128_CCM_8_SHA256") == 1) {
        STACK_OF(SSL_CIPHER)* all = SSL_CTX_get_ciphers(context);
        for (int i = 0; i < sk_SSL_CIPHER_num(all); ++i) {
            const SSL_CIPHER* suite = sk_SSL_CIPHER_value(all, i);
            codes[SSL_CIPHER_get_name(suite)] = SSL_CIPHER_get_protocol_id(suite);
        }
    }
    SSL_CTX_free(context);
    return codes;
}

// The suites gnutls-cli --list gives, by code: "NAME<blanks>0x13, 0x02<tab>TLS1.3".
std::set<uint16_t> gnutls_listed_codes(const std::string& listing) {
    static const std::regex row(R"(^\S+\s+0x([0-9A-Fa-f]{2}), 0x([0-9A-Fa-f]{2})\s)");
    std::set<uint16_t> codes;
    std::istringstream lines(listing);
    std::string line;
    std::smatch match;
    while (std::getline(lines, line))
        if (std::regex_search(line, match, row))
            codes.insert(static_cast<uint16_t>(std::stoi(match[1].str() + match[2].str(), nullptr, 16)));
    return codes;
}

// A row of the build's gnutls-suites.md: the level's suites GnuTLS does not implement at a
// version, and those the level's priority string adds.
struct SuitesRow {
    std::vector<std::string> not_in_gnutls;
    std::vector<std::string> added;
};

std::vector<std::string> suite_names(const std::string& cell) {
    std::vector<std::string> names;
    std::istringstream words(cell);
    for (std::string name; words >> name;)
        if (name != "none") names.push_back(name);
    return names;
}

std::map<int, SuitesRow> suites_file_rows(const std::string& level_name) {
    static const std::regex row(R"(^\| (\S+) \| TLS 1\.([0-3]) \| (.*) \| (.*) \|$)");
    std::map<int, SuitesRow> rows;
    std::istringstream lines(scratch::read_file(QELMTLS_BUILT_TEMPLATES_DIR "/gnutls-suites.md"));
    std::string line;
    std::smatch match;
    while (std::getline(lines, line))
        if (std::regex_match(line, match, row) && match[1] == level_name)
            rows[VERSIONS[std::stoi(match[2])]] = {suite_names(match[3]), suite_names(match[4])};
    return rows;
}

class RenderedCipherTest : public ScratchTest,
                           public ::testing::WithParamInterface<qelmtls::LevelPolicy> {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        ASSERT_TRUE(tlsfixture::write_dh_files());
        suites = level_suites(GetParam());
        ASSERT_FALSE(suites.below13.empty()) << "no context for " << GetParam().name;
        ASSERT_FALSE(suites.tls13.empty());
    }

    // Every shipped template rendered at the level, with its lists.
    std::vector<RenderedLists> rendered_lists() {
        std::vector<RenderedLists> all;
        std::vector<std::string> problems;
        for (const std::string& server : shipped::servers())
            for (const shipped::Template& shipped : shipped::templates_of(server, problems)) {
                std::string text;
                std::string problem;
                if (!shipped::render(shipped, GetParam(), text, problem)) {
                    ADD_FAILURE() << problem;
                    continue;
                }
                all.push_back(lists_in(text, shipped.server + "/" + shipped.name));
            }
        for (const std::string& problem : problems) ADD_FAILURE() << problem;
        EXPECT_FALSE(all.empty()) << "no shipped templates found";
        return all;
    }

    LevelSuites suites;
};

TEST_P(RenderedCipherTest, OpensslListsGiveTheLevelsSuites) {
    const qelmtls::LevelPolicy& level = GetParam();
    const std::string seclevel = ":@SECLEVEL=" + std::to_string(level.security_level);
    for (const RenderedLists& lists : rendered_lists()) {
        for (const std::string& where : lists.unread)
            ADD_FAILURE() << where << " names ECDHE suites in no list this test reads";
        for (const FoundList& list : lists.openssl) {
            SCOPED_TRACE(list.where);
            EXPECT_EQ(list.text.substr(list.text.rfind(":@SECLEVEL=")), seclevel);
            const program::Output run =
                program::run(QELMTLS_OPENSSL_PROGRAM, {"ciphers", "-s", "-v", list.text});
            ASSERT_EQ(run.status, 0) << "openssl ciphers refuses " << list.text << ": " << run.err;
            EXPECT_EQ(joined(listed_names(run.out, false)), joined(suites.below13));
        }
        for (const FoundList& list : lists.tls13) {
            SCOPED_TRACE(list.where);
            const program::Output run = program::run(
                QELMTLS_OPENSSL_PROGRAM, {"ciphers", "-s", "-v", "-tls1_3", "-ciphersuites", list.text});
            ASSERT_EQ(run.status, 0) << "openssl ciphers refuses " << list.text << ": " << run.err;
            EXPECT_EQ(joined(listed_names(run.out, true)), joined(suites.tls13));
        }
    }
}

TEST_P(RenderedCipherTest, GnutlsStringsListTheSuitesFilesSuites) {
    const qelmtls::LevelPolicy& level = GetParam();
    const std::map<int, SuitesRow> rows = suites_file_rows(level.name);
    const std::map<std::string, uint16_t> codes = openssl_codes();
    std::set<uint16_t> expected;
    for (const auto& [version, offered_codes] : suites.codes_by_version) {
        const auto row = rows.find(version);
        ASSERT_NE(row, rows.end()) << "gnutls-suites.md has no " << level.name << " row for "
                                   << "TLS 1." << version - TLS1_VERSION;
        std::set<uint16_t> at_version = offered_codes;
        for (const std::string& name : row->second.not_in_gnutls) {
            ASSERT_EQ(codes.count(name), 1u) << name << " is no suite OpenSSL knows";
            at_version.erase(codes.at(name));
        }
        for (const std::string& name : row->second.added) {
            ASSERT_EQ(codes.count(name), 1u) << name << " is no suite OpenSSL knows";
            at_version.insert(codes.at(name));
        }
        expected.insert(at_version.begin(), at_version.end());
    }

    size_t strings = 0;
    for (const RenderedLists& lists : rendered_lists()) {
        for (const FoundList& list : lists.gnutls) {
            SCOPED_TRACE(list.where);
            ++strings;
            const program::Output run =
                program::run(QELMTLS_GNUTLS_CLI_PROGRAM, {"--priority", list.text, "-l"});
            ASSERT_EQ(run.status, 0) << "gnutls-cli refuses " << list.text << ": " << run.err;
            EXPECT_EQ(hex_codes(gnutls_listed_codes(run.out)), hex_codes(expected));
        }
    }
    EXPECT_GT(strings, 0u) << "no template renders a GnuTLS priority string";
}

// A template that renders no list at all leaves the server's own default suites in force.
TEST_P(RenderedCipherTest, EveryTemplateSetsItsSuites) {
    std::vector<std::string> problems;
    for (const std::string& server : shipped::servers())
        for (const shipped::Template& shipped : shipped::templates_of(server, problems)) {
            std::string text;
            std::string problem;
            ASSERT_TRUE(shipped::render(shipped, GetParam(), text, problem)) << problem;
            const RenderedLists lists = lists_in(text, shipped.server + "/" + shipped.name);
            EXPECT_FALSE(lists.openssl.empty() && lists.gnutls.empty())
                << shipped.built_path << " sets no cipher list at " << GetParam().name;
        }
    for (const std::string& problem : problems) ADD_FAILURE() << problem;
}

INSTANTIATE_TEST_SUITE_P(Levels, RenderedCipherTest, levelrows::every_row(), levelrows::row_name);

}  // namespace
