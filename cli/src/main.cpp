/*
 * Passes the arguments to run and returns its exit code unchanged.
 */
#include "cli.h"

int main(int argc, char** argv) { return brenvik::cli::run(argc, argv); }
