#pragma once
// The debug console's hand-off between the HTTP threads and the game thread. A client thread posts one
// command line and waits for its reply; the game thread runs the pending command between fields (and
// on every idle turn of a pause) and stores the reply. One command is in flight process-wide; further
// clients queue on the condition variable, each bounded by its own deadline. The game thread never
// holds the mutex while a command runs.
//
// At most one `DbgServer`, the holder, receives commands. The process's channel (`process`) owns the
// loopback HTTP server from the first start with a port until process exit, across sessions; a later
// Game takes the running server over without restarting it. Other instances exist only in tests.
#include "tallow/http.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

class DbgServer;

namespace psx::debug {

class DebugChannel {
public:
    static DebugChannel process;

    static constexpr std::chrono::milliseconds kDeadline{4000};
    static constexpr std::string_view kTimedOut = "(debug server: command timed out; game frozen or busy)\n";
    static constexpr std::string_view kNotFound = "POST one command line to /command\n";

    DebugChannel() = default;
    // Wakes every waiting client (each answers the time-out text) and stops the server, without holding
    // the mutex: the server joins its client threads, which need it to leave their waits.
    ~DebugChannel();
    DebugChannel(const DebugChannel&) = delete;
    DebugChannel& operator=(const DebugChannel&) = delete;

    // Makes `who` the holder when there is none or it already is; whether `who` holds the channel now.
    bool claim(DbgServer* who);
    // Clears the holder when it is `who`.
    void release(const DbgServer* who);
    bool holds(const DbgServer* who);

    // Creates and starts the loopback server on the port (0: the system chooses; tests only) unless the
    // channel already has one. A server that failed to listen is kept, so no later Game tries again.
    // True when a server was created here and listens.
    bool listen(int port);
    bool hasServer();
    // The port the server listens on; 0 when it does not.
    std::uint16_t port();

    // Client thread: hands the line to the game thread and answers its reply, or the time-out text.
    std::string submit(std::string_view line);
    // Client thread: the whole request as the server's handler.
    tallow::http::Response handle(const tallow::http::Request& request);

    // Game thread: when `who` holds the channel and a command is pending, runs it through `run` (without
    // the mutex) and hands the reply over unless the command was withdrawn meanwhile. Whether a command ran.
    bool serve(const DbgServer* who, const std::function<std::string(std::string_view)>& run);

    // A command was handed over and is neither answered nor withdrawn yet.
    bool commandPending();

    // How long a client waits in all, for its turn and for its reply.
    void setDeadline(std::chrono::milliseconds deadline);

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    DbgServer* holder_ = nullptr;
    std::unique_ptr<tallow::http::Server> server_;
    std::string command_;
    bool commandPending_ = false;
    std::uint64_t commandSeq_ = 0;
    std::string reply_;
    bool replyReady_ = false;
    std::uint64_t replySeq_ = 0;
    std::chrono::milliseconds deadline_ = kDeadline;
    bool closing_ = false;
};

} // namespace psx::debug
