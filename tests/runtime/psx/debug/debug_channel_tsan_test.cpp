// The debug channel under ThreadSanitizer: eight HTTP clients at once (within the server's limit) post their
// commands while the game thread serves them one at a time, each client gets the reply to its own
// command, quit requests race with the endpoint changing hands, and impatient clients withdraw commands
// the game thread may be running. Where a reply is expected the deadline is long, so that no result
// depends on the machine's speed.
#include "debug_post.h"

#include "psx/debug/dbg_server.h"
#include "psx/debug/debug_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace zentrix::test {
namespace {

using namespace std::chrono_literals;
using psx::debug::DebugChannel;

constexpr int kClients = 8;
constexpr int kCommandsEach = 6;

TEST(DebugChannelThreads, EightClientsEachGetTheirOwnReplies) {
    DebugChannel channel;
    channel.setDeadline(300s);
    DbgServer server;
    server.channel = &channel;
    ASSERT_TRUE(server.claimEndpoint());
    ASSERT_TRUE(channel.listen(0));
    const std::uint16_t port = channel.port();

    std::atomic<int> finished{0};
    std::vector<std::vector<std::string>> replies(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < kCommandsEach; ++i)
                replies[c].push_back(
                    postCommand(port, "c" + std::to_string(c) + " " + std::to_string(i)).body);
            ++finished;
        });
    }
    int ran = 0;
    while (finished.load() < kClients) {
        if (channel.serve(&server, [&](std::string_view line) { return "ran " + std::string(line) + "\n"; }))
            ++ran;
        else
            std::this_thread::yield();
    }
    for (std::thread& t : clients)
        t.join();
    EXPECT_EQ(ran, kClients * kCommandsEach);
    for (int c = 0; c < kClients; ++c) {
        for (int i = 0; i < kCommandsEach; ++i)
            EXPECT_EQ(replies[c][i], "ran c" + std::to_string(c) + " " + std::to_string(i) + "\n");
    }
    channel.release(&server);
}

TEST(DebugChannelThreads, QuitsAndWithdrawalsRaceTheGameThread) {
    DebugChannel channel;
    channel.setDeadline(1ms);
    DbgServer first;
    DbgServer second;
    first.channel = &channel;
    second.channel = &channel;
    ASSERT_TRUE(channel.listen(0));
    const std::uint16_t port = channel.port();

    std::atomic<int> finished{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < kCommandsEach; ++i) {
                const ConsoleReply r = postCommand(port, c % 2 == 0 ? "quit" : "frame");
                EXPECT_EQ(r.status, 200);
            }
            ++finished;
        });
    }
    // The endpoint changes hands while the clients post; whatever ran was answered or dropped.
    int turn = 0;
    while (finished.load() < kClients) {
        DbgServer& holder = turn++ % 2 == 0 ? first : second;
        channel.claim(&holder);
        channel.serve(&holder, [](std::string_view) { return std::string("late\n"); });
        channel.release(&holder);
        std::this_thread::yield();
    }
    for (std::thread& t : clients)
        t.join();
    first.quitRequested.exchange(false);
    second.quitRequested.exchange(false);
}

} // namespace
} // namespace zentrix::test
