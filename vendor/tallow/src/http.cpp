#include "tallow/http.h"
#include "tallow/format.h"
#include "tallow/log.h"
#include "tallow/text.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace tallow::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kChannel = "http";
constexpr std::size_t kReadStep = 2048;
constexpr std::size_t kFileChunk = 65536;
// After an accept failure the accept thread pauses this long, so a persistent failure (no descriptors
// left, for example) cannot turn it into a busy loop that writes warnings into the log as fast as it can
// until the disk is full.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
// Before closing, a connection reads what the client still sends for at most this long, so the close
// does not reset the connection and destroy a reply the client has not read yet.
constexpr auto kLingerTime = std::chrono::milliseconds(250);
constexpr std::size_t kLingerBytes = 1 << 20;

// The server whose request a thread is serving, so that stopping it from its own handler (which would
// wait for itself) is caught.
thread_local const detail::ServerState* t_serving = nullptr;

bool equals_folded(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool holds_line_break(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

void set_timeouts(int fd, std::chrono::milliseconds timeout) {
    auto ms = timeout.count();
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool send_bytes(int fd, std::string_view data) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t sent = ::send(fd, p, left, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        p += sent;
        left -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Sends `data` as the last bytes of a reply: `before_last` runs just before the final byte goes out, so
// that whatever it frees is free before the client can have the whole reply.
bool send_last(int fd, std::string_view data, const std::function<void()>& before_last) {
    if (data.empty() || !before_last) {
        if (before_last) before_last();
        return send_bytes(fd, data);
    }
    if (!send_bytes(fd, data.substr(0, data.size() - 1))) return false;
    before_last();
    return send_bytes(fd, data.substr(data.size() - 1));
}

// Half-closes the connection and reads what the client still sends, for at most `wait` and at most
// kLingerBytes, before the caller closes it: closing with unread input would reset the connection and
// could destroy a reply the client has not read yet.
void linger(int fd, std::chrono::milliseconds wait) {
    ::shutdown(fd, SHUT_WR);
    const auto until = Clock::now() + wait;
    std::size_t drained = 0;
    char scratch[4096];
    while (drained < kLingerBytes) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{};
        p.fd = fd;
        p.events = POLLIN;
        int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        ssize_t got = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        drained += static_cast<std::size_t>(got);
    }
}

std::string head_line(const Response& r) {
    return "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason;
}

void append_extra_headers(std::string& head, const Response& r) {
    for (const auto& h : r.headers) {
        head += h.name;
        head += ": ";
        head += h.value;
        head += "\r\n";
    }
}

// The head of a reply whose stream writer sends the body: the status line and the extra headers only.
std::string stream_head(const Response& r) {
    std::string head = head_line(r) + "\r\n";
    append_extra_headers(head, r);
    head += "\r\n";
    return head;
}

std::string full_head(const Response& r, std::uint64_t length) {
    std::string head = head_line(r);
    head += "\r\nContent-Type: ";
    head += r.content_type;
    head += "\r\nContent-Length: ";
    head += std::to_string(length);
    head += "\r\nCache-Control: no-store\r\nConnection: close\r\n";
    append_extra_headers(head, r);
    head += "\r\n";
    return head;
}

// The file's bytes after the head. With a stream writer to follow, the head is the writer's (no length:
// the writer's bytes come after the file's); without one, the file's last byte is the reply's.
bool send_file_response(int fd, const Response& r, const std::function<void()>& before_last) {
    const std::function<void()> none;
    const std::function<void()>& last = r.stream ? none : before_last;
    int file;
    do {
        file = ::open(r.file_path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (file < 0 && errno == EINTR);
    if (file < 0) return false;
    // Only a regular file's size is the count of bytes it holds: a directory opens, but a head announcing
    // its size would promise a body that no read can give.
    struct stat info {};
    if (::fstat(file, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) {
        ::close(file);
        return false;
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const std::string head = r.stream ? stream_head(r) : full_head(r, size);
    bool ok = size == 0 ? send_last(fd, head, last) : send_bytes(fd, head);
    std::vector<char> buffer(ok ? kFileChunk : 0);
    std::uint64_t left = size;
    while (ok && left > 0) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kFileChunk));
        ssize_t got = ::read(file, buffer.data(), want);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            ok = false; // the file shrank or failed under us: the announced length cannot be met
            break;
        }
        const std::string_view piece(buffer.data(), static_cast<std::size_t>(got));
        left -= static_cast<std::uint64_t>(got);
        ok = left == 0 ? send_last(fd, piece, last) : send_bytes(fd, piece);
    }
    ::close(file);
    return ok;
}

// `before_last` (optional) runs before the reply's last byte is sent; a reply that a stream writer
// finishes has no last byte here.
bool send_response(int fd, const Response& r, const std::function<void()>& before_last = {}) {
    if (!r.file_path.empty()) return send_file_response(fd, r, before_last);
    if (r.stream) return send_bytes(fd, stream_head(r));
    std::string out = full_head(r, r.body.size());
    out += r.body;
    return send_last(fd, out, before_last);
}

void send_error(int fd, int status, const char* reason, std::string_view message,
                const std::function<void()>& before_last = {}) {
    std::string body(message);
    body += '\n';
    send_response(fd, Response::text(status, reason, std::move(body)), before_last);
}

// One refusal: the reply that the server gives on its own instead of calling the handler.
struct Refusal {
    int status = 400;
    const char* reason = "Bad Request";
    const char* message = "";
};

constexpr Refusal kTimedOut{408, "Request Timeout", "request timed out"};
constexpr Refusal kEndedEarly{400, "Bad Request", "request ended before it was complete"};
constexpr Refusal kHeadersTooLarge{431, "Request Header Fields Too Large", "request headers are too large"};
constexpr Refusal kBadRequestLine{400, "Bad Request", "malformed request line"};
constexpr Refusal kBadVersion{505, "HTTP Version Not Supported", "only HTTP/1.0 and HTTP/1.1 are supported"};
constexpr Refusal kBadHeaders{400, "Bad Request", "malformed request headers"};
constexpr Refusal kBadHeader{400, "Bad Request", "malformed request header"};
constexpr Refusal kBadLength{400, "Bad Request", "invalid Content-Length"};
constexpr Refusal kChunked{501, "Not Implemented", "Transfer-Encoding is not supported"};
constexpr Refusal kBodyTooLarge{413, "Content Too Large", "request body is too large"};
constexpr Refusal kCrossOrigin{403, "Forbidden", "cross-origin requests are refused"};
constexpr Refusal kForeignHost{403, "Forbidden", "requests for another host are refused"};

// A body over max_body_bytes is read and dropped up to this much, so that a client still sending it reads
// the refusal instead of a reset; beyond it the connection closes after the usual linger.
constexpr std::uint64_t kDrainBytes = std::uint64_t{64} << 20;

class RequestReader {
public:
    RequestReader(int fd, const ServerOptions& options, std::uint16_t port)
        : fd_(fd), options_(options), port_(port) {
        buffer_.reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>(options.max_header_bytes, kReadStep)));
    }

    std::optional<Refusal> read(Request& request) {
        // The header block: up to and including the first blank line.
        std::size_t scanned = 0;
        std::size_t blank = std::string::npos;
        for (;;) {
            blank = buffer_.find("\r\n\r\n", scanned >= 3 ? scanned - 3 : 0);
            if (blank != std::string::npos) {
                if (static_cast<std::uint64_t>(blank) + 4 > options_.max_header_bytes)
                    return kHeadersTooLarge;
                break;
            }
            if (buffer_.size() > options_.max_header_bytes) return kHeadersTooLarge;
            scanned = buffer_.size();
            if (auto refused = step()) return refused;
        }
        const std::size_t header_end = blank + 4;

        const std::size_t line_end = buffer_.find("\r\n");
        const std::size_t sp1 = buffer_.find(' ');
        const std::size_t sp2 = sp1 == std::string::npos ? std::string::npos : buffer_.find(' ', sp1 + 1);
        if (sp1 == std::string::npos || sp2 == std::string::npos || sp1 == 0 || sp2 == sp1 + 1 ||
            sp2 >= line_end)
            return kBadRequestLine;
        std::string_view all(buffer_);
        std::string_view method = all.substr(0, sp1);
        std::string_view target = all.substr(sp1 + 1, sp2 - sp1 - 1);
        std::string_view version = all.substr(sp2 + 1, line_end - sp2 - 1);
        if (version != "HTTP/1.1" && version != "HTTP/1.0") return kBadVersion;
        request.method.assign(method);
        request.target.assign(target);

        std::optional<std::uint64_t> length;
        for (std::size_t pos = line_end + 2; pos < blank + 2;) {
            std::size_t eol = all.find("\r\n", pos);
            if (eol == std::string_view::npos || eol > blank) return kBadHeaders;
            std::string_view line = all.substr(pos, eol - pos);
            std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) return kBadHeader;
            std::string_view name = tallow::text::trim(line.substr(0, colon));
            std::string_view value = tallow::text::trim(line.substr(colon + 1));
            request.headers.push_back({std::string(name), std::string(value)});
            if (equals_folded(name, "Content-Length")) {
                auto parsed = parse_length(value);
                if (!parsed || (length && *length != *parsed)) return kBadLength;
                length = parsed;
            } else if (equals_folded(name, "Transfer-Encoding") && !value.empty()) {
                return kChunked;
            }
            pos = eol + 2;
        }

        const std::uint64_t body_length = length.value_or(0);
        if (body_length > options_.max_body_bytes) {
            refused_body_ = body_length - std::min<std::uint64_t>(body_length, buffer_.size() - header_end);
            return kBodyTooLarge;
        }
        if (options_.refuse_foreign_requests) {
            if (auto refused = check_origin(request)) return refused;
        }

        // The body: exactly the announced number of bytes; anything beyond it is dropped. A limit set near
        // 2^64 must not let the head and body together overflow the buffer's size.
        if (body_length > buffer_.max_size() - header_end) return kBodyTooLarge;
        const std::size_t need = header_end + static_cast<std::size_t>(body_length);
        if (buffer_.size() < need) buffer_.reserve(need);
        while (buffer_.size() < need) {
            if (auto refused = step()) return refused;
        }
        request.body.assign(buffer_, header_end, static_cast<std::size_t>(body_length));
        return std::nullopt;
    }

    // After a body refused for its size: reads and drops what is still to come of it (at most kDrainBytes),
    // until the client pauses for the receive time-out.
    void drain_refused_body() {
        std::uint64_t left = std::min(refused_body_, kDrainBytes);
        char chunk[kReadStep];
        while (left != 0) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof chunk));
            const ssize_t got = ::recv(fd_, chunk, want, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return;
            left -= static_cast<std::uint64_t>(got);
        }
    }

