// A fake network printer for load runs: printer_sink [PORT] prints "port N" once it
// listens, reads every job to its end, and at SIGINT/SIGTERM prints
// "jobs N bytes M" and exits.
#include "sink.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <pthread.h>

int main(int argc, char** argv) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    auto port = static_cast<uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0);
    bench::Sink sink(port);
    sink.keep_no_queue();
    std::printf("port %u\n", sink.port());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    std::printf("jobs %zu bytes %zu\n", sink.jobs_done(), sink.bytes_done());
    return 0;
}
