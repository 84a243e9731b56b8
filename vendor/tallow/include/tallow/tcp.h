#pragma once
// A blocking byte stream over a TCP socket and small IPv4 helpers: dotted addresses, host:port
// endpoints and the private address ranges. Failures are results, never exceptions.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tallow::net {

// An IPv4 address in host order (the first dotted component in the top byte) and a port.
struct Endpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;

    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

enum class ReadOutcome : int {
    data = 0,      // bytes were appended
    closed = 1,    // the peer closed the stream
    timed_out = 2, // the receive time-out expired
    failed = 3,    // any other receive error
};

class ByteStream {
public:
    virtual ~ByteStream() = default;
    // True when every byte was sent; otherwise false with `error` set.
    virtual bool send_all(std::string_view data, std::string& error) = 0;
    // One receive; appends to `out` only when the outcome is `data`.
    virtual ReadOutcome read_some(std::string& out) = 0;
};

class TcpStream final : public ByteStream {
public:
    // Connects (blocking, with 5-second send and receive time-outs). When the connection fails the
    // socket is closed before this returns and `error` names the endpoint; when no socket can be made,
    // `error` says so.
    static std::unique_ptr<TcpStream> connect(Endpoint endpoint, std::string& error);
    // A stream over a descriptor someone else owns; destroying it leaves the descriptor open.
    static std::unique_ptr<TcpStream> borrow(int fd);

    ~TcpStream() override;
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;

    int native() const { return fd_; }
    bool send_all(std::string_view data, std::string& error) override;
    ReadOutcome read_some(std::string& out) override;

private:
    TcpStream(int fd, bool owns) : fd_(fd), owns_(owns) {}

    int fd_;
    bool owns_;
};

// Words for a read outcome: "timed out", `closed_text` for a closed stream, else "receive failed".
std::string describe(ReadOutcome outcome, std::string_view closed_text);

std::optional<std::uint32_t> parse_ipv4(std::string_view text);
std::string format_ipv4(std::uint32_t address);
// "host:port"; a dotted host is taken as is, any other name goes to the system resolver (blocking).
std::optional<Endpoint> resolve_endpoint(std::string_view text);
// Loopback, private (RFC 1918), shared (100.64.0.0/10) and link-local addresses.
bool private_ipv4(std::uint32_t address);

} // namespace tallow::net
