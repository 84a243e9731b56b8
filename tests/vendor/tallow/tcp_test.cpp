/*
 * Tests IPv4 parsing and formatting, endpoint resolution and the private address ranges with
 * tables of cases, then drives `TcpStream` over real descriptors. The stream tests play the other
 * end themselves with plain socket calls, all on one thread. `Listener` gives them a port to
 * connect to, while borrowed streams wrap a descriptor that the test made and must close. Several
 * tests check descriptor ownership: an owned stream closes its socket, and a borrowed one leaves
 * it open.
 */
#include "tallow/tcp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace {

using tallow::net::Endpoint;
using tallow::net::ReadOutcome;
using tallow::net::TcpStream;

// Addresses are held in host order with the first component in the top byte, so 0x7F is the 127.
// They go through `htonl` before they enter a socket address.
constexpr std::uint32_t kLoopback = 0x7F000001;

// `F_GETFD` fails on a number that is not open. A closed number can be reused by the next open, so
// the answer is only useful right after the close in question.
bool fd_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// A loopback listener on a port the system chooses.
struct Listener {
    // `addr{}` leaves the port at 0, which makes the system choose a free one at bind.
    // `getsockname` then reads the choice back, so `port` is only known after the bind.
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(kLoopback);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd, 4);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~Listener() { ::close(fd); }
    int fd = -1;
    std::uint16_t port = 0;
};

TEST(Ipv4, ParseAcceptsFourComponentsOfAtMostThreeDigits) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> address;
    };
    // Leading zeros do not mean octal: `001.010` is 1 and 10, giving the low bytes 01 and 0A. The
    // limit is on digits as well as value, so `0004` is refused although it equals 4.
    const Case cases[] = {
        {"192.168.001.010", 0xC0A8010A},
        {"0.0.0.0", 0},
        {"255.255.255.255", 0xFFFFFFFF},
        {"127.0.0.1", kLoopback},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"256.1.1.1", std::nullopt},
        {"1.2.3.0004", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {"1.2.3.4.", std::nullopt},
        {"+1.2.3.4", std::nullopt},
        {"1..3.4", std::nullopt},
        {"", std::nullopt},
        {"a.b.c.d", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tallow::net::parse_ipv4(c.text), c.address) << c.text;
}

TEST(Ipv4, FormatWritesTopByteFirst) {
    EXPECT_EQ(tallow::net::format_ipv4(kLoopback), "127.0.0.1");
    EXPECT_EQ(tallow::net::format_ipv4(0xC0A8010A), "192.168.1.10");
    EXPECT_EQ(tallow::net::format_ipv4(0), "0.0.0.0");
}

TEST(Ipv4, ResolveEndpointTakesDottedHostsAndRefusesBadPorts) {
    struct Case {
        const char* text;
        std::optional<Endpoint> endpoint;
    };
    // A port may have more than five digits as long as its value is from 1 to 65535, so
    // `0000065535` passes and `000000` does not. Each case with the name `host` has a bad port, so
    // the expected result does not depend on what that name resolves to.
    const Case cases[] = {
        {"127.0.0.1:8080", Endpoint{kLoopback, 8080}},
        {"10.1.2.3:65535", Endpoint{0x0A010203, 65535}},
        {"127.0.0.1:000080", Endpoint{kLoopback, 80}},
        {"127.0.0.1:0000065535", Endpoint{kLoopback, 65535}},
        {"127.0.0.1:000000", std::nullopt},
        {"127.0.0.1:4294967376", std::nullopt}, // 2^32 + 80: no wrap into a valid port
        {":80", std::nullopt},
        {"host:0", std::nullopt},
        {"host:65536", std::nullopt},
        {"host:", std::nullopt},
        {"host:8o", std::nullopt},
        {"host:+80", std::nullopt},
        {"127.0.0.1", std::nullopt},
        {"no colon", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tallow::net::resolve_endpoint(c.text), c.endpoint) << c.text;
}

TEST(Ipv4, PrivateRangesAndTheirEdges) {
    struct Case {
        const char* text;
        bool is_private;
    };
    // The pairs straddle the range limits: in 100.x the second component counts from 64 to 127,
    // and in 172.x from 16 to 31.
    const Case cases[] = {
        {"10.0.0.0", true},        {"10.255.255.255", true},  {"11.0.0.0", false},
        {"100.63.255.255", false}, {"100.64.0.0", true},      {"100.127.255.255", true},
        {"100.128.0.0", false},    {"127.0.0.1", true},       {"169.254.1.1", true},
        {"169.255.0.0", false},    {"172.15.255.255", false}, {"172.16.0.0", true},
        {"172.31.255.255", true},  {"172.32.0.0", false},     {"192.168.0.1", true},
        {"192.169.0.0", false},    {"8.8.8.8", false},
    };
    // The parsed address is dereferenced without a check, so each text in the table must be a
    // valid address.
    for (const auto& c : cases)
        EXPECT_EQ(tallow::net::private_ipv4(*tallow::net::parse_ipv4(c.text)), c.is_private) << c.text;
}

TEST(TcpStream, DescribeNamesEachOutcome) {
    EXPECT_EQ(tallow::net::describe(ReadOutcome::timed_out, "gone"), "timed out");
    EXPECT_EQ(tallow::net::describe(ReadOutcome::closed, "gone"), "gone");
    EXPECT_EQ(tallow::net::describe(ReadOutcome::failed, "gone"), "receive failed");
    // `data` is no error and has no text of its own, so it shares the one for a failed receive.
    // The caller's text is used for `closed` alone.
    EXPECT_EQ(tallow::net::describe(ReadOutcome::data, "gone"), "receive failed");
}

TEST(TcpStream, ConnectsSendsReadsAndSeesTheClose) {
    Listener listener;
    std::string error;
    auto stream = TcpStream::connect({kLoopback, listener.port}, error);
    ASSERT_NE(stream, nullptr) << error;
    // The kernel completes the connection in the listen queue, which is why `connect` can return
    // before this thread reaches `accept`.
    int peer = ::accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);

    ASSERT_TRUE(stream->send_all("ping", error));
    // Sending nothing must succeed and add no bytes to the stream.
    ASSERT_TRUE(stream->send_all("", error));
    char got[8] = {};
    // `MSG_WAITALL` waits for all four bytes, so a send that arrives in pieces does not break the
    // test.
    ASSERT_EQ(::recv(peer, got, 4, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(got, 4), "ping");

    ::send(peer, "pong", 4, 0);
    // The mark put in first shows that `read_some` appends to the string instead of replacing it.
    std::string in = "<";
    EXPECT_EQ(stream->read_some(in), ReadOutcome::data);
    EXPECT_EQ(in, "<pong");
    ::close(peer);
    EXPECT_EQ(stream->read_some(in), ReadOutcome::closed);
    EXPECT_EQ(in, "<pong");

    // The number is saved first because the stream is gone after the reset.
    const int fd = stream->native();
    stream.reset();
    EXPECT_FALSE(fd_open(fd)); // an owned stream closes its socket
}

TEST(TcpStream, ConnectedSocketIsCloseOnExecWithFiveSecondTimeOuts) {
    Listener listener;
    std::string error;
    auto stream = TcpStream::connect({kLoopback, listener.port}, error);
    ASSERT_NE(stream, nullptr) << error;
    EXPECT_NE(::fcntl(stream->native(), F_GETFD) & FD_CLOEXEC, 0);
    // The time-outs are read back from the kernel, so this checks what is in force on the socket,
    // in both directions.
    for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
        timeval tv{};
        socklen_t len = sizeof tv;
        ASSERT_EQ(::getsockopt(stream->native(), SOL_SOCKET, option, &tv, &len), 0);
        EXPECT_EQ(tv.tv_sec, 5) << option;
        EXPECT_EQ(tv.tv_usec, 0) << option;
    }
}

