// Serial ports driven by the loop like sockets: opening a device in raw mode with the record's
// line settings (a "*" in the path tries the digits 0 to 9), the RS-485 switch, the attribute
// log, and closing with the port's own attributes put back.
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "err.h"
#include "ns.h"
#include "ns_internal.h"
#include "str.h"

using ns_detail::deliver;
using ns_detail::has;

namespace {

// For serial records, the address field holds the serial settings. ns_serial_create stores them
// there and serial_free_address releases them.
ns_serial_settings *settings_of(ns_connection *c) {
    return static_cast<ns_serial_settings *>(c->address);
}

// A rate is matched exactly against the table. Any rate missing from it, such as 14400 or 0,
// quietly becomes B9600.
speed_t speed_of(uint32_t baud) {
    static constexpr struct {
        uint32_t baud;
        speed_t speed;
    } kSpeeds[] = {
        {110, B110},       {300, B300},       {600, B600},       {1200, B1200},     {2400, B2400},
        {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
        {115200, B115200}, {230400, B230400}, {460800, B460800}, {921600, B921600},
    };
    for (const auto &s : kSpeeds)
        if (s.baud == baud) return s.speed;
    return B9600;
}

struct FlagName {
    tcflag_t bit;
    const char *name;
};

// One line per non-zero flag word: the prefix, then the name and a "|" of every flag (or field)
// with a bit set, the last character dropped.
void log_flags(ns_connection *c, const char *prefix, tcflag_t word, const FlagName *names,
               size_t count) {
    // A zero word logs nothing. Otherwise the prefix is never empty, so the pop_back below always
    // has a character to drop: either the last "|" or, when no listed bit matched, the prefix's
    // last character.
    if (word == 0) return;
    std::string line = prefix;
    for (size_t i = 0; i < count; i++)
        if (word & names[i].bit) line.append(names[i].name).append("|");
    line.pop_back();
    ns_log(c, "%s", line.c_str());
}

#define NS_FLAG(f) \
    { f, #f }

void log_attributes(ns_connection *c, const termios &t) {
    // The tables are only walked when a log callback is installed.
    if (ns_on_log == nullptr) return;
    static constexpr FlagName kC[] = {
        NS_FLAG(CBAUD),  NS_FLAG(CBAUDEX), NS_FLAG(CSIZE),   NS_FLAG(CSTOPB),
        NS_FLAG(CREAD),  NS_FLAG(PARENB),  NS_FLAG(PARODD),  NS_FLAG(HUPCL),
        NS_FLAG(CLOCAL), NS_FLAG(CIBAUD),  NS_FLAG(CRTSCTS),
    };
    static constexpr FlagName kI[] = {
        NS_FLAG(IGNBRK), NS_FLAG(BRKINT), NS_FLAG(IGNPAR), NS_FLAG(PARMRK),  NS_FLAG(INPCK),
        NS_FLAG(ISTRIP), NS_FLAG(INLCR),  NS_FLAG(IGNCR),  NS_FLAG(ICRNL),   NS_FLAG(IUCLC),
        NS_FLAG(IXON),   NS_FLAG(IXANY),  NS_FLAG(IXOFF),  NS_FLAG(IMAXBEL),
    };
    static constexpr FlagName kO[] = {
        NS_FLAG(OPOST),  NS_FLAG(OLCUC), NS_FLAG(ONLCR), NS_FLAG(OCRNL), NS_FLAG(ONOCR),
        NS_FLAG(ONLRET), NS_FLAG(OFILL), NS_FLAG(OFDEL), NS_FLAG(NLDLY), NS_FLAG(CRDLY),
        NS_FLAG(TABDLY), NS_FLAG(BSDLY), NS_FLAG(VTDLY), NS_FLAG(FFDLY),
    };
    static constexpr FlagName kL[] = {
        NS_FLAG(ISIG),   NS_FLAG(ICANON), NS_FLAG(XCASE),   NS_FLAG(ECHO),    NS_FLAG(ECHOE),
        NS_FLAG(ECHOK),  NS_FLAG(ECHONL), NS_FLAG(ECHOCTL), NS_FLAG(ECHOPRT), NS_FLAG(ECHOKE),
        NS_FLAG(FLUSHO), NS_FLAG(NOFLSH), NS_FLAG(TOSTOP),  NS_FLAG(PENDIN),  NS_FLAG(IEXTEN),
    };
    log_flags(c, "c_cflag=", t.c_cflag, kC, std::size(kC));
    log_flags(c, "c_iflag=0", t.c_iflag, kI, std::size(kI));
    log_flags(c, "c_oflag=0", t.c_oflag, kO, std::size(kO));
    log_flags(c, "c_lflag=0", t.c_lflag, kL, std::size(kL));
}

#undef NS_FLAG

// Raw mode from zero: no canonical input, no echo, no output processing, reads that never wait.
termios raw_attributes(const ns_serial_settings *s, int *err) {
    // Because the struct starts zeroed instead of from the port's current attributes, every flag
    // not set below is off.
    termios t{};
    const speed_t speed = speed_of(s->baud);
    // err is written only when a speed call fails, so the caller must clear it first, as
    // serial_open does.
    if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) *err = errno;
    t.c_cflag |= CREAD | CLOCAL;
    // Any data_bits value other than 5, 6 or 7, including 0, gives eight data bits.
    switch (s->data_bits) {
        case 5:
            t.c_cflag |= CS5;
            break;
        case 6:
            t.c_cflag |= CS6;
            break;
        case 7:
            t.c_cflag |= CS7;
            break;
        default:
            t.c_cflag |= CS8;
            break;
    }
    // Any stop_bits value except 1, including 0, selects two stop bits.
    if (s->stop_bits != 1) t.c_cflag |= CSTOPB;
    // Parity 1 is odd and 2 is even, both with input checking. Any other value leaves parity off.
    if (s->parity == 1) {
        t.c_cflag |= PARENB | PARODD;
        t.c_iflag |= INPCK;
    } else if (s->parity == 2) {
        t.c_cflag |= PARENB;
        t.c_iflag |= INPCK;
    }
    // Flow 1 is RTS/CTS hardware flow and 2 is XON/XOFF; any other value leaves flow control off.
    if (s->flow == 1) t.c_cflag |= CRTSCTS;
    if (s->flow == 2) t.c_iflag |= IXON | IXOFF | IXANY;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    return t;
}

// The driver's current RS-485 settings are read and only the enable bit is changed, so its other
// flags and delays stay as they were. The result is 0 or the errno of the ioctl that failed.
int switch_rs485(int fd, bool on) {
    serial_rs485 rs{};
    if (ioctl(fd, TIOCGRS485, &rs) != 0) return errno;
    if (on)
        rs.flags |= SER_RS485_ENABLED;
    else
        rs.flags &= ~uint32_t(SER_RS485_ENABLED);
    if (ioctl(fd, TIOCSRS485, &rs) != 0) return errno;
    return 0;
}

// Puts the saved attributes back and closes the descriptor.
void close_port(ns_connection *c) {
    // A port that was never opened, or is already closed, has fd -1 and is left alone, so a second
    // call does nothing.
    if (c->fd < 0) return;
    auto *s = settings_of(c);
    // saved_valid is set only after tcgetattr succeeded. Clearing it here stops a later close from
    // restoring twice.
    if (s->saved_valid) {
        ns_log(c, "restore system tty settings");
        tcsetattr(c->fd, TCSANOW, &s->saved);
        s->saved_valid = 0;
    }
    ns_detail::detach_socket(c);
    close(c->fd);
    c->fd = -1;
}

// A port that failed after it was opened is closed at once, so that the next pass opens it
// afresh rather than keep a descriptor with half its settings.
void fail_open(ns_connection *c, int err) {
    ns_error(c, uint16_t(err));
    close_port(c);
}

// The first candidate path that opens; a "*" stands for the digits 0 to 9 in turn.
int open_device(ns_connection *c, int *err) {
    const auto *s = settings_of(c);
    // The letter only appears in the log; parity values other than 0 and 1 show as "E".
    const char *letter = s->parity == 0 ? "N" : s->parity == 1 ? "O" : "E";
    // A null path becomes an empty string. open fails on it, and that failure is reported through
    // err.
    std::string path = s->path != nullptr ? s->path : "";
    // Only the first "*" is replaced. For example, "/dev/ttyUSB*" tries ttyUSB0 through ttyUSB9
    // and stops at the first one that opens.
    const size_t star = path.find('*');
    for (char digit = '0';; digit++) {
        if (star != std::string::npos) path[star] = digit;
        ns_log(c, "open port: %s %u %s %u", path.c_str(), s->baud, letter, s->stop_bits);
        const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_EXCL);
        if (fd >= 0) return fd;
        *err = errno;
        // Without a "*" there is a single try. With one, the reported errno is that of the last
        // candidate tried, the "9".
        if (star == std::string::npos || digit == '9') return -1;
        ns_log(c, "error: %s, try next %s", strerror(*err), s->path);
    }
}

}  // namespace

