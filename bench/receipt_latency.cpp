// The program's own time per single-copy receipt, from the moment the client starts
// sending the request to the moment the receipt's last byte arrives at the printer,
// measured on the real korvel-pos on loopback with an in-process printer sink. One
// receipt at a time on a keep-alive connection, so the figure is latency, not
// throughput. Also shows the time until the client has the whole reply.
//   receipt_latency [--bin PATH] [--count N] [--warmup N] [--lines N]
#include "sink.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

// The process environment, which POSIX leaves to the program to declare. It is handed to
// posix_spawn, so the children see the variables main() sets before starting them.
extern char** environ;

namespace {

using bench::Clock;
using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "receipt_latency: %s\n", what.c_str());
    std::exit(1);
}

// Starts a program with its standard output thrown away.
pid_t spawn(const std::vector<std::string>& args) {
    // The pointers lead into the strings of args, which must stay unchanged until the spawn call.
    // The list has to end with a null pointer.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output is redirected; error messages of the child still reach the terminal.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // The error comes back as the return value. The first argument is taken as a path, with no
    // search through PATH.
    int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed) die("cannot start " + args[0]);
    return pid;
}

// Returns -1 on failure instead of ending the program, so main() can keep trying while the server
// starts up.
int connect_to(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // Turns off Nagle's algorithm, which could hold back a small segment and add to the measured
    // latency.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

std::string receipt_request(int lines) {
    std::string items;
    for (int i = 0; i < lines; ++i) {
        if (i) items += ',';
        items += R"({"name":"Item )" + std::to_string(i) + R"(","uniqueKey":"SN-)" + std::to_string(1000 + i) +
                 R"(","sellPrice":1250,"discount":)" + std::to_string(i % 3 == 0 ? 50 : 0) + R"(,"netPrice":1200})";
    }
    std::string body = R"({"invoiceNumber":"INV-1001","shopName":"Corner Shop","staffName":"Ana",)"
                       R"("createdAt":"2026-12-15T10:00:00Z","customerName":"Bo","lines":[)" +
                       items + R"(],"totalNet":12000,"invoiceType":"sale","thermalStyle":"detailed"})";
    return "POST /print/receipt HTTP/1.1\r\nHost: 127.0.0.1:3977\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Reads one reply; its status.
int read_reply(int fd) {
    // Bytes beyond the reply would be lost with this buffer, so only one request may be
    // outstanding at a time.
    std::string data;
    char chunk[4096];
    for (;;) {
        auto end = data.find("\r\n\r\n");
        if (end != std::string::npos) {
            // The header name with its colon and space is 16 characters long, hence the offset.
            // Without the header the reply ends at the blank line.
            auto at = data.find("Content-Length: ");
            size_t length = at != std::string::npos ? std::stoul(data.substr(at + 16)) : 0;
            // The reply is complete once the headers, the four bytes of the blank line and the
            // body are in. "HTTP/1.1 " takes nine characters, so the status digits start at offset
            // 9.
            if (data.size() >= end + 4 + length) return std::atoi(data.c_str() + 9);
        }
        auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) die("the server closed the connection");
        data.append(chunk, static_cast<size_t>(n));
    }
}

// The rank is rounded down and capped at the last element: with 2000 values p50 is index 1000, and
// p100 would be 2000, so it becomes 1999, the maximum.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    std::string bin = "build/release/src/app/korvel-pos";
    int count = 2000, warmup = 200, lines = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        if (name == "--bin") bin = argv[i + 1];
        else if (name == "--count") count = std::atoi(argv[i + 1]);
        else if (name == "--warmup") warmup = std::atoi(argv[i + 1]);
        else if (name == "--lines") lines = std::atoi(argv[i + 1]);
        else die("unknown argument " + name);
    }
    bin = std::filesystem::absolute(bin).string();

    // mkdtemp writes the chosen name over the X's in place, so it needs a writable string.
    std::string home_pattern = (std::filesystem::temp_directory_path() / "korvel-bench-XXXXXX").string();
    std::filesystem::path home = mkdtemp(home_pattern.data());
    // Set before either child starts: both must share this folder, since the server relies on what
    // set-printer stores.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("KORVEL_LOG", "error", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");

    // Created first, because the system picks its port and set-printer needs that number.
    bench::Sink sink;
    int status = 0;
    // Waits for the command to finish, so the address is stored before the server starts.
    waitpid(spawn({bin, "set-printer", "--address", "127.0.0.1:" + std::to_string(sink.port())}), &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("set-printer failed");
    pid_t server = spawn({bin, "--headless"});
    int fd = -1;
    // Tries again every millisecond for up to 10 seconds. The connection that succeeds is kept for
    // all requests.
    for (auto deadline = Clock::now() + 10s; fd < 0 && Clock::now() < deadline;) {
        fd = connect_to(3977);
        if (fd < 0) std::this_thread::sleep_for(1ms);
    }
    if (fd < 0) die("the server did not listen");

    auto request = receipt_request(lines);
    std::vector<double> to_printer, to_reply;
    size_t receipt_bytes = 0;
    for (int i = 0; i < warmup + count; ++i) {
        auto sent = Clock::now();
        // A short send counts as a failure, not something to continue. MSG_NOSIGNAL turns a closed
        // connection into an error return instead of a SIGPIPE that would end the program.
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            die("send failed");
        int reply = read_reply(fd);
        // Stamped before waiting on the sink. The sink's own thread stamps the last byte, so
        // fetching the job afterwards does not distort that time.
        auto replied = Clock::now();
        if (reply != 200) die("reply " + std::to_string(reply));
        auto job = sink.next(5s);
        if (!job) die("no job at the printer");
        receipt_bytes = job->bytes;
        // Comes after the job is taken, so warm-up jobs do not stay queued and get matched with
        // later requests.
        if (i < warmup) continue;
        to_printer.push_back(std::chrono::duration<double, std::micro>(job->last_byte - sent).count());
        to_reply.push_back(std::chrono::duration<double, std::micro>(replied - sent).count());
    }
    ::close(fd);
    // The server is asked to stop and waited for, so it is gone before its home folder is deleted.
    kill(server, SIGTERM);
    waitpid(server, &status, 0);
    std::filesystem::remove_all(home);

    std::printf("receipts: %d (after %d warm-up), %zu request bytes, %zu ESC/POS bytes each\n", count, warmup,
                request.size(), receipt_bytes);
    std::printf("%-38s %8s %8s %8s %8s\n", "microseconds", "p50", "p90", "p99", "max");
    for (auto [name, v] : {std::pair{"request sent -> last byte at printer", &to_printer},
                           std::pair{"request sent -> whole reply received", &to_reply}}) {
        std::printf("%-38s %8.0f %8.0f %8.0f %8.0f\n", name, percentile(*v, 50), percentile(*v, 90), percentile(*v, 99),
                    percentile(*v, 100));
    }
    return 0;
}
