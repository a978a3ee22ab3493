#include "server_hello.hpp"

#include <cstring>

namespace tls_profile {
namespace {

constexpr unsigned char HANDSHAKE_RECORD = 22;
constexpr unsigned char ALERT_RECORD = 21;
constexpr unsigned char SERVER_HELLO = 2;
constexpr unsigned SUPPORTED_VERSIONS = 43;
constexpr unsigned KEY_SHARE = 51;
// The longest ServerHello a client takes, as OpenSSL's own limit, and what the records that carry
// it may add: a server that sends more, or endless empty records, is not answering the hello.
constexpr size_t MAX_HELLO_BYTES = 20000;
constexpr size_t MAX_RECORD_BYTES = MAX_HELLO_BYTES + 4096;
// A HelloRetryRequest is a ServerHello with this random (SHA-256 of "HelloRetryRequest").
constexpr unsigned char RETRY_RANDOM[32] = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// Reads big-endian fields off a message; a read past its end fails and leaves it failed.
class Fields {
public:
    Fields(const std::string& bytes, size_t from, size_t to) : bytes_(bytes), at_(from), end_(to) {}
    unsigned number(size_t size) {
        unsigned value = 0;
        if (!has(size)) return 0;
        for (size_t i = 0; i < size; ++i)
            value = (value << 8) | static_cast<unsigned char>(bytes_[at_ + i]);
        at_ += size;
        return value;
    }
    const char* skip(size_t size) {
        if (!has(size)) return nullptr;
        const char* start = bytes_.data() + at_;
        at_ += size;
        return start;
    }
    bool has(size_t size) {
        ok_ = ok_ && end_ - at_ >= size;
        return ok_;
    }
    bool ok() const { return ok_; }
    bool done() const { return at_ == end_; }
    size_t at() const { return at_; }

private:
    const std::string& bytes_;
    size_t at_;
    size_t end_;
    bool ok_ = true;
};

void read_extension(unsigned type, Fields extension, ServerHello& hello) {
    if (type == SUPPORTED_VERSIONS) hello.version = static_cast<int>(extension.number(2));
    if (type == KEY_SHARE) hello.group = extension.number(2);
}

HelloReading parsed(const std::string& message) {
    HelloReading reading;
    reading.state = HelloState::malformed;
    Fields fields(message, 0, message.size());
    if (fields.number(1) != SERVER_HELLO) return reading;
    fields.number(3);
    ServerHello hello;
    hello.version = static_cast<int>(fields.number(2));
    const char* random = fields.skip(sizeof RETRY_RANDOM);
    hello.retry = random != nullptr && std::memcmp(random, RETRY_RANDOM, sizeof RETRY_RANDOM) == 0;
    fields.skip(fields.number(1));  // the session id
    hello.cipher = fields.number(2);
    fields.number(1);  // the compression method
    if (!fields.ok()) return reading;
    if (!fields.done()) {
        size_t size = fields.number(2);
        size_t end = fields.at() + size;
        while (fields.ok() && fields.at() < end) {
            unsigned type = fields.number(2);
            size_t size = fields.number(2);
            size_t start = fields.at();
            if (!fields.skip(size)) break;
            read_extension(type, Fields(message, start, start + size), hello);
        }
        if (!fields.ok() || fields.at() != end) return reading;
    }
    reading.state = HelloState::hello;
    reading.hello = hello;
    return reading;
}

}  // namespace

// The hello may span records, and a record may hold more than the hello; only whole records are
// read.
HelloReading read_server_hello(const std::string& records) {
    if (records.size() > MAX_RECORD_BYTES) return {HelloState::malformed, {}};
    std::string message;
    size_t at = 0;
    while (records.size() - at >= 5) {
        auto type = static_cast<unsigned char>(records[at]);
        size_t size = static_cast<size_t>(static_cast<unsigned char>(records[at + 3])) << 8 |
                      static_cast<unsigned char>(records[at + 4]);
        if (records[at + 1] != 3) return {HelloState::malformed, {}};
        if (type == ALERT_RECORD) return {HelloState::alert, {}};
        if (type != HANDSHAKE_RECORD) return {HelloState::malformed, {}};
        if (records.size() - at - 5 < size) break;
        message.append(records, at + 5, size);
        at += 5 + size;
        if (message.size() >= 4) {
            size_t length = static_cast<size_t>(static_cast<unsigned char>(message[1])) << 16 |
                            static_cast<size_t>(static_cast<unsigned char>(message[2])) << 8 |
                            static_cast<unsigned char>(message[3]);
            if (length > MAX_HELLO_BYTES) return {HelloState::malformed, {}};
            if (message.size() >= 4 + length) return parsed(message.substr(0, 4 + length));
        }
    }
    return {};
}

}  // namespace tls_profile
