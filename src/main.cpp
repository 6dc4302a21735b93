/*
 * Entry point: vt::runApp does all the work and gives the exit code.
 */
#include "app/run.hpp"

int main(int argc, char** argv) { return vt::runApp(argc, argv); }
