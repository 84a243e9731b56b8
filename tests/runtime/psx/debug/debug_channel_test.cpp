// The debug console's channel over loopback HTTP: what the endpoint answers itself (404s, empty lines,
// quit words while the game is frozen, refused foreign pages), the hand-off to the game thread (line ends
// trimmed, a query accepted, two clients each with their own reply, a withdrawn command's late reply
// dropped, eight clients at once and a ninth turned away), time-outs with no holder, the endpoint moving
// to a later holder without a restart, and a channel that goes away while a client waits. Each test has a
// channel of its own on a port the system chooses; where a reply is expected the deadline is long, so
// that no result depends on the machine's speed, and where a time-out is the point nobody serves, or the
// game thread holds its answer until the client has given up.
#include "debug_post.h"

#include "psx/debug/dbg_server.h"
#include "psx/debug/debug_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zentrix::test {
namespace {

using namespace std::chrono_literals;
using psx::debug::DebugChannel;

constexpr auto kPatient = 120s;
constexpr auto kImpatient = 1ms;

// Serves the channel on a thread of its own as the game thread would, answering "ran: <line>".
class EchoGame {
public:
    EchoGame(DebugChannel& channel, DbgServer& server) : channel_(channel), server_(server) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                if (!channel_.serve(&server_, [this](std::string_view line) { return note(line); }))
                    std::this_thread::yield();
            }
        });
    }
    ~EchoGame() {
        stop_ = true;
        thread_.join();
    }
    std::vector<std::string> ran() {
        std::lock_guard lock(mutex_);
        return ran_;
    }

private:
    std::string note(std::string_view line) {
        std::lock_guard lock(mutex_);
        ran_.emplace_back(line);
        return "ran: " + std::string(line) + "\n";
    }

    DebugChannel& channel_;
    DbgServer& server_;
    std::mutex mutex_;
    std::vector<std::string> ran_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Posts a line while the game is frozen. Nobody serves the channel until the endpoint hands the line to the
// game thread; then the test takes it at once and answers kReachedTheGame, so that a quit word the
// endpoint stopped answering itself fails at once instead of waiting out the client's deadline.
constexpr std::string_view kReachedTheGame = "(handed to the frozen game)\n";
ConsoleReply postWhileFrozen(DebugChannel& channel, const DbgServer& holder, std::uint16_t port,
                             std::string_view line) {
    std::future<ConsoleReply> reply = std::async(std::launch::async, [&] { return postCommand(port, line); });
    while (reply.wait_for(1ms) != std::future_status::ready)
        if (channel.commandPending())
            channel.serve(&holder, [](std::string_view) { return std::string(kReachedTheGame); });
    return reply.get();
}

class DebugChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        channel = std::make_unique<DebugChannel>();
        channel->setDeadline(kPatient);
        server.channel = channel.get();
        ASSERT_TRUE(server.claimEndpoint());
        ASSERT_TRUE(channel->listen(0));
        port = channel->port();
        ASSERT_NE(port, 0);
    }
    void TearDown() override { channel->release(&server); }

    std::unique_ptr<DebugChannel> channel;
    DbgServer server;
    std::uint16_t port = 0;
};

