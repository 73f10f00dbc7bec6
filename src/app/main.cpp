#include "app/cli.hpp"

#ifdef _WIN32
#include "platform/windows_text.hpp"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

// The arguments in UTF-8, whatever the ANSI code page, and the standard streams without
// "\r\n" translation: the same texts and bytes as on Linux.
int main() {
    for (FILE* stream : {stdin, stdout, stderr}) _setmode(_fileno(stream), _O_BINARY);
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 0; wide && i < count; ++i) args.push_back(korvel::platform::to_utf8(wide[i]));
    if (wide) LocalFree(wide);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return korvel::app::run_cli(static_cast<int>(args.size()), argv.data());
}
#else
int main(int argc, char** argv) { return korvel::app::run_cli(argc, argv); }
#endif
