#include "app/cli.hpp"

int main(int argc, char** argv) { return korvel::app::run_cli(argc, argv); }
