#pragma once
// A small threaded HTTP/1.1 server for local tools: one accept thread, one thread per connection it
// serves, at most max_clients served at once (a connection whose reply has gone out no longer counts;
// one past the limit is answered 503 by the accept thread), one request per connection and one
// user-supplied handler.
//
// It is meant to be reached from the same machine only. By default it refuses every request carrying an
// Origin header, as a page's POST and its cross-origin fetches do, and every request that names a host
// other than the loopback address or localhost with the server's own port, which is what a
// DNS-rebinding page sends. A page's plain GET or HEAD (an image, a link) carries no Origin and is not
// refused, so whatever a handler does for one, any page can make it do.
#include "tallow/tcp.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tallow::http {

enum class Bind : int {
    loopback = 0,      // 127.0.0.1
    local_network = 1, // every IPv4 interface
};

struct ServerOptions {
    std::uint16_t port = 0; // 0 lets the system choose
    Bind bind = Bind::loopback;
    std::uint64_t max_header_bytes = 16384; // request line plus header block, blank line included
    std::uint64_t max_body_bytes = 1048576;
    std::uint64_t max_clients = 8;
    int backlog = 8;
    // A connection's receive and send time-out: no data from the client for this long answers 408. Only
    // this bounds a request: one whose bytes keep arriving is read however long it takes.
    std::chrono::milliseconds io_timeout{5000};
    // Refuse requests with an Origin header or a Host that is not 127.0.0.1 or localhost with the
    // server's port (403). Turn off only for a server that is meant to be reached by other names.
    bool refuse_foreign_requests = true;
};

struct Header {
    std::string name;
    std::string value;
};

struct FormField {
    std::string name;
    std::string value;
};

struct Request {
    std::string method;
    std::string target; // as sent
    std::vector<Header> headers;
    std::string body;

    // The target before its first "?", and the text after it (empty when there is none).
    std::string_view path() const;
    std::string_view query() const;
    // The first header whose name matches under ASCII case folding.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::string reason = "OK";
    std::string content_type;
    std::string body;
    std::string file_path; // when not empty, the body is this file's content
    std::vector<Header> headers;
    // When set, writes the body itself after a head that holds only the status line and `headers` (and
    // after the file, when there is one).
    std::function<void(tallow::net::ByteStream&)> stream;

    static Response text(int status, std::string reason, std::string body);
    static Response json(int status, std::string reason, std::string body);
    static Response binary(int status, std::string reason, std::string content_type, std::string body);
    static Response file(int status, std::string reason, std::string content_type, std::string path);
};

using Handler = std::function<Response(const Request&)>;

// Decodes application/x-www-form-urlencoded text, appending to `fields` (which is not cleared).
bool parse_form_urlencoded(std::string_view text, std::vector<FormField>& fields, std::string& error);

namespace detail {

int set_close_on_exec(int fd);

// Shared by the server, its accept thread and every connection thread.
struct ServerState {
    ServerOptions options;
    Handler handler;
    std::atomic<bool> running{false};
    std::atomic<int> listen_fd{-1};
    std::uint16_t port = 0; // guarded by `mutex`
    std::thread accept_thread;

    std::mutex mutex;
    std::condition_variable cv;
    std::set<int> connections; // open connection sockets
    // Client slots taken: a connection takes one when accepted and gives it back just before its reply's
    // last byte goes out (a streamed reply's once its writer returns, an unsent one's when it fails),
    // before it lingers and closes.
    std::uint64_t busy = 0;
    // Every connection thread not yet joined, by connection number, and the numbers of those that
    // have finished their work and only wait to be joined.
    std::vector<std::pair<std::uint64_t, std::thread>> workers;
    std::vector<std::uint64_t> finished;
    std::uint64_t next_worker = 0;
};

} // namespace detail

class Server {
public:
    Server(ServerOptions options, Handler handler);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds, listens and starts the accept thread. True when running (also when already running); false
    // after logging why on the "http" channel.
    bool start();
    // Closes the listener and every connection, and returns once every thread the server started has
    // been joined. Idempotent. Must not be called from a request handler of this server.
    void stop();

    std::uint16_t port() const;
    bool running() const;

private:
    std::mutex lifecycle_; // start and stop from different threads do not interleave
    std::shared_ptr<detail::ServerState> state_;
};

} // namespace tallow::http
