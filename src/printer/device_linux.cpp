// Devices on Linux: USB printer-class nodes (usblp) and serial ports, through their
// character devices with poll(); the serial line through termios.
#include "printer/device.hpp"
#include "platform/unique_fd.hpp"

#include "printer/log_target.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace korvel::printer {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The usblp driver's IEEE 1284 device ID: two bytes of length (big-endian), then the text.
constexpr unsigned long lp_get_device_id(unsigned length) { return _IOC(_IOC_READ, 'P', 1, length); }

using Fd = platform::UniqueFd;

std::string open_cause(int err, ConnectionType type) {
    if (err == EACCES || err == EPERM) {
        if (type == ConnectionType::usb) {
            return "Permission denied: add your user to the group lp, or install the package's device rule";
        }
        return "Permission denied: add your user to the group dialout";
    }
    // usblp lets one program at a time have the node; a print service may hold it.
    if (err == EBUSY) return std::string(std::strerror(err)) + ": another program (such as CUPS) is using the printer";
    return std::strerror(err);
}

speed_t speed_of(uint32_t baud) {
    switch (baud) {
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        default: return B9600;
    }
}

// 8N1 at the line's rate and flow control, raw: no echo, no translation of any byte.
std::optional<std::string> set_line(int fd, const SerialLine& line) {
    termios t{};
    if (::tcgetattr(fd, &t) != 0) return std::string(std::strerror(errno));
    ::cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    if (line.flow == Flow::rts_cts) t.c_cflag |= CRTSCTS;
    if (line.flow == Flow::xon_xoff) t.c_iflag |= IXON | IXOFF;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, speed_of(line.baud));
    ::cfsetospeed(&t, speed_of(line.baud));
    if (::tcsetattr(fd, TCSANOW, &t) != 0) return std::string(std::strerror(errno));
    return std::nullopt;
}

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// What the device sent is read and dropped, so that it never stands in the way.
// False once the device cannot be read (a printer without a read side).
bool drop_input(int fd) {
    char sink[256];
    for (;;) {
        ssize_t n = ::read(fd, sink, sizeof sink);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        return n == 0 || errno == EAGAIN;
    }
}

class DeviceWriter {
public:
    DeviceWriter(int fd, std::chrono::milliseconds limit) : m_fd(fd), m_limit(limit) {}

    // Every byte taken by the device, or the failure; a pause of the limit with no byte
    // taken ends it.
    std::optional<Delivery> write_all(std::string_view bytes, bool drop_answers = true) {
        m_dropping = drop_answers;
        size_t sent = 0;
        auto progress = Clock::now();
        while (sent < bytes.size()) {
            ssize_t n = ::write(m_fd, bytes.data() + sent, bytes.size() - sent);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                progress = Clock::now();
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) return device_write_failure(std::strerror(errno));
            if (n == 0) return device_write_failure("the printer accepted no bytes");
            if (auto failed = wait_writable(progress + m_limit)) return failed;
        }
        // usblp cancels a write still on its way when the node is closed: done is when
        // the device reports the last write complete.
        return wait_writable(Clock::now() + m_limit);
    }

    // The status answers that come within the limit.
    void read_status(StatusAnswers& answers, std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (!answers.complete()) {
            pollfd ready{m_fd, POLLIN, 0};
            int r = ::poll(&ready, 1, remaining_ms(deadline));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0 || !(ready.revents & POLLIN)) break;
            char buffer[16];
            ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;
            answers.take(std::string_view(buffer, static_cast<size_t>(n)));
        }
    }

    void drop_stale_input() { m_readable = drop_input(m_fd); }

private:
    std::optional<Delivery> wait_writable(Clock::time_point deadline) {
        for (;;) {
            pollfd ready{m_fd, static_cast<short>(POLLOUT | (m_readable && m_dropping ? POLLIN : 0)), 0};
            int r = ::poll(&ready, 1, remaining_ms(deadline));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return device_write_failure(std::strerror(errno));
            if (r == 0) return device_write_failure(no_progress_text(m_limit), true);
            if (ready.revents & POLLOUT) return std::nullopt;
            if (ready.revents & POLLIN) m_readable = drop_input(m_fd);
            if (ready.revents & POLLNVAL) return device_write_failure("the device was closed");
            if (ready.revents & (POLLERR | POLLHUP)) return device_write_failure(gone_cause());
        }
    }

    // Why a device that hung up went: a write says it (EIO, ENODEV) without sending a byte
    // that the device could still take.
    std::string gone_cause() {
        if (::write(m_fd, "", 0) < 0) return std::strerror(errno);
        return "the device hung up";
    }

    int m_fd;
    std::chrono::milliseconds m_limit;
    bool m_readable = true;
    bool m_dropping = true;  // false while the status answers are awaited
};