TEST_F(DebugChannelTest, TheEndpointAnswersOnlyOneCommandLinePostedToItsPath) {
    struct Case {
        const char* name;
        const char* method;
        const char* target;
        const char* body;
        const char* headers;
        const char* host; // empty: the server's own address
        int status;
        const char* reply;
        const char* ran; // the line the game thread saw, none when it saw nothing
    };
    const std::string self = "localhost:" + std::to_string(port);
    const Case cases[] = {
        {"a GET", "GET", "/command", "", "", "", 404, "POST one command line to /command\n", nullptr},
        {"a PUT", "PUT", "/command", "frame", "", "", 404, "POST one command line to /command\n", nullptr},
        {"a GET elsewhere", "GET", "/", "", "", "", 404, "POST one command line to /command\n", nullptr},
        {"another path", "POST", "/commands", "frame", "", "", 404, "POST one command line to /command\n",
         nullptr},
        {"the root", "POST", "/", "frame", "", "", 404, "POST one command line to /command\n", nullptr},
        {"lower-case method", "post", "/command", "frame", "", "", 404, "POST one command line to /command\n",
         nullptr},
        {"a query", "POST", "/command?from=test", "frame", "", "", 200, "ran: frame\n", "frame"},
        {"CR LF trimmed", "POST", "/command", "frame\r\n", "", "", 200, "ran: frame\n", "frame"},
        {"inner blanks kept", "POST", "/command", "r 80010000\t16\n\n", "", "", 200, "ran: r 80010000\t16\n",
         "r 80010000\t16"},
        {"only line ends", "POST", "/command", "\r\n\n\r", "", "", 200, "", nullptr},
        {"empty", "POST", "/command", "", "", "", 200, "", nullptr},
        {"localhost by name", "POST", "/command", "regs", "", self.c_str(), 200, "ran: regs\n", "regs"},
        {"a web page", "POST", "/command", "regs", "Origin: http://example.com\r\n", "", 403, nullptr,
         nullptr},
        {"a page on localhost", "POST", "/command", "regs", "Origin: http://localhost\r\n", "", 403, nullptr,
         nullptr},
        {"a rebound name", "POST", "/command", "regs", "", "attacker.example", 403, nullptr, nullptr},
        {"another port", "POST", "/command", "regs", "", "127.0.0.1:1", 403, nullptr, nullptr},
    };
    EchoGame game(*channel, server);
    std::size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ConsoleReply r = consoleRequest(port, c.method, c.target, c.body, c.headers, c.host);
        EXPECT_EQ(r.status, c.status);
        if (c.reply != nullptr) {
            EXPECT_EQ(r.body, c.reply);
        }
        if (c.status == 200) {
            EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
        }
        const std::vector<std::string> ran = game.ran();
        ASSERT_EQ(ran.size(), seen + (c.ran != nullptr ? 1 : 0));
        if (c.ran != nullptr) {
            EXPECT_EQ(ran.back(), c.ran);
        }
        seen = ran.size();
    }
    EXPECT_FALSE(server.quitRequested.load());
}

