// The process's own executable: its file and the files beside it.  Programs and the
// library look for their companions ("VKMCD64D.DLL", "IFZantrel.dll") in the folder of the
// executable that runs them.
#pragma once

#include <string>

namespace platform {

// The full path of the process's executable file, of any length; empty when the system
// cannot tell it.
std::string ExecutablePath();

// The file `name` in the folder of the process's executable; `name` alone when that folder
// is not known, so that the system's own library search applies.
std::string BesideExecutable(const char* name);

}  // namespace platform
