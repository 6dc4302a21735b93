#pragma once
// The program's command line.
#include <string>
#include <vector>

namespace vt::platform {

// The arguments after the program's name, as UTF-8 text. Windows: read from
// the system's UTF-16 command line, since argv there is in the ANSI code page
// and loses what it cannot show (a folder name in Chinese on another locale).
std::vector<std::string> programArgs(int argc, char** argv);

}  // namespace vt::platform
