#include "psx/debug/debug_channel.h"

#include "psx/debug/dbg_server.h"
#include "tallow/log.h"

#include <utility>

namespace psx::debug {

namespace {
// Connections served at once (one runs its command, the others wait their turn); a connection past them
// is answered 503 as soon as the accept thread takes it, so the listen backlog of as many holds
// connections only until then.
constexpr std::uint64_t kMaxClients = 8;
} // namespace

DebugChannel DebugChannel::process;

DebugChannel::~DebugChannel() {
    std::unique_ptr<tallow::http::Server> server;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        holder_ = nullptr;
        server = std::move(server_);
    }
    wake_.notify_all();
    if (server != nullptr) server->stop();
}

bool DebugChannel::claim(DbgServer* who) {
    std::lock_guard lock(mutex_);
    if (holder_ != nullptr && holder_ != who) return false;
    holder_ = who;
    return true;
}

void DebugChannel::release(const DbgServer* who) {
    std::lock_guard lock(mutex_);
    if (holder_ == who) holder_ = nullptr;
}

bool DebugChannel::holds(const DbgServer* who) {
    std::lock_guard lock(mutex_);
    return holder_ == who;
}

bool DebugChannel::listen(int port) {
    tallow::http::Server* server = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (server_ != nullptr || closing_) return false;
        tallow::http::ServerOptions options;
        options.port = static_cast<std::uint16_t>(port);
        options.bind = tallow::http::Bind::loopback;
        options.max_header_bytes = 16384;
        options.max_body_bytes = 1048576;
        // Every connection but the one whose command runs waits its turn on the channel, each within the
        // deadline; this many are served at once, the running one among them, and a connection past them
        // is answered 503 at once.
        options.max_clients = kMaxClients;
        options.backlog = static_cast<int>(kMaxClients);
        // A page in a browser must never reach the console: requests with an Origin or a foreign Host are
        // refused before the handler sees them.
        options.refuse_foreign_requests = true;
        server_ = std::make_unique<tallow::http::Server>(
            options, [this](const tallow::http::Request& request) { return handle(request); });
        server = server_.get();
    }
    // Only the game thread creates or stops the server while the channel lives, so it stays valid here.
    if (!server->start()) {
        // The server has said why on its own channel.
        tallow::error("dbgsrv", "could not listen on 127.0.0.1:{}", port);
        return false;
    }
    tallow::info("dbgsrv", "listening on http://127.0.0.1:{}/command (ZENTRIX_DEBUG_SERVER)", server->port());
    return true;
}

bool DebugChannel::hasServer() {
    std::lock_guard lock(mutex_);
    return server_ != nullptr;
}

std::uint16_t DebugChannel::port() {
    std::lock_guard lock(mutex_);
    return server_ != nullptr && server_->running() ? server_->port() : 0;
}

bool DebugChannel::commandPending() {
    std::lock_guard lock(mutex_);
    return commandPending_;
}

void DebugChannel::setDeadline(std::chrono::milliseconds deadline) {
    std::lock_guard lock(mutex_);
    deadline_ = deadline;
}

std::string DebugChannel::submit(std::string_view line) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + deadline_;
    // The previous client's reply must be collected before a new command may replace the slot.
    const auto slotFree = [&] {
        return closing_ || (!commandPending_ && !(replyReady_ && replySeq_ == commandSeq_));
    };
    if (!wake_.wait_until(lock, deadline, slotFree) || closing_) return std::string(kTimedOut);

    command_.assign(line);
    ++commandSeq_;
    commandPending_ = true;
    replyReady_ = false;
    const std::uint64_t mine = commandSeq_;
    wake_.notify_all();

    const auto answered = [&] { return closing_ || (replyReady_ && replySeq_ == mine); };
    if (!wake_.wait_until(lock, deadline, answered) || closing_) {
        // Withdrawn: the sequence moves on, so a reply to this command that arrives late never matches.
        if (commandSeq_ == mine) {
            commandPending_ = false;
            ++commandSeq_;
            replyReady_ = false;
        }
        wake_.notify_all();
        return std::string(kTimedOut);
    }
    replyReady_ = false;
    std::string reply = std::move(reply_);
    reply_.clear();
    wake_.notify_all();
    return reply;
}

tallow::http::Response DebugChannel::handle(const tallow::http::Request& request) {
    using tallow::http::Response;
    if (request.method != "POST" || request.path() != "/command")
        return Response::text(404, "Not Found", std::string(kNotFound));
    std::string_view line = request.body;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    if (line.empty()) return Response::text(200, "OK", "");
    if (line == "q" || line == "quit" || line == "exit") {
        // Answered here, not by the game thread, so that a frozen game still hears it.
        std::lock_guard lock(mutex_);
        if (holder_ != nullptr) holder_->quitRequested.exchange(true);
        return Response::text(200, "OK", "quitting\n");
    }
    return Response::text(200, "OK", submit(line));
}

bool DebugChannel::serve(const DbgServer* who, const std::function<std::string(std::string_view)>& run) {
    std::uint64_t seq = 0;
    std::string line;
    {
        std::lock_guard lock(mutex_);
        if (holder_ != who || !commandPending_) return false;
        seq = commandSeq_;
        line = command_;
    }
    std::string out = run(line);
    {
        std::lock_guard lock(mutex_);
        if (seq == commandSeq_) {
            commandPending_ = false;
            reply_ = std::move(out);
            replySeq_ = seq;
            replyReady_ = true;
        }
    }
    wake_.notify_all();
    return true;
}

} // namespace psx::debug
