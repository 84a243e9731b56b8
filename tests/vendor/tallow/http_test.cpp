#include "log_capture.h"
#include "temp_dir.h"
#include "tallow/http.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tallow::http::Request;
using tallow::http::Response;
using tallow::http::Server;
using tallow::http::ServerOptions;

// ---- a raw client ----

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{};
    tv.tv_sec = 10; // a safety net only: every exchange below ends long before
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void send_raw(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string read_to_end(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// An HTTP/1.1 request as a client sends it: with this server's Host after the request line, unless it
// names a host already.
std::string with_host(std::uint16_t port, std::string_view request) {
    const std::size_t eol = request.find("\r\n");
    if (eol == std::string_view::npos || !request.substr(0, eol).ends_with(" HTTP/1.1")) return std::string(request);
    std::string lower(request.substr(0, request.find("\r\n\r\n")));
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower.find("\r\nhost:") != std::string::npos) return std::string(request);
    std::string out(request.substr(0, eol + 2));
    out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    out += request.substr(eol + 2);
    return out;
}

// Sends `request` (optionally half-closing afterwards) and returns everything the server sent. The
// request gets this server's Host unless it is sent `as_sent`.
std::string round_trip(std::uint16_t port, std::string_view request, bool half_close = false,
                       bool as_sent = false) {
    int fd = connect_to(port);
    if (fd < 0) return "(connect failed)";
    send_raw(fd, as_sent ? std::string(request) : with_host(port, request));
    if (half_close) ::shutdown(fd, SHUT_WR);
    std::string reply = read_to_end(fd);
    ::close(fd);
    return reply;
}

// The connections the server holds open: sockets of this process bound to its port that do not listen.
int server_connections(std::uint16_t port) {
    int open = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
            ntohs(local.sin_port) != port)
            continue;
        int listening = 1;
        socklen_t size = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening == 0) ++open;
    }
    return open;
}

struct Reply {
    std::string status_line;
    std::string head;
    std::string body;
};

Reply split(const std::string& raw) {
    Reply r;
    auto eol = raw.find("\r\n");
    r.status_line = raw.substr(0, eol);
    auto blank = raw.find("\r\n\r\n");
    if (blank == std::string::npos) return r;
    r.head = raw.substr(0, blank + 4);
    r.body = raw.substr(blank + 4);
    return r;
}

// Echoes the method, target and body as the handler saw them (not the headers).
Response echo(const Request& req) {
    return Response::text(200, "OK", req.method + " " + req.target + "\n" + req.body);
}

ServerOptions quick_options() {
    ServerOptions o;
    o.io_timeout = 2000ms;
    return o;
}

// ---- requests the server answers itself ----

TEST(HttpServer, ServesOneRequestExactlyAsSent) {
    Request seen;
    std::atomic<int> calls{0};
    Server server(quick_options(), [&](const Request& req) {
        seen = req;
        ++calls;
        Response r = Response::json(201, "Created", "{\"ok\":true}");
        r.headers.push_back({"X-Extra", "1"});
        return r;
    });
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.start()); // already running
    const std::uint16_t port = server.port();
    ASSERT_NE(port, 0);

    std::string raw = round_trip(port, "POST /command?verb=x&y HTTP/1.1\r\n"
                                       "Host: 127.0.0.1:" +
                                           std::to_string(port) +
                                           "\r\n"
                                           "X-Spaced \t:   padded value  \r\n"
                                           "content-length: 7\r\n"
                                           "\r\n"
                                           "a\r\nb c ");
    Reply reply = split(raw);
    EXPECT_EQ(reply.status_line, "HTTP/1.1 201 Created");
    EXPECT_EQ(reply.head, "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
                          "Cache-Control: no-store\r\nConnection: close\r\nX-Extra: 1\r\n\r\n");
    EXPECT_EQ(reply.body, "{\"ok\":true}");

    server.stop();
    ASSERT_EQ(calls.load(), 1);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/command?verb=x&y");
    EXPECT_EQ(seen.path(), "/command");
    EXPECT_EQ(seen.query(), "verb=x&y");
    EXPECT_EQ(seen.body, "a\r\nb c ");
    ASSERT_EQ(seen.headers.size(), 3u);
    EXPECT_EQ(seen.headers[1].name, "X-Spaced");
    EXPECT_EQ(seen.headers[1].value, "padded value");
    EXPECT_EQ(seen.header("x-spaced"), "padded value");
    EXPECT_EQ(seen.header("CONTENT-LENGTH"), "7");
    EXPECT_FALSE(seen.header("Content-Lengt").has_value());
    EXPECT_FALSE(server.running());
    EXPECT_EQ(server.port(), 0);
}

