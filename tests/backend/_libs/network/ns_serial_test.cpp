// Serial records against pseudo-terminal pairs: the record opens the terminal side, the test
// plays the device on the master side.
#include "ns.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ns_fixture.h"
#include "tmpdir.h"

namespace {

using nstest::lifecycle;
using nstest::logged;
using nstest::logged_count;
using nstest::NsTest;
using nstest::record_event;
using nstest::Recorder;

// A pseudo-terminal pair whose terminal side is the "device".
struct Pty {
    int master = -1;
    std::string device;

    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        device = ptsname(master);
        nstest::set_nonblocking(master);
    }
    ~Pty() { hang_up(); }
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    void hang_up() {
        if (master >= 0) close(master);
        master = -1;
    }
    // The terminal side's attributes, as the kernel holds them.
    termios attributes() const {
        termios t{};
        EXPECT_EQ(0, tcgetattr(master, &t));
        return t;
    }
    void write_all(const std::string &d) const {
        ASSERT_EQ(ssize_t(d.size()), write(master, d.data(), d.size()));
    }
    // What the record wrote, once n bytes are there. The pty hands bytes across in a kernel
    // worker, so they may arrive a moment after the write returned.
    std::string read_n(size_t n) const {
        std::string out;
        while (out.size() < n) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1) break;
            out += nstest::drain(master);
        }
        return out;
    }
};

class SerialTest : public NsTest {
   protected:
    void SetUp() override {
        NsTest::SetUp();
        ns_on_log = nstest::keep_log_line;
    }
};

// What the port must look like after the open: the line settings asked for, in raw mode; the
// attribute log tells what was applied (the pty itself keeps 8 bits without parity).
TEST_F(SerialTest, OpensWithTheLineSettingsAndPutsTheOldOnesBackOnClose) {
    struct Case {
        const char *name;
        uint32_t baud;
        uint8_t parity, stop_bits, flow, data_bits;
        speed_t speed;
        tcflag_t cflag_bits;  // of CSTOPB, PARODD, CRTSCTS
        tcflag_t iflag;
        const char *cflag_log;
        const char *iflag_log;  // null: no such line
    };
    const Case cases[] = {
        {"110 8N1", 110, 0, 1, 0, 0, B110, 0, 0, "c_cflag=CBAUD|CSIZE|CREAD|CLOCAL", nullptr},
        {"14400 is no rate of the table", 14400, 0, 1, 0, 0, B9600, 0, 0,
         "c_cflag=CBAUD|CSIZE|CREAD|CLOCAL", nullptr},
        {"115200 7O2 RTS/CTS", 115200, 1, 2, 1, 7, B115200, CSTOPB | PARODD | CRTSCTS, INPCK,
         "c_cflag=CBAUD|CBAUDEX|CSIZE|CSTOPB|CREAD|PARENB|PARODD|CLOCAL|CRTSCTS", "c_iflag=0INPCK"},
        {"921600 5E1 XON/XOFF", 921600, 2, 1, 2, 5, B921600, 0, INPCK | IXON | IXANY | IXOFF,
         "c_cflag=CBAUD|CBAUDEX|CREAD|PARENB|CLOCAL", "c_iflag=0INPCK|IXON|IXANY|IXOFF"},
        {"stop bits 0 means two", 9600, 0, 0, 0, 0, B9600, CSTOPB, 0,
         "c_cflag=CBAUD|CSIZE|CSTOPB|CREAD|CLOCAL", nullptr},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        nstest::log_lines.clear();
        Pty pty;
        ASSERT_FALSE(pty.device.empty());
        const termios before = pty.attributes();
        Recorder r;
        ns_connection *c = ns_serial_create(pty.device.c_str(), k.baud, k.parity, k.stop_bits,
                                            k.flow, 0, record_event, &r);
        static_cast<ns_serial_settings *>(c->address)->data_bits = k.data_bits;
        EXPECT_EQ(-1, c->fd);
        pass();
        ASSERT_EQ(1, r.count(c->id, NS_EV_CONNECTED));
        const termios t = pty.attributes();
        EXPECT_EQ(k.speed, cfgetospeed(&t));
        EXPECT_EQ(k.speed, cfgetispeed(&t));
        EXPECT_EQ(k.cflag_bits, t.c_cflag & (CSTOPB | PARODD | CRTSCTS));
        EXPECT_TRUE(t.c_cflag & CLOCAL);
        EXPECT_EQ(k.iflag, t.c_iflag);
        EXPECT_EQ(0u, t.c_oflag);
        EXPECT_EQ(0u, t.c_lflag);
        EXPECT_EQ(0, t.c_cc[VMIN]);
        EXPECT_TRUE(logged(std::string(" SER | ") + k.cflag_log));
        EXPECT_EQ(k.iflag_log != nullptr, logged("c_iflag="));
        EXPECT_TRUE(k.iflag_log == nullptr || logged(k.iflag_log));
        EXPECT_FALSE(logged("c_oflag=") || logged("c_lflag="));

        ns_close(c);
        EXPECT_EQ(-1, c->fd);
        pass();  // the sweep frees the record while its recorder lives
        const termios after = pty.attributes();
        EXPECT_EQ(before.c_cflag, after.c_cflag);
        EXPECT_EQ(before.c_iflag, after.c_iflag);
        EXPECT_EQ(before.c_oflag, after.c_oflag);
        EXPECT_EQ(before.c_lflag, after.c_lflag);
        EXPECT_EQ(cfgetospeed(&before), cfgetospeed(&after));
    }
}

