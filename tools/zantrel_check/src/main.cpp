// zantrel_check: diagnoses an installation of the Zantrel SDK and holds a camera SDK or an
// echelle engine to the contract the SDK relies on.
//
//   zantrel_check install [--config FILE] [--program-dir DIR] [--json]
//   zantrel_check camera LIBRARY [--write] [--json]
//   zantrel_check engine LIBRARY [--thread-safe] [--threads N] [--json]
//
// One line a check ("ok" or "problem: ..." with the fix), then a summary; --json prints one
// JSON document instead.  Exit code 0 when every check passed, 1 when one found a problem,
// 2 for a usage error.
#include <cstdio>
#include <cstring>
#include <string>

#include "commands.h"

namespace {

int Usage(std::FILE* out) {
    std::fprintf(out, "usage:\n");
    for (const zcheck::Command& c : zcheck::Commands()) std::fprintf(out, "  zantrel_check %s [--json]\n", c.synopsis);
    std::fprintf(out, "%s", zcheck::MissingCommandsNote());
    std::fprintf(out, "See docs/zantrel_check_*.md for what each command checks.\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage(stderr);
    const std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") return Usage(stdout), 0;
    zcheck::Options options;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0) {
            options.json = true;
        } else {
            options.arguments.push_back(argv[i]);
        }
    }
    for (const zcheck::Command& c : zcheck::Commands()) {
        if (name == c.name) return c.run(options);
    }
    std::fprintf(stderr, "zantrel_check: unknown command \"%s\"\n", name.c_str());
    return Usage(stderr);
}
