// The command line: the desktop program, --headless, --version, --help and the
// one-shot subcommands (sync, set-printer, pair). Exit codes: 0 success, 1 a failed
// command (text on stderr), 2 bad arguments.
#pragma once

namespace korvel::app {

int run_cli(int argc, char** argv);

}  // namespace korvel::app