private:
    static std::optional<std::uint64_t> parse_length(std::string_view text) {
        if (text.empty()) return std::nullopt;
        std::uint64_t value = 0;
        for (char c : text) {
            if (c < '0' || c > '9') return std::nullopt;
            auto digit = static_cast<std::uint64_t>(c - '0');
            if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
            value = value * 10 + digit;
        }
        return value;
    }

    // A page in a browser sends Origin with a cross-origin request whose reply it may read and with any
    // that is not a GET or HEAD (a plain GET it embeds or navigates to carries none, and the page cannot
    // read its reply), and a page reached through a rebinding DNS name sends that name as Host; neither
    // may reach a handler.
    std::optional<Refusal> check_origin(const Request& request) const {
        const std::string port = std::to_string(port_);
        for (const auto& h : request.headers) {
            if (equals_folded(h.name, "Origin")) return kCrossOrigin;
            if (!equals_folded(h.name, "Host")) continue;
            std::string_view host = h.value;
            std::string_view host_port;
            if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
                host_port = host.substr(colon + 1);
                host = host.substr(0, colon);
            } else {
                host_port = "80";
            }
            bool local_name = host == "127.0.0.1" || equals_folded(host, "localhost");
            if (!local_name || host_port != port) return kForeignHost;
        }
        return std::nullopt;
    }

    // One read of at most 2048 bytes; the socket's receive time-out ends a wait for data.
    std::optional<Refusal> step() {
        char chunk[kReadStep];
        for (;;) {
            const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kTimedOut;
            if (got <= 0) return kEndedEarly;
            buffer_.append(chunk, static_cast<std::size_t>(got));
            return std::nullopt;
        }
    }

    int fd_;
    const ServerOptions& options_;
    std::uint16_t port_;
    std::string buffer_;
    std::uint64_t refused_body_ = 0; // the bytes of a body refused for its size not read yet
};

