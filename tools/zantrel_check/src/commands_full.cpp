/*
 * Defines the same two functions for a table of three commands, with an empty note because no
 * command is left out.
 */
#include "commands.h"

namespace zcheck {

const std::vector<Command>& Commands() {
    static const std::vector<Command> commands = {
        {"install", "install [--config FILE] [--program-dir DIR]", RunInstall},
        {"camera", "camera LIBRARY [--write]", RunCamera},
        {"engine", "engine LIBRARY [--thread-safe] [--threads N]", RunEngine},
    };
    return commands;
}

const char* MissingCommandsNote() { return ""; }

}  // namespace zcheck