// A serial port's output sent down the line: its queue must shrink within the limit.
std::optional<Delivery> drain_line(int fd, std::chrono::milliseconds limit) {
    int queued = -1;
    auto progress = Clock::now();
    for (;;) {
        int now_queued = 0;
        if (::ioctl(fd, TIOCOUTQ, &now_queued) != 0 || now_queued <= 0) break;
        if (queued < 0 || now_queued < queued) progress = Clock::now();
        queued = now_queued;
        if (Clock::now() - progress >= limit) return device_write_failure(no_progress_text(limit), true);
        ::poll(nullptr, 0, 5);
    }
    if (::tcdrain(fd) != 0 && errno != EINTR) return device_write_failure(std::strerror(errno));
    return std::nullopt;
}

std::string read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
    return text;
}

// The device ID from sysfs (readable by everyone, and no open that could meet a job),
// else from the driver's ioctl.
std::string usb_device_id(const fs::path& node) {
    auto id = read_text_file(fs::path("/sys/class/usbmisc") / node.filename() / "device" / "ieee1284_id");
    if (!id.empty()) return id;
    Fd fd(::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return {};
    char buffer[1024] = {};
    if (::ioctl(fd.get(), lp_get_device_id(sizeof buffer), buffer) != 0) return {};
    size_t length = (static_cast<unsigned char>(buffer[0]) << 8) | static_cast<unsigned char>(buffer[1]);
    length = std::min(length, sizeof buffer);
    if (length < 2) return {};
    return std::string(buffer + 2, length - 2);
}

std::vector<fs::path> sorted_entries(const fs::path& folder, std::string_view prefix) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with(prefix)) out.push_back(it->path());
    }
    // lp2 before lp10.
    std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) {
        auto x = a.filename().string(), y = b.filename().string();
        return x.size() != y.size() ? x.size() < y.size() : x < y;
    });
    return out;
}

bool is_serial_port(const fs::path& sys_entry) {
    std::error_code ec;
    if (!fs::exists(sys_entry / "device", ec)) return false;
    // The 8250 driver keeps a node for every possible port; those without a UART say type 0.
    auto type = read_text_file(sys_entry / "type");
    return type != "0";
}

}  // namespace

bool connection_type_available(ConnectionType type) { return type != ConnectionType::windows; }

Delivery deliver_to_device_now(const PrinterTarget& target, std::string_view bytes, bool ask_status,
                               const Timeouts& timeouts) {
    if (target.type == ConnectionType::windows) {
        return device_connect_failure(target.address, "Windows printers are only reached on Windows");
    }
    Fd fd(::open(target.address.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return device_connect_failure(target.address, open_cause(errno, target.type));
    if (target.type == ConnectionType::serial) {
        if (auto failed = set_line(fd.get(), target.serial)) {
            return device_connect_failure(target.address, "cannot set the serial line: " + *failed);
        }
        ::tcflush(fd.get(), TCIFLUSH);
    }
    DeviceWriter writer(fd.get(), timeouts.write_progress);
    writer.drop_stale_input();

    Delivery delivery;
    if (ask_status && reads_status(target.type)) {
        if (auto failed = writer.write_all(k_status_query, false)) return std::move(*failed);
        StatusAnswers answers;
        writer.read_status(answers, timeouts.status_answer);
        if (auto refused = judge_status(target.address, answers.status, delivery)) return std::move(*refused);
    }
    auto failed = writer.write_all(bytes);
    if (!failed && target.type == ConnectionType::serial) failed = drain_line(fd.get(), timeouts.write_progress);
    if (failed) {
        failed->status = delivery.status;
        return std::move(*failed);
    }
    log::info(k_log, "Sent {} bytes to printer at {}", bytes.size(), target.address);
    return delivery;
}

std::vector<FoundPrinter> find_printers() {
    std::vector<FoundPrinter> found;
    for (const auto& node : sorted_entries("/dev/usb", "lp")) {
        FoundPrinter printer;
        printer.type = ConnectionType::usb;
        printer.address = node.string();
        auto id = parse_device_id(usb_device_id(node));
        printer.maker = std::move(id.maker);
        printer.model = std::move(id.model);
        printer.label = printer_label(printer);
        found.push_back(std::move(printer));
    }
    for (std::string_view prefix : {"ttyS", "ttyUSB", "ttyACM", "ttyAMA"}) {
        for (const auto& entry : sorted_entries("/sys/class/tty", prefix)) {
            auto name = entry.filename().string();
            if (!is_serial_port(entry)) continue;
            std::error_code ec;
            if (!fs::exists(fs::path("/dev") / name, ec)) continue;
            FoundPrinter port;
            port.type = ConnectionType::serial;
            port.address = "/dev/" + name;
            port.label = printer_label(port);
            found.push_back(std::move(port));
        }
    }
    return found;
}

}  // namespace korvel::printer