// The response's own header lines must not smuggle extra lines into the reply.
bool response_is_sound(const Response& response) {
    for (const auto& h : response.headers) {
        if (holds_line_break(h.name) || holds_line_break(h.value)) {
            tallow::error(kChannel, "response header holds a line break: {}", h.name);
            return false;
        }
    }
    if (holds_line_break(response.content_type)) {
        tallow::error(kChannel, "response header holds a line break: {}", "Content-Type");
        return false;
    }
    if (holds_line_break(response.reason)) {
        tallow::error(kChannel, "response status reason holds a line break");
        return false;
    }
    return true;
}

void finish_connection(detail::ServerState& state, int fd, std::uint64_t worker) {
    std::lock_guard lock(state.mutex);
    state.connections.erase(fd);
    ::close(fd);
    state.finished.push_back(worker);
    state.cv.notify_all();
}

// `release` frees the connection's client slot; it runs before the reply's last byte is sent, so a client
// that has its whole reply and connects again never finds the slot still taken. A reply a stream writer
// finishes keeps its slot until the writer returns.
void serve_one(detail::ServerState& state, int fd, std::uint16_t port, const std::function<void()>& release) {
    Request request;
    {
        RequestReader reader(fd, state.options, port);
        if (auto refused = reader.read(request)) {
            send_error(fd, refused->status, refused->reason, refused->message, release);
            if (refused->status == kBodyTooLarge.status) {
                // The refusal is whole: the client has its end at once, not after the body it announced
                // (which may never come); what it still sends is read and dropped behind it.
                ::shutdown(fd, SHUT_WR);
                reader.drain_refused_body();
            }
            return;
        }
    }
    try {
        Response response = state.handler(request);
        if (!response_is_sound(response))
            response = Response::text(500, "Internal Server Error", "invalid response header\n");
        if (!send_response(fd, response, release)) {
            tallow::warn(kChannel, "response could not be sent");
        } else if (response.stream) {
            // After the head, or after the whole file when the reply has one.
            auto stream = tallow::net::TcpStream::borrow(fd);
            response.stream(*stream);
        }
    } catch (const std::exception& e) {
        tallow::error(kChannel, "request handler threw: {}", e.what());
        send_error(fd, 500, "Internal Server Error", "request handler failed", release);
    } catch (...) {
        tallow::error(kChannel, "request handler threw an unknown exception");
        send_error(fd, 500, "Internal Server Error", "request handler failed", release);
    }
}