namespace ns_detail {

void serial_open(ns_connection *c) {
    auto *s = settings_of(c);
    // The reconnect request is cleared first, so one restart gives one attempt. After a failure
    // nothing retries until ns_serial_restart is called again.
    c->flags &= ~NS_F_RECONNECT;
    // Tearing down a connected port delivers DISCONNECTED, and its handler may close the record.
    // That is why the closed check follows.
    serial_delete_socket(c, 0);
    if (has(c, NS_F_CLOSED)) return;  // closed by its handler
    close_port(c);
    ns_log(c, "create socket");
    int err = 0;
    c->fd = open_device(c, &err);
    if (c->fd < 0) {
        ns_error(c, uint16_t(err));
        return;
    }
    if (int rc = attach_socket(c); rc != 0) return fail_open(c, rc);
    // The attributes are saved before anything changes them, so close_port can put back what the
    // system had.
    if (tcgetattr(c->fd, &s->saved) != 0) return fail_open(c, errno);
    s->saved_valid = 1;
    err = 0;
    const termios t = raw_attributes(s, &err);
    if (err != 0) return fail_open(c, err);
    // Input that is already queued is discarded before the new line settings take effect.
    tcflush(c->fd, TCIFLUSH);
    if (tcsetattr(c->fd, TCSANOW, &t) != 0) return fail_open(c, errno);
    log_attributes(c, t);
    // Value 1 enables RS-485, 2 disables it, and any other value leaves the driver's setting
    // untouched.
    if (s->rs485 == 1 || s->rs485 == 2) {
        if (int rc = switch_rs485(c->fd, s->rs485 == 1); rc != 0) return fail_open(c, rc);
    }
    // CONNECTED is set only after every step has succeeded, so a DISCONNECTED event follows only a
    // port that announced CONNECTED.
    c->flags |= NS_F_CONNECTED;
    c->last_recv = uint64_t(ns_clock());
    deliver(c, NS_EV_CONNECTED, nullptr);
}

void serial_delete_socket(ns_connection *c, uint16_t code) {
    if (!has(c, NS_F_CONNECTED)) return;
    // The flag is cleared before delivery, so a handler that re-enters this function returns at
    // once.
    c->flags &= ~NS_F_CONNECTED;
    ns_log(c, "delete socket");
    deliver(c, NS_EV_DISCONNECTED, &code);
    close_port(c);
    // Bytes still buffered in either direction are discarded along with any parse failure mark.
    c->rbuf.length = c->rbuf.pos = 0;
    c->wbuf.length = c->wbuf.pos = 0;
    c->flags2 &= ~kParseFailed;
}

void serial_free_address(ns_connection *c) {
    // The path inside the settings is freed before the settings block that holds it.
    if (c->address != nullptr) free(settings_of(c)->path);
    free(c->address);
}

}  // namespace ns_detail

// Creation only marks the record for opening; serial_open does the opening and clears that mark.
// The handler therefore sees CREATED before any CONNECTED.
ns_connection *ns_serial_create(const char *path, uint32_t baud, uint8_t parity, uint8_t stop_bits,
                                uint8_t flow, uint8_t rs485, ns_handler handler, void *user) {
    ns_connection *c = ns_detail::create_record(NS_KIND_SERIAL);
    c->handler = handler;
    c->user = user;
    auto *s = static_cast<ns_serial_settings *>(ns_detail::zalloc(sizeof(ns_serial_settings)));
    s->path = str_dup(path);
    s->baud = baud;
    s->parity = parity;
    s->stop_bits = stop_bits;
    s->flow = flow;
    s->rs485 = rs485;
    c->address = s;
    deliver(c, NS_EV_CREATED, nullptr);
    ns_serial_restart(c);
    return c;
}

void ns_serial_restart(ns_connection *conn) {
    // A record that is already closed is never marked for reopening.
    if (!has(conn, NS_F_CLOSED)) conn->flags |= NS_F_RECONNECT;
}

// Serial writes go through the same send path as sockets.
void ns_serial_send(ns_connection *conn, const void *data, int64_t length) {
    ns_send(conn, data, length);
}
