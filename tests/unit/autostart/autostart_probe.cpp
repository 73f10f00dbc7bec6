// "autostart_probe enable" registers this very binary for auto-start and prints the failure
// text if there is one. Run without arguments (by a launcher, from the entry), it writes the
// path it runs from to the file named by KORVEL_PROBE_MARK.
#include "autostart/autostart.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "enable") {
        auto done = korvel::autostart::set_autostart(true);
        if (!done) {
            std::fprintf(stderr, "%s\n", done.error().c_str());
            return 1;
        }
        return 0;
    }
    const char* mark = std::getenv("KORVEL_PROBE_MARK");
    if (!mark) return 2;
    std::string temp = std::string(mark) + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary);
        out << std::filesystem::read_symlink("/proc/self/exe").native();
        if (!out) return 3;
    }
    std::filesystem::rename(temp, mark);  // the test sees the whole path or nothing
    return 0;
}
