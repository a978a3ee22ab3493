// The ServerHello as the probe reads it off the records, without OpenSSL: the fields the
// handshakes that end there take, whatever way the server's records cut the message.
#include <string>

#include <gtest/gtest.h>

#include "server_hello.hpp"

namespace {

using tls_profile::HelloState;
using tls_profile::read_server_hello;

// Big-endian, as TLS writes its numbers: 0xC02F becomes the bytes C0 2F. Only the low 16 bits
// survive, so a length above 65535 would come out wrong.
std::string two_bytes(unsigned value) {
    return {static_cast<char>(value >> 8), static_cast<char>(value & 0xff)};
}

// Five header bytes go before the body: the type, the version 3,3 and the body's length. The
// braces around the first three make a string of exactly those characters.
std::string record(char type, const std::string& body) {
    return std::string{type, 3, 3} + two_bytes(static_cast<unsigned>(body.size())) + body;
}

std::string extension(unsigned type, const std::string& data) {
    return two_bytes(type) + two_bytes(static_cast<unsigned>(data.size())) + data;
}

// Handshake records with nothing in them, at least bytes long in all.
std::string empty_records(size_t bytes) {
    // An empty record is its five header bytes alone, so asking for 30000 gives 6000 records.
    std::string records;
    while (records.size() < bytes) records += record(22, "");
    return records;
}

// An ordinary random, 32 bytes long as the field requires. It and the next constant stand before
// the messages below because those are built from them in order of definition.
const std::string RANDOM(32, '\x5a');
// A hello carrying these 32 bytes is expected to read as a retry, one carrying RANDOM is not.
const std::string RETRY_RANDOM =
    "\xCF\x21\xAD\x74\xE5\x9A\x61\x11\xBE\x1D\x8C\x02\x1E\x65\xB8\x91"
    "\xC2\xA2\x11\x16\x7A\xBB\x8C\x5E\x07\x9E\x09\xE2\xC8\xA8\x33\x9C";

// A ServerHello message; extensions "" for a hello without the block.
std::string hello(const std::string& random, unsigned cipher, const std::string& extensions) {
    // Version, random, a four-byte session id behind its length, cipher and a zero compression
    // byte: 2 + 32 + 5 + 2 + 1 = 42 bytes before extensions. The zero is built by count because a
    // "\0" literal would add nothing.
    std::string body = two_bytes(0x0303) + random + std::string(1, '\x04') + "sess" +
                       two_bytes(cipher) + std::string(1, '\0');
    // Without extensions even the block's length field is absent, which is a different message
    // from one with a block of length 0.
    if (!extensions.empty()) body += two_bytes(static_cast<unsigned>(extensions.size())) + extensions;
    // The length field has three bytes; the top one is fixed at zero, so the body must stay below
    // 65536 bytes.
    return std::string(1, '\x02') + std::string(1, '\0') +
           two_bytes(static_cast<unsigned>(body.size())) + body;
}

// With no extension to say otherwise, the version read is the 0x0303 in the body, and the group
// stays 0.
const std::string TLS12 = hello(RANDOM, 0xC02F, "");
// The body still says 0x0303; extension 43 is what makes the version 0x0304. Extension 51 holds
// group 29, then a key of 32 bytes behind its length.
const std::string TLS13 = hello(RANDOM, 0x1301,
                                extension(43, two_bytes(0x0304)) +
                                    extension(51, two_bytes(29) + two_bytes(32) + std::string(32, '\x01')));
// In a retry, extension 51 holds the group alone, with no key after it.
const std::string RETRY =
    hello(RETRY_RANDOM, 0x1302, extension(43, two_bytes(0x0304)) + extension(51, two_bytes(24)));
// The explicit length 4 keeps the zero bytes, where the literal would otherwise end at the first
// one.
const std::string CERTIFICATE = std::string("\x0b\x00\x00\x03", 4) + std::string(3, '\0');

struct HelloCase {
    const char* name;
    std::string records;
    HelloState state;
    int version;
    unsigned cipher;
    unsigned group;
    bool retry;
};

class ServerHelloTest : public ::testing::TestWithParam<HelloCase> {};

TEST_P(ServerHelloTest, ReadsWhatTheRecordsHold) {
    const HelloCase& c = GetParam();
    const tls_profile::HelloReading reading = read_server_hello(c.records);
    ASSERT_EQ(reading.state, c.state);
    // The zeros in the other cases are placeholders and are not compared.
    if (c.state != HelloState::hello) return;
    EXPECT_EQ(reading.hello.version, c.version);
    EXPECT_EQ(reading.hello.cipher, c.cipher);
    EXPECT_EQ(reading.hello.group, c.group);
    EXPECT_EQ(reading.hello.retry, c.retry);
}

// Cut input is incomplete; input that more bytes could not mend, or that runs on too long, is
// malformed. TLS12 is 46 bytes, 51 as a record, so 30 bytes leave the record short, while 20 bytes
// of TLS13 fill their record but not the message. The extensions case raises the body length from
// 42 to 46: after the block's own length two bytes remain, yet it claims 40. The overlong hello
// announces 65536 bytes and delivers 4096.
INSTANTIATE_TEST_SUITE_P(
    Records, ServerHelloTest,
    ::testing::Values(
        HelloCase{"tls12", record(22, TLS12), HelloState::hello, 0x0303, 0xC02F, 0, false},
        HelloCase{"tls13_key_share", record(22, TLS13), HelloState::hello, 0x0304, 0x1301, 29, false},
        HelloCase{"retry_names_the_group", record(22, RETRY), HelloState::hello, 0x0304, 0x1302, 24,
                  true},
        HelloCase{"split_over_records",
                  record(22, TLS13.substr(0, 10)) + record(22, TLS13.substr(10)), HelloState::hello,
                  0x0304, 0x1301, 29, false},
        HelloCase{"more_messages_in_the_record", record(22, TLS12 + CERTIFICATE), HelloState::hello,
                  0x0303, 0xC02F, 0, false},
        HelloCase{"record_not_all_there", record(22, TLS12).substr(0, 30), HelloState::incomplete, 0,
                  0, 0, false},
        HelloCase{"message_not_all_there", record(22, TLS13.substr(0, 20)), HelloState::incomplete,
                  0, 0, 0, false},
        HelloCase{"nothing_yet", "", HelloState::incomplete, 0, 0, 0, false},
        HelloCase{"alert", record(21, std::string("\x02\x28", 2)), HelloState::alert, 0, 0, 0,
                  false},
        HelloCase{"another_message_first", record(22, CERTIFICATE), HelloState::malformed, 0, 0, 0,
                  false},
        HelloCase{"extensions_past_the_message",
                  record(22, TLS12.substr(0, 3) + std::string(1, static_cast<char>(TLS12[3] + 4)) +
                                 TLS12.substr(4) + two_bytes(40) + extension(43, "")),
                  HelloState::malformed, 0, 0, 0, false},
        HelloCase{"hello_longer_than_a_client_takes",
                  record(22, std::string("\x02\x01\x00\x00", 4) + std::string(4096, '\0')),
                  HelloState::malformed, 0, 0, 0, false},
        HelloCase{"endless_empty_records", empty_records(30000), HelloState::malformed, 0, 0, 0,
                  false},
        HelloCase{"not_tls", "HTTP/1.1 400 Bad Request\r\n\r\n", HelloState::malformed, 0, 0, 0,
                  false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