TEST(HttpServer, MalformedOversizedAndForeignRequestsNeverReachTheHandler) {
    ServerOptions o = quick_options();
    o.max_header_bytes = 256;
    o.max_body_bytes = 64;
    std::atomic<int> calls{0};
    Server server(o, [&](const Request& req) {
        ++calls;
        return echo(req);
    });
    ASSERT_TRUE(server.start());
    const std::string port = std::to_string(server.port());

    // A head of exactly `size` bytes: request line, this server's Host, one padding header and the blank
    // line.
    const std::string self = "Host: 127.0.0.1:" + port + "\r\n";
    auto head_of = [&](std::size_t size) {
        std::string head = "GET /p HTTP/1.1\r\n" + self + "X-Pad: ";
        head += std::string(size - head.size() - 4, 'x');
        return head + "\r\n\r\n";
    };
    std::string unterminated = head_of(257);
    unterminated.resize(257 - 4);
    unterminated += "xxxx"; // 257 bytes and still no blank line

    struct Case {
        std::string name;
        std::string request;
        bool half_close;
        std::string status_line;
        std::string body; // for refusals, the server's message; for 200, the echo
    };
    const std::string http = " HTTP/1.1\r\n";
    const Case cases[] = {
        {"version 2.0", "GET / HTTP/2.0\r\n\r\n", false, "HTTP/1.1 505 HTTP Version Not Supported",
         "only HTTP/1.0 and HTTP/1.1 are supported\n"},
        {"version 1.0", "GET / HTTP/1.0\r\n\r\n", false, "HTTP/1.1 200 OK", "GET /\n"},
        {"empty target", "GET  HTTP/1.1\r\n\r\n", false, "HTTP/1.1 400 Bad Request",
         "malformed request line\n"},
        {"no version", "GET /\r\n\r\n", false, "HTTP/1.1 400 Bad Request", "malformed request line\n"},
        {"empty method", " / HTTP/1.1\r\n\r\n", false, "HTTP/1.1 400 Bad Request",
         "malformed request line\n"},
        {"header without colon", "GET /" + http + "NoColon\r\n\r\n", false, "HTTP/1.1 400 Bad Request",
         "malformed request header\n"},
        {"same lengths twice", "POST /l" + http + self + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", false,
         "HTTP/1.1 200 OK", "POST /l\nabc"},
        {"lengths differ", "POST /" + http + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", false,
         "HTTP/1.1 400 Bad Request", "invalid Content-Length\n"},
        {"letters after digits", "POST /" + http + "Content-Length: 3x\r\n\r\nabc", false,
         "HTTP/1.1 400 Bad Request", "invalid Content-Length\n"},
        {"empty length", "POST /" + http + "Content-Length:\r\n\r\n", false, "HTTP/1.1 400 Bad Request",
         "invalid Content-Length\n"},
        {"signed length", "POST /" + http + "Content-Length: -1\r\n\r\n", false, "HTTP/1.1 400 Bad Request",
         "invalid Content-Length\n"},
        {"length beyond 64 bits", "POST /" + http + "Content-Length: 18446744073709551616\r\n\r\n", false,
         "HTTP/1.1 400 Bad Request", "invalid Content-Length\n"},
        {"body cut to its length", "POST /c" + http + self + "Content-Length: 5\r\n\r\n0123456789", false,
         "HTTP/1.1 200 OK", "POST /c\n01234"},
        {"chunked", "POST /" + http + "Transfer-Encoding: chunked\r\n\r\n", false,
         "HTTP/1.1 501 Not Implemented", "Transfer-Encoding is not supported\n"},
        // An empty coding names none: the header is passed over.
        {"empty transfer encoding", "GET /t" + http + "Transfer-Encoding:\r\n\r\n", false, "HTTP/1.1 200 OK",
         "GET /t\n"},
        // The request line splits at its first two spaces, and the version is the rest of the line, up to
        // its CR LF: whatever else that holds makes a version no server speaks.
        {"space inside the target", "GET /a b" + http + "\r\n", false, "HTTP/1.1 505 HTTP Version Not Supported",
         "only HTTP/1.0 and HTTP/1.1 are supported\n"},
        {"bare LF after the version", "GET / HTTP/1.1\nX-A: 1\r\n\r\n", false,
         "HTTP/1.1 505 HTTP Version Not Supported", "only HTTP/1.0 and HTTP/1.1 are supported\n"},
        {"bare CR after the version", "GET / HTTP/1.1\r\r\n\r\n", false, "HTTP/1.1 505 HTTP Version Not Supported",
         "only HTTP/1.0 and HTTP/1.1 are supported\n"},
        // Method and target arrive as sent, whatever bytes they hold.
        {"NUL in the method", std::string("G\0T /m", 6) + http + "\r\n", false, "HTTP/1.1 200 OK",
         std::string("G\0T /m\n", 7)},
        {"control byte in the target", "GET /a\x01" + http + "\r\n", false, "HTTP/1.1 200 OK", "GET /a\x01\n"},
        // A header line is split at its first colon and both sides are trimmed; only a line without a colon
        // (a folded line among them) is refused.
        {"space before the colon", "POST /s" + http + "Content-Length \t: 3\r\n\r\nabc", false, "HTTP/1.1 200 OK",
         "POST /s\nabc"},
        {"odd bytes in a header line", "GET /o" + http + std::string("X \0A:\n 1\x1b\r2\r\r\n\r\n", 16), false,
         "HTTP/1.1 200 OK", "GET /o\n"},
        {"folded header line", "GET /" + http + "X-A: 1\r\n 2\r\n\r\n", false, "HTTP/1.1 400 Bad Request",
         "malformed request header\n"},
        {"body too large", "POST /" + http + "Content-Length: 65\r\n\r\n", false,
         "HTTP/1.1 413 Content Too Large", "request body is too large\n"},
        {"body at the limit", "POST /b" + http + self + "Content-Length: 64\r\n\r\n" + std::string(64, 'b'), false,
         "HTTP/1.1 200 OK", "POST /b\n" + std::string(64, 'b')},
        {"head at the limit", head_of(256), false, "HTTP/1.1 200 OK", "GET /p\n"},
        {"head one byte over", head_of(257), false, "HTTP/1.1 431 Request Header Fields Too Large",
         "request headers are too large\n"},
        {"over the limit without a blank line", unterminated, false,
         "HTTP/1.1 431 Request Header Fields Too Large", "request headers are too large\n"},
        {"head cut short", "GET / HTTP/1.1\r\nHost: x", true, "HTTP/1.1 400 Bad Request",
         "request ended before it was complete\n"},
        {"body cut short", "POST /" + http + self + "Content-Length: 9\r\n\r\nabc", true, "HTTP/1.1 400 Bad Request",
         "request ended before it was complete\n"},
        // Only a request that names no host, or the loopback address or localhost with this server's port,
        // reaches the handler; web pages (an Origin) and rebinding names do not.
        {"origin", "POST /" + http + self + "Origin: http://127.0.0.1:" + port + "\r\n\r\n", false,
         "HTTP/1.1 403 Forbidden", "cross-origin requests are refused\n"},
        {"empty origin", "GET /" + http + self + "origin:\r\n\r\n", false, "HTTP/1.1 403 Forbidden",
         "cross-origin requests are refused\n"},
        {"rebinding name", "GET /" + http + "Host: attacker.example:" + port + "\r\n\r\n", false,
         "HTTP/1.1 403 Forbidden", "requests for another host are refused\n"},
        {"other port", "GET /" + http + "Host: localhost:1\r\n\r\n", false, "HTTP/1.1 403 Forbidden",
         "requests for another host are refused\n"},
        {"no port", "GET /" + http + "Host: localhost\r\n\r\n", false, "HTTP/1.1 403 Forbidden",
         "requests for another host are refused\n"},
        {"loopback name", "GET /h" + http + "Host: 127.0.0.1:" + port + "\r\n\r\n", false, "HTTP/1.1 200 OK",
         "GET /h\n"},
        {"localhost", "GET /h" + http + "HOST: LocalHost:" + port + "\r\n\r\n", false, "HTTP/1.1 200 OK",
         "GET /h\n"},
        {"no host", "GET /h HTTP/1.0\r\n\r\n", false, "HTTP/1.1 200 OK", "GET /h\n"},
        {"no host in HTTP/1.1", "GET /h" + http + "\r\n", false, "HTTP/1.1 200 OK", "GET /h\n"},
        {"one foreign host of two", "GET /h" + http + self + "Host: attacker.example:" + port + "\r\n\r\n", false,
         "HTTP/1.1 403 Forbidden", "requests for another host are refused\n"},
    };
    int expected_calls = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = calls.load();
        Reply reply = split(round_trip(server.port(), c.request, c.half_close, true));
        EXPECT_EQ(reply.status_line, c.status_line);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_NE(reply.head.find("\r\nConnection: close\r\n"), std::string::npos);
        const bool served = c.status_line == "HTTP/1.1 200 OK";
        if (served) {
            ++expected_calls;
        } else {
            EXPECT_NE(reply.head.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
        }
        // The handler has run (or not) before the reply was sent.
        EXPECT_EQ(calls.load(), before + (served ? 1 : 0));
    }
    server.stop();
    EXPECT_EQ(calls.load(), expected_calls);
}

