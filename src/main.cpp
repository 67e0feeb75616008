// mcp-quorvel: command line, serve path and install path.
#include "app/cli.h"

int main(int argc, char** argv) { return app::main(argc, argv); }