void connection_main(std::shared_ptr<detail::ServerState> state, int fd, std::uint16_t port,
                     std::uint64_t worker) {
    t_serving = state.get();
    bool released = false;
    const std::function<void()> release = [&] {
        if (released) return;
        released = true;
        std::lock_guard lock(state->mutex);
        --state->busy;
    };
    try {
        serve_one(*state, fd, port, release);
    } catch (...) {
        // Only allocation can fail here; the connection ends without a reply.
    }
    release();
    linger(fd, kLingerTime);
    t_serving = nullptr;
    finish_connection(*state, fd, worker);
}

void join_all(std::vector<std::thread>& threads) {
    for (auto& t : threads)
        if (t.joinable()) t.join();
    threads.clear();
}

// Moves the threads of finished connections out of the worker list; the caller joins them outside the
// lock. Call with the mutex held.
std::vector<std::thread> take_finished(detail::ServerState& state) {
    std::vector<std::thread> done;
    for (std::uint64_t id : state.finished) {
        for (auto it = state.workers.begin(); it != state.workers.end(); ++it) {
            if (it->first == id) {
                done.push_back(std::move(it->second));
                state.workers.erase(it);
                break;
            }
        }
    }
    state.finished.clear();
    return done;
}

void accept_main(std::shared_ptr<detail::ServerState> state, int listen_fd, std::uint16_t port) {
    while (state->running.load()) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            if (err == EINTR) continue;
            if (!state->running.load()) break;
            tallow::warn(kChannel, "accept failed (socket error {})", err);
            std::unique_lock lock(state->mutex);
            state->cv.wait_for(lock, kAcceptBackoff, [&] { return !state->running.load(); });
            continue;
        }
        set_timeouts(fd, state->options.io_timeout);

        bool busy = false;
        bool start_failed = false;
        std::string start_error;
        std::vector<std::thread> done;
        {
            std::lock_guard lock(state->mutex);
            done = take_finished(*state);
            if (state->running.load() && state->busy < state->options.max_clients) {
                ++state->busy;
                state->connections.insert(fd);
                std::uint64_t id = state->next_worker++;
                try {
                    // Room first, so that a started thread is never dropped (unjoined) by a failed append.
                    state->workers.reserve(state->workers.size() + 1);
                    state->workers.emplace_back(id, std::thread(connection_main, state, fd, port, id));
                } catch (const std::exception& e) {
                    start_failed = true;
                    start_error = e.what();
                }
            } else {
                busy = true;
            }
        }
        join_all(done);

        if (busy) {
            // The accept thread must not wait on a client: it only drops what has already arrived.
            send_error(fd, 503, "Service Unavailable", "server is busy");
            linger(fd, std::chrono::milliseconds(0));
            ::close(fd);
        } else if (start_failed) {
            tallow::error(kChannel, "could not start request worker: {}", start_error);
            send_error(fd, 503, "Service Unavailable", "could not start request worker");
            linger(fd, std::chrono::milliseconds(0));
            std::lock_guard lock(state->mutex);
            --state->busy;
            state->connections.erase(fd);
            ::close(fd);
            state->cv.notify_all();
        }
    }
}

