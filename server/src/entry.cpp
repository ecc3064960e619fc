// The process entry: WinMain of the graphical subsystem on Windows, main on Linux.  Both
// hand the command line without the program name to the same split and main routine; on
// Linux the arguments are joined with blanks first, since quoting means nothing to the
// server.
#include <string>

#include "ServerMain.h"
#include "platform/win32.h"

#if defined(_WIN32)

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR commandLine, int) { return zantrel_server::ProcessMain(commandLine); }

#else

int main(int argc, char** argv) {
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) commandLine += ' ';
        commandLine += argv[i];
    }
    return zantrel_server::ProcessMain(commandLine.c_str());
}

#endif