// A client that sends a body far past the limit without waiting for a go-ahead (no Expect) is still
// sending when the refusal goes out: the server reads and drops the rest, so that the client reads the 413
// instead of a reset.
TEST(HttpServer, AClientSendingAnOversizedBodyReadsTheRefusal) {
    ServerOptions o = quick_options();
    o.max_body_bytes = 1 << 20;
    std::atomic<int> calls{0};
    Server server(o, [&](const Request& req) {
        ++calls;
        return echo(req);
    });
    ASSERT_TRUE(server.start());
    const std::string body(10 << 20, 'x');
    const std::string request = "POST /big HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    Reply reply = split(round_trip(server.port(), request));
    EXPECT_EQ(reply.status_line, "HTTP/1.1 413 Content Too Large");
    EXPECT_EQ(reply.body, "request body is too large\n");
    EXPECT_EQ(calls.load(), 0);
    server.stop();
}

// A body announced past the limit is refused on its length alone: the whole refusal, up to the
// connection's end, reaches a client that sends no byte of the body. The server's idle time-out is far
// longer than the client's safety net, so a refusal that waited for the body would never end in time.
TEST(HttpServer, ABodyAnnouncedPastTheLimitIsRefusedBeforeAnyOfItIsSent) {
    ServerOptions o = quick_options();
    o.io_timeout = std::chrono::minutes(10);
    std::atomic<int> calls{0};
    Server server(o, [&](const Request& req) {
        ++calls;
        return echo(req);
    });
    ASSERT_TRUE(server.start());
    const struct {
        const char* what;
        const char* length;
        const char* extra;
    } cases[] = {
        {"ninety-nine billion bytes", "99999999999", ""},
        {"one byte past the limit", "1048577", ""},
        {"waiting for a go-ahead", "99999999999", "Expect: 100-continue\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = connect_to(server.port());
        ASSERT_GE(fd, 0);
        send_raw(fd, "POST /big HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                         "\r\nContent-Length: " + c.length + "\r\n" + c.extra + "\r\n");
        std::string raw;
        char buf[4096];
        ssize_t n = 0;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
            raw.append(buf, static_cast<std::size_t>(n));
        EXPECT_EQ(n, 0) << "the reply did not end before the body was sent";
        ::close(fd);
        Reply reply = split(raw);
        EXPECT_EQ(reply.status_line, "HTTP/1.1 413 Content Too Large");
        EXPECT_EQ(reply.body, "request body is too large\n");
    }
    EXPECT_EQ(calls.load(), 0);
    server.stop();
}

TEST(HttpServer, ForeignRequestGuardCanBeTurnedOff) {
    ServerOptions o = quick_options();
    o.refuse_foreign_requests = false;
    Server server(o, echo);
    ASSERT_TRUE(server.start());
    Reply reply =
        split(round_trip(server.port(), "GET /x HTTP/1.1\r\nHost: tool.lan:80\r\nOrigin: null\r\n\r\n"));
    EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
}

TEST(HttpServer, OnlyASilentClientTimesOut) {
    std::atomic<int> calls{0};
    const auto counted = [&](const Request& req) {
        ++calls;
        return echo(req);
    };

    // Sends nothing at all.
    ServerOptions quick = quick_options();
    quick.io_timeout = 150ms;
    Server silent_server(quick, counted);
    ASSERT_TRUE(silent_server.start());
    Reply silent = split(round_trip(silent_server.port(), ""));
    EXPECT_EQ(silent.status_line, "HTTP/1.1 408 Request Timeout");
    EXPECT_EQ(silent.body, "request timed out\n");
    EXPECT_EQ(calls.load(), 0);
    silent_server.stop();

    // A request whose bytes keep coming, each well within the receive time-out, is read to its end
    // however long it takes as a whole: here longer than the time-out itself. The time-out is 25 pauses
    // long, so only a stall of more than two seconds between two bytes could end the request early.
    ServerOptions patient = quick_options();
    patient.io_timeout = 2500ms;
    Server server(patient, counted);
    ASSERT_TRUE(server.start());
    int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    const std::string slow = "GET /trickled-in HTTP/1.1\r\n\r\n";
    const auto began = std::chrono::steady_clock::now();
    for (char c : slow) { // 29 pauses of at least 100 ms each
        std::this_thread::sleep_for(100ms);
        send_raw(fd, std::string_view(&c, 1));
    }
    Reply trickled = split(read_to_end(fd));
    ::close(fd);
    ASSERT_GT(std::chrono::steady_clock::now() - began, patient.io_timeout); // the case this is about
    EXPECT_EQ(trickled.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(trickled.body, "GET /trickled-in\n");
    EXPECT_EQ(calls.load(), 1);
    server.stop();
}

TEST(HttpServer, ConnectionsPastTheLimitAreTurnedAway) {
    ServerOptions o = quick_options();
    ASSERT_EQ(o.max_clients, 8u);
    Server server(o, echo);
    ASSERT_TRUE(server.start());

    // Eight idle connections hold every slot; connections are accepted in order, so the ninth is
    // refused.
    std::vector<int> idle;
    for (int i = 0; i < 8; ++i) {
        idle.push_back(connect_to(server.port()));
        ASSERT_GE(idle.back(), 0);
    }
    Reply busy = split(round_trip(server.port(), "GET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(busy.status_line, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(busy.body, "server is busy\n");

    // A slot frees up as soon as one of them is done.
    send_raw(idle[0], with_host(server.port(), "GET /freed HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(split(read_to_end(idle[0])).body, "GET /freed\n");
    ::close(idle[0]);
    // At once: the slot is freed before the reply's last byte.
    EXPECT_EQ(split(round_trip(server.port(), "GET /next HTTP/1.1\r\n\r\n")).status_line, "HTTP/1.1 200 OK");

    for (std::size_t i = 1; i < idle.size(); ++i)
        ::close(idle[i]);
    // The idle connections' threads end on their clients' close above, or on stop's shutdown, not on the
    // time-out.
    server.stop();
}

TEST(HttpServer, HandlerFailuresBecome500AndTheServerKeepsServing) {
    zentrix::test::LogCapture log;
    Server server(quick_options(), [](const Request& req) -> Response {
        if (req.path() == "/std") throw std::runtime_error("boom");
        if (req.path() == "/other") throw 42;
        if (req.path() == "/header") {
            Response r = Response::text(200, "OK", "smuggled\n");
            r.headers.push_back({"X-Bad", "a\r\nSet-Cookie: b"});
            return r;
        }
        if (req.path() == "/type") return Response::binary(200, "OK", "text/plain\r\nX-Evil: 1", "x");
        if (req.path() == "/reason") return Response::text(200, "OK\r\nX-Evil: 1", "x");
        return echo(req);
    });
    ASSERT_TRUE(server.start());
    struct Case {
        const char* path;
        const char* body;
    };
    const Case cases[] = {
        {"/std", "request handler failed\n"},
        {"/other", "request handler failed\n"},
        {"/header", "invalid response header\n"},
        {"/type", "invalid response header\n"},
        {"/reason", "invalid response header\n"},
    };
    for (const auto& c : cases) {
        Reply reply = split(round_trip(server.port(), std::string("GET ") + c.path + " HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(reply.status_line, "HTTP/1.1 500 Internal Server Error") << c.path;
        EXPECT_EQ(reply.body, c.body) << c.path;
        EXPECT_EQ(reply.head.find("Set-Cookie"), std::string::npos);
        EXPECT_EQ(reply.head.find("X-Evil"), std::string::npos);
    }
    EXPECT_EQ(split(round_trip(server.port(), "GET /fine HTTP/1.1\r\n\r\n")).body, "GET /fine\n");
    server.stop();
    EXPECT_EQ(log.count("[http:error] request handler threw: boom"), 1u);
    EXPECT_EQ(log.count("[http:error] request handler threw an unknown exception"), 1u);
    EXPECT_EQ(log.count("[http:error] response header holds a line break: X-Bad"), 1u);
    EXPECT_EQ(log.count("[http:error] response header holds a line break: Content-Type"), 1u);
    EXPECT_EQ(log.count("[http:error] response status reason holds a line break"), 1u);
}

TEST(HttpServer, FileAndStreamReplies) {
    const zentrix::test::TempDir temp("tallow-http");
    const fs::path& dir = temp.path();
    std::string content;
    for (int i = 0; i < 70000; ++i)
        content.push_back(static_cast<char>('a' + i % 26)); // more than one 64 KiB chunk
    std::ofstream(dir / "big.txt", std::ios::binary) << content;

    Server server(quick_options(), [&](const Request& req) -> Response {
        if (req.path() == "/file") return Response::file(200, "OK", "text/plain", (dir / "big.txt").string());
        if (req.path() == "/missing") return Response::file(200, "OK", "text/plain", (dir / "nope").string());
        if (req.path() == "/directory") return Response::file(200, "OK", "text/plain", dir.string());
        if (req.path() == "/file-then-writer" || req.path() == "/missing-then-writer") {
            Response r = Response::file(200, "OK", "text/plain",
                                        (dir / (req.path() == "/file-then-writer" ? "big.txt" : "nope")).string());
            r.stream = [](tallow::net::ByteStream& out) {
                std::string error;
                out.send_all("|after the file", error);
            };
            return r;
        }
        Response r;
        r.status = 200;
        r.reason = "OK";
        r.headers.push_back({"Content-Type", "text/event-stream"});
        const bool fail = req.path() == "/stream-fails";
        r.stream = [fail](tallow::net::ByteStream& out) {
            std::string error;
            out.send_all("part one;", error);
            if (fail) throw std::runtime_error("writer gave up");
            out.send_all("part two", error);
        };
        return r;
    });
    ASSERT_TRUE(server.start());

    Reply file = split(round_trip(server.port(), "GET /file HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(file.status_line, "HTTP/1.1 200 OK");
    EXPECT_NE(file.head.find("\r\nContent-Length: 70000\r\n"), std::string::npos);
    EXPECT_TRUE(file.body == content);

    EXPECT_EQ(round_trip(server.port(), "GET /missing HTTP/1.1\r\n\r\n"), ""); // nothing is sent
    // A directory opens, but its size counts no bytes a read could give: no head promises them.
    EXPECT_EQ(round_trip(server.port(), "GET /directory HTTP/1.1\r\n\r\n"), "");

    // A reply with a file and a writer has the writer's head (no length: the writer's bytes follow the
    // file's), then the whole file, then what the writer sends.
    Reply both = split(round_trip(server.port(), "GET /file-then-writer HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(both.head, "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_TRUE(both.body == content + "|after the file");
    EXPECT_EQ(round_trip(server.port(), "GET /missing-then-writer HTTP/1.1\r\n\r\n"), "");

    EXPECT_EQ(round_trip(server.port(), "GET /stream HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\npart one;part two");
    std::string failed = round_trip(server.port(), "GET /stream-fails HTTP/1.1\r\n\r\n");
    EXPECT_EQ(
        failed.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\npart one;HTTP/1.1 500 ", 0),
        0u)
        << failed;
    EXPECT_NE(failed.find("\r\n\r\nrequest handler failed\n"), std::string::npos);
    server.stop();
}

TEST(HttpServer, StopWaitsForRunningHandlersAndTheServerCanStartAgain) {
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
    Server server(quick_options(), [&](const Request& req) {
        entered = true;
        entered.notify_all();
        std::this_thread::sleep_for(200ms);
        finished = true;
        return echo(req);
    });
    ASSERT_TRUE(server.start());
    const std::uint16_t port = server.port();
    std::thread client([port] { round_trip(port, "GET /slow HTTP/1.1\r\n\r\n"); });
    entered.wait(false);
    server.stop();
    EXPECT_TRUE(finished.load()); // the handler's thread was joined before stop returned
    EXPECT_EQ(server.port(), 0);
    client.join();
    server.stop(); // idempotent

    finished = false;
    ASSERT_TRUE(server.start());
    EXPECT_NE(server.port(), 0);
    EXPECT_EQ(split(round_trip(server.port(), "GET /again HTTP/1.1\r\n\r\n")).body, "GET /again\n");
}

TEST(HttpServer, ConcurrentClientsGetTheirOwnRepliesWithNoneLost) {
    Server server(quick_options(), echo);
    ASSERT_TRUE(server.start());
    const std::uint16_t port = server.port();
    constexpr int kThreads = 3;
    constexpr int kRequests = 60;
    std::atomic<int> good{0};
    std::vector<std::string> failures[kThreads];
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
        clients.emplace_back([&, t] {
            std::uint32_t seed = 12345u + static_cast<std::uint32_t>(t); // fixed per thread
            for (int i = 0; i < kRequests; ++i) {
                seed = seed * 1664525u + 1013904223u;
                std::string body(seed % 6000, static_cast<char>('a' + (i + t) % 26));
                body += "#" + std::to_string(t) + "/" + std::to_string(i);
                std::string target = "/load/" + std::to_string(t) + "/" + std::to_string(i);
                std::string request = "POST " + target +
                                      " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                                      "\r\n\r\n" + body;
                Reply reply = split(round_trip(port, request));
                if (reply.status_line == "HTTP/1.1 200 OK" && reply.body == "POST " + target + "\n" + body)
                    ++good;
                else
                    failures[t].push_back(target + " (seed " + std::to_string(12345u + t) +
                                          "): " + reply.status_line);
            }
        });
    }
    for (auto& c : clients)
        c.join();
    server.stop();
    EXPECT_EQ(good.load(), kThreads * kRequests);
    for (const auto& f : failures)
        for (const auto& line : f)
            ADD_FAILURE() << line;
}

TEST(HttpServer, AClientThatHasItsReplyFindsItsSlotFreeAtOnce) {
    // One slot: each request is sent the moment the previous reply has been read whole, while the
    // server may still be closing that connection. Every one must be served, none refused as busy.
    ServerOptions options = quick_options();
    options.max_clients = 1;
    Server server(options, echo);
    ASSERT_TRUE(server.start());
    for (int i = 0; i < 100; ++i) {
        const std::string target = "/again/" + std::to_string(i);
        Reply reply = split(round_trip(server.port(), "GET " + target + " HTTP/1.1\r\n\r\n"));
        ASSERT_EQ(reply.status_line, "HTTP/1.1 200 OK") << "request " << i << ": " << reply.body;
        EXPECT_EQ(reply.body, "GET " + target + "\n");
    }
    server.stop();
}

TEST(HttpServer, AcceptFailuresBackOffAndWarnEachTime) {
    zentrix::test::LogCapture log;
    Server server(quick_options(), echo);
    ASSERT_TRUE(server.start());
    // Serve one request first: the accept and connection threads have then run, so nothing the
    // sanitizer runtimes do on a thread's first steps (some of which open descriptors) falls into
    // the window without descriptors below.
    int warm = connect_to(server.port());
    send_raw(warm, with_host(server.port(), "GET /warm HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(split(read_to_end(warm)).body, "GET /warm\n");
    ::close(warm);
    // The server closes its end of that connection after the client closes: until then its descriptor would
    // be freed inside the window.
    while (server_connections(server.port()) != 0)
        std::this_thread::sleep_for(1ms);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);

    // Leave no descriptor free: every number below the limit is taken, so accept fails with EMFILE
    // while the connection waits in the queue.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto connecting = std::chrono::steady_clock::now();
    const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Each failure warns; wait for a few, however long they take.
    const char* const warning = "[http:warn] accept failed (socket error 24)";
    while (connected == 0 && log.count(warning) < 3)
        std::this_thread::sleep_for(10ms);
    const std::size_t failures = log.count(warning);
    const auto waited = std::chrono::steady_clock::now() - connecting;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(connected, 0);

    // A 100 ms pause after each failure, not a spinning loop: however slowly the machine ran, no more
    // failures than pauses fit in the time waited (plus the first, and one for the wait's own rounding).
    const auto pauses = static_cast<std::size_t>(waited / 100ms);
    EXPECT_LE(failures, pauses + 2) << "in " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
                                    << " ms";

    // With descriptors available again the waiting connection is served.
    send_raw(client, with_host(server.port(), "GET /late HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(split(read_to_end(client)).body, "GET /late\n");
    ::close(client);
    server.stop();
}

TEST(HttpServer, StartRefusesBadOptionsAndBusyPorts) {
    zentrix::test::LogCapture log;
    struct Case {
        const char* name;
        ServerOptions options;
        bool with_handler;
    };
    ServerOptions small_header, no_clients, no_backlog, no_timeout;
    small_header.max_header_bytes = 15;
    no_clients.max_clients = 0;
    no_backlog.backlog = 0;
    no_timeout.io_timeout = 0ms;
    const Case cases[] = {
        {"header limit below 16", small_header, true},
        {"no clients", no_clients, true},
        {"no backlog", no_backlog, true},
        {"no time-out", no_timeout, true},
        {"no handler", ServerOptions{}, false},
    };
    for (const auto& c : cases) {
        Server server(c.options, c.with_handler ? tallow::http::Handler(echo) : tallow::http::Handler());
        EXPECT_FALSE(server.start()) << c.name;
        EXPECT_FALSE(server.running()) << c.name;
    }
    EXPECT_EQ(log.count("[http:error] refusing invalid server options"), std::size(cases));

    Server first(quick_options(), echo);
    ASSERT_TRUE(first.start());
    EXPECT_EQ(
        log.count("[http] loopback server listening on http://127.0.0.1:" + std::to_string(first.port())),
        1u);
    ServerOptions same = quick_options();
    same.port = first.port();
    Server second(same, echo);
    EXPECT_FALSE(second.start());
    EXPECT_EQ(second.port(), 0);
    EXPECT_EQ(log.count("[http:error] could not bind loopback listener on port " + std::to_string(same.port) +
                        " (socket error 98)"),
              1u);

    // A start that failed leaves nothing open: once the port is free the same server starts and serves.
    first.stop();
    ASSERT_TRUE(second.start());
    EXPECT_EQ(second.port(), same.port);
    EXPECT_EQ(split(round_trip(second.port(), "GET /second HTTP/1.1\r\n\r\n")).body, "GET /second\n");
    second.stop();
}

TEST(HttpServerDeathTest, StoppingFromItsOwnHandlerAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Server* self = nullptr;
            Server server(quick_options(), [&](const Request& req) {
                self->stop();
                return echo(req);
            });
            self = &server;
            server.start();
            round_trip(server.port(), "GET / HTTP/1.1\r\n\r\n");
        },
        "a request handler tried to stop the server that runs it");
}

// ---- request and form helpers ----

TEST(HttpRequest, PathAndQuerySplitAtTheFirstQuestionMark) {
    struct Case {
        const char* target;
        const char* path;
        const char* query;
    };
    const Case cases[] = {
        {"/a?b=1", "/a", "b=1"}, {"/a?", "/a", ""}, {"/a", "/a", ""},
        {"/a?b?c", "/a", "b?c"}, {"?x", "", "x"},
    };
    for (const auto& c : cases) {
        Request r;
        r.target = c.target;
        EXPECT_EQ(r.path(), c.path) << c.target;
        EXPECT_EQ(r.query(), c.query) << c.target;
    }
}

TEST(HttpForm, DecodesPiecesAndKeepsWhatCameBeforeAFailure) {
    struct Case {
        const char* text;
        bool ok;
        std::vector<std::pair<std::string, std::string>> fields;
    };
    const Case cases[] = {
        {"a=1&&b=%41+c&d", true, {{"a", "1"}, {"b", "A c"}, {"d", ""}}},
        {"x=%4", false, {}},
        {"a=1&x=%zz", false, {{"a", "1"}}},
        {"%2a%2A=%3d", true, {{"**", "="}}},
        {"k=a=b", true, {{"k", "a=b"}}},
        {"", true, {}},
        {"n%=1", false, {}},
    };
    for (const auto& c : cases) {
        std::vector<tallow::http::FormField> fields{{"kept", "yes"}};
        std::string error;
        EXPECT_EQ(tallow::http::parse_form_urlencoded(c.text, fields, error), c.ok) << c.text;
        EXPECT_EQ(error, c.ok ? "" : "invalid percent-encoding in form data") << c.text;
        ASSERT_EQ(fields.size(), c.fields.size() + 1) << c.text;
        EXPECT_EQ(fields[0].name, "kept");
        for (std::size_t i = 0; i < c.fields.size(); ++i) {
            EXPECT_EQ(fields[i + 1].name, c.fields[i].first) << c.text;
            EXPECT_EQ(fields[i + 1].value, c.fields[i].second) << c.text;
        }
    }
}

TEST(HttpDetail, CloseOnExecIsAdded) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_GE(tallow::http::detail::set_close_on_exec(fds[0]), 0);
    EXPECT_NE(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_LT(tallow::http::detail::set_close_on_exec(fds[0]), 0);
}

} // namespace
