#include "app/cli.hpp"
#include "platform/process.hpp"

#include <string>
#include <vector>

// The arguments in UTF-8 and the standard streams as on Linux, on every platform.
int main(int argc, char** argv) {
    korvel::platform::prepare_standard_streams();
    auto args = korvel::platform::command_line_arguments(argc, argv);
    std::vector<char*> pointers;
    for (auto& arg : args) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    return korvel::app::run_cli(static_cast<int>(args.size()), pointers.data());
}