// Raw both ways: line ends and control bytes pass untouched.
TEST_F(SerialTest, BytesPassUntouchedBothWays) {
    Pty pty;
    ASSERT_FALSE(pty.device.empty());
    Recorder r;
    ns_connection *c = ns_serial_create(pty.device.c_str(), 9600, 0, 1, 0, 0, record_event, &r);
    const std::string early = "queued before the port opened\n";
    ns_serial_send(c, early.data(), int64_t(early.size()));
    pass();
    ASSERT_EQ(1, r.count(c->id, NS_EV_CONNECTED));

    const std::string in = std::string("line\r\nsecond\n\x03\x7f\x00", 16) + "end";
    pty.write_all(in);
    ASSERT_TRUE(pump([&] { return r.data.size() >= in.size(); }));
    EXPECT_EQ(in, r.data);

    const std::string out = std::string("a\nb\r\x04\x00z", 7);
    ns_serial_send(c, out.data(), int64_t(out.size()));
    EXPECT_EQ(early + out, pty.read_n(early.size() + out.size()));
    EXPECT_EQ(0u, c->wbuf.length - c->wbuf.pos);
}

// Events of a record and the codes of its NS_EV_DISCONNECTED.
struct PortRecorder : Recorder {
    PortRecorder() {
        react = [this](ns_connection *, int ev, void *data) {
            if (ev == NS_EV_DISCONNECTED) codes.push_back(*static_cast<uint16_t *>(data));
        };
    }
    std::vector<uint16_t> codes;
};

