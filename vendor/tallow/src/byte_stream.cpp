/*
 * Carries bytes over a blocking IPv4 TCP socket and turns system-call results into the outcomes
 * and error texts that callers check. A stream comes either from connect, which makes a socket,
 * sets its time-outs and owns it, or from borrow, which wraps a descriptor whose lifetime stays
 * with the caller. Sending and receiving share only that descriptor, and both restart a call that
 * a signal interrupted.
 */
#include "tallow/tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tallow::net {
namespace {

constexpr int kTimeoutSeconds = 5;

// Must run before ::connect: on Linux the send time-out also bounds the connection attempt.
void set_timeouts(int fd) {
    timeval tv{};
    tv.tv_sec = kTimeoutSeconds;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

} // namespace

std::unique_ptr<TcpStream> TcpStream::connect(Endpoint endpoint, std::string& error) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = "cannot create a socket";
        return nullptr;
    }
    // The stream owns the descriptor before anything else can fail, so the failure return below
    // closes it through the destructor.
    std::unique_ptr<TcpStream> stream(new TcpStream(fd, true));
    set_timeouts(fd);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(endpoint.port);
    addr.sin_addr.s_addr = htonl(endpoint.address);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        error = "cannot connect to " + format_ipv4(endpoint.address) + ":" + std::to_string(endpoint.port);
        return nullptr; // the owning stream closes the socket here
    }
    return stream;
}

std::unique_ptr<TcpStream> TcpStream::borrow(int fd) {
    return std::unique_ptr<TcpStream>(new TcpStream(fd, false));
}

TcpStream::~TcpStream() {
    if (owns_ && fd_ >= 0) ::close(fd_);
}

bool TcpStream::send_all(std::string_view data, std::string& error) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE,
        // whose default action ends the process.
        ssize_t sent = ::send(fd_, p, left, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        // An expired send time-out also lands here, and earlier rounds may already have sent part
        // of `data`.
        if (sent <= 0) {
            error = "send failed";
            return false;
        }
        p += sent;
        left -= static_cast<std::size_t>(sent);
    }
    return true;
}

ReadOutcome TcpStream::read_some(std::string& out) {
    char buffer[4096];
    ssize_t got;
    do {
        got = ::recv(fd_, buffer, sizeof buffer, 0);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        out.append(buffer, static_cast<std::size_t>(got));
        return ReadOutcome::data;
    }
    if (got == 0) return ReadOutcome::closed;
    // This is how an expired SO_RCVTIMEO is reported.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadOutcome::timed_out;
    return ReadOutcome::failed;
}

std::string describe(ReadOutcome outcome, std::string_view closed_text) {
    switch (outcome) {
    case ReadOutcome::timed_out:
        return "timed out";
    case ReadOutcome::closed:
        return std::string(closed_text);
    default:
        return "receive failed";
    }
}

} // namespace tallow::net
