/*
 * Defines the command table with engine as its single entry; a program links either these
 * definitions or the three-command ones, not both.
 */
#include "commands.h"

namespace zcheck {

const std::vector<Command>& Commands() {
    static const std::vector<Command> commands = {
        {"engine", "engine LIBRARY [--thread-safe] [--threads N]", RunEngine},
    };
    return commands;
}

const char* MissingCommandsNote() {
    return "This is the 32-bit build, which checks 32-bit engines; install and camera are commands of the 64-bit "
           "zantrel_check (bin/ of the SDK).\n";
}

}  // namespace zcheck