// The device vanishes with its other side; the record notices, closes, keeps trying, and opens
// the device that appears under the path later. The path's "*" finds the digit in use.
TEST_F(SerialTest, HangUpClosesThePortAndThePassReopensIt) {
    test::TempDir dir;
    auto pty = std::make_unique<Pty>();
    ASSERT_EQ(0, symlink(pty->device.c_str(), dir.file("tty3").c_str()));
    PortRecorder r;
    ns_connection *c =
        ns_serial_create(dir.file("tty*").c_str(), 19200, 0, 1, 0, 0, record_event, &r);
    pass();
    ASSERT_EQ(1, r.count(c->id, NS_EV_CONNECTED));
    EXPECT_EQ(3, logged_count("error: No such file or directory, try next " + dir.file("tty*")));
    EXPECT_TRUE(logged("open port: " + dir.file("tty3") + " 19200 N 1"));
    EXPECT_FALSE(logged("open port: " + dir.file("tty4")));

    pty->hang_up();
    // Gone from the path at once, so that no other pty that takes the freed number is found.
    ASSERT_EQ(0, unlink(dir.file("tty3").c_str()));
    ASSERT_TRUE(pump([&] { return c->pending_error != 0; }));
    pass();  // reports the hang-up, closes, and fails to open the vanished device
    EXPECT_EQ(-1, c->fd);
    EXPECT_FALSE(c->flags & NS_F_CONNECTED);
    pass();  // the same again
    EXPECT_EQ((std::vector<uint16_t>{NS_ERROR_CONNECTION_CLOSED}), r.codes);

    pty = std::make_unique<Pty>();
    ASSERT_EQ(0, symlink(pty->device.c_str(), dir.file("tty3").c_str()));
    pass();
    EXPECT_EQ((std::vector<uint16_t>{NS_ERROR_CONNECTION_CLOSED, ENOENT, ENOENT}), r.errors);
    EXPECT_EQ((std::vector<int>{NS_EV_CREATED, NS_EV_CONNECTED, NS_EV_ERROR, NS_EV_DISCONNECTED,
                                NS_EV_ERROR, NS_EV_ERROR, NS_EV_CONNECTED}),
              lifecycle(r.of(c->id)));
    ns_serial_send(c, "again", 5);
    EXPECT_EQ("again", pty->read_n(5));
}

TEST_F(SerialTest, RestartClosesAndReopensAtTheNextPass) {
    Pty pty;
    ASSERT_FALSE(pty.device.empty());
    PortRecorder r;
    ns_connection *c = ns_serial_create(pty.device.c_str(), 9600, 0, 1, 0, 0, record_event, &r);
    pass();
    const int fd = c->fd;
    ns_serial_restart(c);
    EXPECT_EQ(fd, c->fd);
    pass();
    EXPECT_EQ(2, r.count(c->id, NS_EV_CONNECTED));
    EXPECT_EQ((std::vector<uint16_t>{0}), r.codes);
    EXPECT_TRUE(r.errors.empty());
    pass();
    EXPECT_EQ(2, r.count(c->id, NS_EV_CONNECTED));
}

// A pty has no RS-485 mode: switching it either way fails the open, which closes the port with
// its attributes back and tries again at every pass; leaving the mode alone opens it.
TEST_F(SerialTest, Rs485SwitchOnAPtyFailsTheOpenEveryPass) {
    for (uint8_t rs485 : {1, 2}) {
        SCOPED_TRACE(int(rs485));
        Pty pty;
        ASSERT_FALSE(pty.device.empty());
        const termios before = pty.attributes();
        Recorder r;
        ns_connection *c =
            ns_serial_create(pty.device.c_str(), 9600, 0, 1, 0, rs485, record_event, &r);
        pass();
        pass();
        pass();
        EXPECT_EQ((std::vector<uint16_t>{ENOTTY, ENOTTY}), r.errors);
        EXPECT_EQ(0, r.count(c->id, NS_EV_CONNECTED));
        EXPECT_EQ(0, r.count(c->id, NS_EV_DISCONNECTED));
        EXPECT_EQ(-1, c->fd);
        const termios after = pty.attributes();
        EXPECT_EQ(before.c_lflag, after.c_lflag);
        EXPECT_EQ(cfgetospeed(&before), cfgetospeed(&after));
        ns_close(c);
        pass();
    }
}

TEST_F(SerialTest, MissingDeviceIsRetriedEveryPassAndANullPathNeverOpens) {
    test::TempDir dir;
    const std::string missing = dir.file("ttyUSB*");
    for (const char *path : {missing.c_str(), static_cast<const char *>(nullptr)}) {
        Recorder r;
        ns_connection *c = ns_serial_create(path, 9600, 0, 1, 0, 0, record_event, &r);
        pass();
        pass();
        EXPECT_EQ((std::vector<uint16_t>{ENOENT}), r.errors);
        EXPECT_EQ(-1, c->fd);
        ns_close(c);
        pass();
    }
    EXPECT_TRUE(logged("open port: " + dir.file("ttyUSB9")));
}

}  // namespace