TEST(TcpStream, AReceiveErrorOtherThanATimeOutFailsAndAppendsNothing) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    // A byte is waiting in the pipe, so a plain `read` would succeed; the failure comes from using
    // a socket receive on a pipe.
    ASSERT_EQ(::write(pipe_fds[1], "x", 1), 1);
    {
        auto stream = TcpStream::borrow(pipe_fds[0]); // not a socket: the receive itself fails
        std::string in = "kept";
        EXPECT_EQ(stream->read_some(in), ReadOutcome::failed);
        EXPECT_EQ(in, "kept");
    }
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

TEST(TcpStream, RefusedConnectionNamesTheEndpointAndClosesItsSocket) {
    std::uint16_t port;
    {
        Listener gone; // bound and listening, then closed: nothing answers on the port
        port = gone.port;
    }
    // The system hands out the lowest free descriptor number, so this records which one is next.
    // If it is 5 and `connect` left its socket open, that socket would hold 5 and the second `dup`
    // would return 6. Nothing else may open or close descriptors in between.
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    std::string error;
    auto stream = TcpStream::connect({kLoopback, port}, error);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(error, "cannot connect to 127.0.0.1:" + std::to_string(port));
    // The socket made for the attempt is closed before connect returns.
    const int next = ::dup(0);
    EXPECT_EQ(next, lowest_free);
    ::close(next);
}

TEST(TcpStream, BorrowedStreamLeavesItsDescriptorOpenAndReportsTimeOuts) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    timeval tv{};
    // 50000 microseconds keeps the wait for the time-out at a twentieth of a second.
    tv.tv_usec = 50000;
    ::setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    {
        auto stream = TcpStream::borrow(pair[0]);
        EXPECT_EQ(stream->native(), pair[0]);
        std::string in;
        EXPECT_EQ(stream->read_some(in), ReadOutcome::timed_out);
        EXPECT_TRUE(in.empty());
        std::string error;
        EXPECT_TRUE(stream->send_all("x", error));
    }
    // The borrowed stream has been destroyed by now, and its descriptor must still be open.
    EXPECT_TRUE(fd_open(pair[0]));
    ::close(pair[1]);
    {
        // Sending into a stream whose peer is gone fails without raising SIGPIPE.
        auto stream = TcpStream::borrow(pair[0]);
        std::string error;
        bool sent = true;
        // Up to four sends of 64 KiB are tried, and the loop stops at the first that fails.
        for (int i = 0; i < 4 && sent; ++i)
            sent = stream->send_all(std::string(65536, 'x'), error);
        EXPECT_FALSE(sent);
        EXPECT_EQ(error, "send failed");
    }
    ::close(pair[0]);
}

} // namespace
