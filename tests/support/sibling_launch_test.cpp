// The launcher of the stand-in sibling: every stand-in of a test program is a fork of one
// interpreter, yet each must still be a process of its own, started where and as the test
// stands at that moment, ended and gone when its holder is.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "deadline.h"
#include "loopback.h"
#include "sibling.h"
#include "tmpdir.h"

namespace {

// One BNRY frame holding text.
void send_frame(int fd, const std::string &text) {
    const uint32_t n = htonl(uint32_t(text.size()));
    std::string frame = "BNRY";
    frame.append(reinterpret_cast<const char *>(&n), 4);
    frame += text;
    ASSERT_EQ(ssize_t(frame.size()), write(fd, frame.data(), frame.size()));
}

// The payloads that reach fd until one holds want; "" when the link ends or the patience runs out.
std::string payload_with(int fd, const std::string &want) {
    std::string rx;
    for (const test::Deadline deadline;;) {
        while (rx.size() >= 8) {
            uint32_t n;
            memcpy(&n, rx.data() + 4, 4);
            n = ntohl(n);
            if (n == 0 || (n & 0x80000000u) != 0) {
                rx.erase(0, 8);
                continue;
            }
            if (rx.size() < 8 + n) break;
            const std::string payload = rx.substr(8, n);
            rx.erase(0, 8 + n);
            if (payload.find(want) != std::string::npos) return payload;
        }
        pollfd p{fd, POLLIN, 0};
        char buf[4096];
        if (poll(&p, 1, deadline.left_ms()) <= 0) return "";
        const ssize_t got = read(fd, buf, sizeof buf);
        if (got <= 0) return "";
        rx.append(buf, size_t(got));
    }
}

TEST(SiblingLaunch, StartsInTheFolderAndEnvironmentOfTheMoment) {
    test::TempDir dir;
    std::filesystem::create_directory(dir.file("here"));
    // A stand-in before the change, so that the one under test is not the first of the program.
    test::Sibling before({"--listen", dir.file("before.sock")});
    ASSERT_TRUE(before.ready());
    ASSERT_EQ(0, setenv("SIBLING_LAUNCH_MARK", "mark-1", 1));
    std::string sock;
    {
        test::WorkingDir here(dir.file("here"));
        test::Sibling s({"--listen", "rel.sock", "--service", "exec"});
        ASSERT_TRUE(s.ready());
        sock = dir.file("here/rel.sock");
        ASSERT_TRUE(std::filesystem::exists(sock));
        const int fd = test::unix_client(sock);
        ASSERT_GE(fd, 0);
        send_frame(fd,
                   R"({"jsonrpc":"2.0","id":"1","method":"subscribe","params":{"event":"async"}})");
        EXPECT_NE("", payload_with(fd, "\"id\":\"1\""));
        send_frame(fd, R"({"jsonrpc":"2.0","id":"2","method":"async","params":)"
                       R"({"command":"sh -c 'echo $SIBLING_LAUNCH_MARK; pwd'"}})");
        const std::string job = payload_with(fd, "\"subscription\"");
        EXPECT_NE(std::string::npos, job.find("mark-1\\n" + dir.file("here") + "\\n")) << job;
        close(fd);
    }
    unsetenv("SIBLING_LAUNCH_MARK");
    // Its end came with its holder's: its listener is closed, nobody answers on its path.
    EXPECT_EQ(-1, test::unix_client(sock));
}

TEST(SiblingLaunch, EachStandInIsAProcessOfItsOwnWithItsOwnOutput) {
    test::TempDir dir;
    const std::string path = dir.file("us.sock");
    const int listener = test::unix_listener(path);
    ASSERT_GE(listener, 0);
    // A stand-in that cannot start is not ready, and the next one starts as usual.
    test::Sibling failed({"--connect", dir.file("nobody.sock")});
    EXPECT_FALSE(failed.ready());
    std::vector<std::unique_ptr<test::Sibling>> peers;
    std::vector<int> links;
    for (int i = 0; i < 3; i++) {
        peers.push_back(std::make_unique<test::Sibling>(
            std::vector<std::string>{"--connect", path, "--print"}));
        ASSERT_TRUE(peers.back()->ready());
        links.push_back(accept(listener, nullptr, nullptr));
        ASSERT_GE(links.back(), 0);
    }
    for (int i = 0; i < 3; i++) send_frame(links[size_t(i)], "to " + std::to_string(i));
    for (int i = 0; i < 3; i++) EXPECT_EQ("recv to " + std::to_string(i), peers[size_t(i)]->line());
    // One ended by its holder leaves the others running; one whose peer hangs up ends by itself,
    // and its holder ends without waiting for anything.
    peers[0].reset();
    EXPECT_EQ("", payload_with(links[0], "never"));
    close(links[1]);
    EXPECT_EQ(std::nullopt, peers[1]->line());
    peers[1].reset();
    send_frame(links[2], "still");
    EXPECT_EQ("recv still", peers[2]->line());
    for (int fd : {links[0], links[2], listener}) close(fd);
    EXPECT_EQ(std::nullopt, peers[2]->line());
}

}  // namespace
