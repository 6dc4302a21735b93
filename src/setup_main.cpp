/*
 * Entry point: runs the installer with the files its build carries.
 */
#include "setup/setup.hpp"

int main(int argc, char** argv) { return vt::setup::run(argc, argv, vt::setup::carried()); }
