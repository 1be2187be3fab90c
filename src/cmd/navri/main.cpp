#include "cmd/navri/cli.h"

int main(int argc, char** argv) { return navri::cmd::Main(argc, argv); }
