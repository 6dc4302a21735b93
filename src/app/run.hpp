#pragma once
// The program's entry, apart from the App it builds: main includes only this.

namespace vt {

// The whole start sequence; returns the exit code.
int runApp(int argc, char** argv);

}  // namespace vt