TEST_F(DebugChannelTest, QuitWordsAreAnsweredWhileTheGameIsFrozenAndOthersGoToTheGame) {
    // Nobody serves: the game is frozen.
    for (const char* body : {"q", "quit", "exit", "quit\r\n", "exit\n\n"}) {
        SCOPED_TRACE(body);
        server.quitRequested = false;
        const ConsoleReply r = postWhileFrozen(*channel, server, port, body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "quitting\n") << "a quit word is answered by the endpoint, not by the game";
        EXPECT_TRUE(server.quitRequested.load());
    }
    server.quitRequested = false;
    EchoGame game(*channel, server);
    for (const char* body : {"QUIT", "Exit", "quit now", "q 1"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(postCommand(port, body).body, "ran: " + std::string(body) + "\n");
    }
    EXPECT_FALSE(server.quitRequested.load());
}

TEST_F(DebugChannelTest, WithNoHolderACommandTimesOutAndAQuitChangesNothing) {
    channel->release(&server);
    channel->setDeadline(kImpatient);
    EchoGame game(*channel, server); // serves for a server that does not hold the channel: never runs
    EXPECT_EQ(postCommand(port, "frame").body, DebugChannel::kTimedOut);
    EXPECT_EQ(postCommand(port, "quit").body, "quitting\n");
    EXPECT_FALSE(server.quitRequested.load());
    EXPECT_TRUE(game.ran().empty());
    EXPECT_FALSE(channel->commandPending()); // the timed-out command was withdrawn
}

TEST_F(DebugChannelTest, AWithdrawnCommandsLateReplyIsDroppedAndTheNextClientGetsItsOwn) {
    channel->setDeadline(kImpatient);
    // Nobody serves in time: withdrawn before the game thread took it, so nothing is left to run.
    EXPECT_EQ(channel->submit("early"), DebugChannel::kTimedOut);
    EXPECT_FALSE(channel->serve(&server, [](std::string_view) { return std::string("never\n"); }));

    // Taken, but answered only after its client gave up: the reply must reach nobody. A client may give up
    // before the game thread takes its command at all; then it simply tries again.
    channel->setDeadline(50ms);
    bool taken = false;
    while (!taken) {
        std::promise<void> clientGaveUp;
        std::future<void> gaveUp = clientGaveUp.get_future();
        std::future<std::string> slow = std::async(std::launch::async, [&] {
            std::string reply = channel->submit("slow");
            clientGaveUp.set_value();
            return reply;
        });
        while (!taken && gaveUp.wait_for(0s) != std::future_status::ready) {
            taken = channel->serve(&server, [&](std::string_view line) {
                EXPECT_EQ(line, "slow");
                gaveUp.wait();
                return std::string("late\n");
            });
        }
        EXPECT_EQ(slow.get(), DebugChannel::kTimedOut);
        EXPECT_FALSE(channel->commandPending());
    }

    channel->setDeadline(kPatient);
    std::future<std::string> next = std::async(std::launch::async, [&] { return channel->submit("next"); });
    while (!channel->serve(&server, [](std::string_view line) { return "ran: " + std::string(line) + "\n"; }))
        std::this_thread::yield();
    EXPECT_EQ(next.get(), "ran: next\n");
}

TEST_F(DebugChannelTest, TwoClientsEachGetTheirOwnReplyOneCommandAtATime) {
    std::future<ConsoleReply> second;
    std::future<ConsoleReply> first =
        std::async(std::launch::async, [&] { return postCommand(port, "one"); });
    std::vector<std::string> order;
    while (order.size() < 2) {
        const bool ran = channel->serve(&server, [&](std::string_view line) {
            order.emplace_back(line);
            // The second client posts while the first command runs: it waits for its turn.
            if (line == "one")
                second = std::async(std::launch::async, [&] { return postCommand(port, "two"); });
            return "reply to " + std::string(line) + "\n";
        });
        if (!ran) std::this_thread::yield();
    }
    EXPECT_EQ(first.get().body, "reply to one\n");
    EXPECT_EQ(second.get().body, "reply to two\n");
    EXPECT_EQ(order, (std::vector<std::string>{"one", "two"}));
}

// Eight clients at once, the console's limit: while the game is frozen each holds its connection (the first
// waits for its reply, the others for their turn), so a ninth finds no room and is answered 503 at once,
// without its line reaching the game. Connections are accepted in the order they were made, so the ninth is
// judged after all eight; then each of the eight gets its own reply.
TEST_F(DebugChannelTest, EightClientsAtOnceAreServedInTurnAndANinthIsTurnedAwayAtOnce) {
    constexpr int kLimit = 8;
    std::vector<std::unique_ptr<PendingRequest>> clients;
    for (int i = 0; i < kLimit; ++i)
        clients.push_back(std::make_unique<PendingRequest>(port, "POST", "/command", "n " + std::to_string(i)));
    const ConsoleReply ninth = postCommand(port, "ninth");
    EXPECT_EQ(ninth.status, 503);
    EXPECT_EQ(ninth.body, "server is busy\n");

    EchoGame game(*channel, server);
    for (int i = 0; i < kLimit; ++i) {
        const ConsoleReply r = clients[static_cast<std::size_t>(i)]->reply();
        EXPECT_EQ(r.status, 200) << i;
        EXPECT_EQ(r.body, "ran: n " + std::to_string(i) + "\n");
    }
    const std::vector<std::string> ran = game.ran();
    EXPECT_EQ(ran.size(), static_cast<std::size_t>(kLimit));
    EXPECT_EQ(std::count(ran.begin(), ran.end(), "ninth"), 0);
    // A slot is free again as soon as a reply is whole: the next client is served.
    EXPECT_EQ(postCommand(port, "next").body, "ran: next\n");
}

TEST_F(DebugChannelTest, ALaterHolderTakesTheRunningServerOver) {
    auto later = std::make_unique<DbgServer>();
    later->channel = channel.get();
    EXPECT_FALSE(later->claimEndpoint()); // the first still holds it
    later->startOn(port);
    EXPECT_FALSE(channel->holds(later.get()));

    channel->release(&server); // the first Game goes away
    later->startOn(port);      // the server is not restarted, and the later Game holds it
    EXPECT_TRUE(channel->holds(later.get()));
    EXPECT_EQ(channel->port(), port);
    EXPECT_TRUE(later->claimEndpoint()); // already the holder

    std::future<ConsoleReply> reply =
        std::async(std::launch::async, [&] { return postCommand(port, "frame"); });
    while (!channel->serve(later.get(), [](std::string_view) { return std::string("later\n"); }))
        std::this_thread::yield();
    EXPECT_EQ(reply.get().body, "later\n");
    EXPECT_EQ(postWhileFrozen(*channel, *later, port, "quit").body, "quitting\n");
    EXPECT_TRUE(later->quitRequested.load());
    EXPECT_FALSE(server.quitRequested.load());
    later.reset(); // its destructor lets go of the endpoint
    EXPECT_TRUE(server.claimEndpoint());
}

TEST_F(DebugChannelTest, AChannelGoingAwayWakesItsWaitingClient) {
    std::future<ConsoleReply> waiting =
        std::async(std::launch::async, [&] { return postCommand(port, "frame"); });
    while (!channel->commandPending())
        std::this_thread::yield();
    channel->release(&server);
    channel.reset(); // would never return if it stopped the server holding the mutex its client waits on
    // The reply may be cut short, or not sent at all, by the server closing its connections.
    const ConsoleReply r = waiting.get();
    EXPECT_TRUE(DebugChannel::kTimedOut.starts_with(r.body)) << r.body;
    channel = std::make_unique<DebugChannel>();
    server.channel = channel.get();
}

} // namespace
} // namespace zentrix::test