std::string_view bind_name(Bind bind) {
    return bind == Bind::loopback ? "loopback" : "local-network";
}

} // namespace

// ---- Request, Response, form data ----

std::string_view Request::path() const {
    std::string_view t(target);
    return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
    std::string_view t(target);
    auto q = t.find('?');
    return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& h : headers)
        if (equals_folded(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

Response Response::text(int status, std::string reason, std::string body) {
    return binary(status, std::move(reason), "text/plain; charset=utf-8", std::move(body));
}

Response Response::json(int status, std::string reason, std::string body) {
    return binary(status, std::move(reason), "application/json", std::move(body));
}

Response Response::binary(int status, std::string reason, std::string content_type, std::string body) {
    Response r;
    r.status = status;
    r.reason = std::move(reason);
    r.content_type = std::move(content_type);
    r.body = std::move(body);
    return r;
}

Response Response::file(int status, std::string reason, std::string content_type, std::string path) {
    Response r = binary(status, std::move(reason), std::move(content_type), std::string());
    r.file_path = std::move(path);
    return r;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool form_decode(std::string_view text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            if (i + 2 >= text.size()) return false;
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return false;
            out.push_back(static_cast<char>((hi << 4) | lo));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return true;
}

} // namespace

bool parse_form_urlencoded(std::string_view text, std::vector<FormField>& fields, std::string& error) {
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t amp = text.find('&', pos);
        if (amp == std::string_view::npos) amp = text.size();
        std::string_view piece = text.substr(pos, amp - pos);
        pos = amp + 1;
        if (piece.empty()) continue;
        std::size_t eq = piece.find('=');
        std::string_view name = piece.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        FormField field;
        if (!form_decode(name, field.name) || !form_decode(value, field.value)) {
            error = "invalid percent-encoding in form data";
            return false;
        }
        fields.push_back(std::move(field));
    }
    return true;
}

namespace detail {

int set_close_on_exec(int fd) {
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) return flags;
    return ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

} // namespace detail

// ---- Server ----

Server::Server(ServerOptions options, Handler handler) : state_(std::make_shared<detail::ServerState>()) {
    state_->options = options;
    state_->handler = std::move(handler);
}

Server::~Server() {
    stop();
}

bool Server::start() {
    std::lock_guard life(lifecycle_);
    auto& st = *state_;
    if (st.running.load()) return true;
    const ServerOptions& o = st.options;
    const auto fail = [](const std::string& line) {
        tallow::error(kChannel, "{}", line);
        return false;
    };
    // A receive time-out of 0 would mean none at all: a silent client would hold its connection forever.
    if (!st.handler || o.max_header_bytes < 16 || o.max_clients == 0 || o.backlog <= 0 ||
        o.io_timeout.count() <= 0) {
        return fail("refusing invalid server options");
    }

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int err = errno;
        return fail(tallow::format("could not create listener (socket error {})", err));
    }
    detail::set_close_on_exec(fd);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(o.port);
    addr.sin_addr.s_addr = htonl(o.bind == Bind::loopback ? INADDR_LOOPBACK : INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, o.backlog) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(tallow::format("could not bind {} listener on port {} (socket error {})", bind_name(o.bind),
                                   o.port, err));
    }
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(tallow::format("could not read bound listener address (socket error {})", err));
    }
    const std::uint16_t port = ntohs(bound.sin_port);

    {
        std::lock_guard lock(st.mutex);
        st.port = port;
    }
    st.listen_fd.store(fd);
    st.running.store(true);
    try {
        st.accept_thread = std::thread(accept_main, state_, fd, port);
    } catch (const std::exception& e) {
        st.running.store(false);
        st.listen_fd.store(-1);
        ::close(fd);
        {
            std::lock_guard lock(st.mutex);
            st.port = 0;
        }
        return fail(tallow::format("could not start the accept thread: {}", e.what()));
    }

    if (o.bind == Bind::loopback)
        tallow::info(kChannel, "{} server listening on http://127.0.0.1:{}", bind_name(o.bind), port);
    else
        tallow::info(kChannel, "{} server listening on all IPv4 interfaces:{}", bind_name(o.bind), port);
    return true;
}

void Server::stop() {
    auto& st = *state_;
    if (t_serving == &st) {
        tallow::error(kChannel, "a request handler tried to stop the server that runs it");
        std::abort();
    }
    std::lock_guard life(lifecycle_);
    if (!st.running.exchange(false)) return;

    // Wake the accept thread: from a back-off pause through the condition, from accept by shutting the
    // listener down. The listener is closed only after the thread is gone, so its descriptor number
    // cannot be reused under a pending accept.
    { std::lock_guard lock(st.mutex); }
    st.cv.notify_all();
    int fd = st.listen_fd.exchange(-1);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    if (st.accept_thread.joinable()) st.accept_thread.join();
    if (fd >= 0) ::close(fd);

    std::vector<std::thread> workers;
    {
        std::unique_lock lock(st.mutex);
        for (int c : st.connections)
            ::shutdown(c, SHUT_RDWR);
        st.cv.wait(lock, [&] { return st.connections.empty(); });
        st.port = 0;
        for (auto& w : st.workers)
            workers.push_back(std::move(w.second));
        st.workers.clear();
        st.finished.clear();
    }
    join_all(workers);
}

std::uint16_t Server::port() const {
    std::lock_guard lock(state_->mutex);
    return state_->port;
}

bool Server::running() const {
    return state_->running.load();
}

} // namespace tallow::http
