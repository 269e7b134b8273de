// nimbra: runs the driver over the host against the simulated camera, and the driver's
// decoder and frame processing on files.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "tools/nimbra/command.h"

namespace nimbra::tool {
// A function-local static is constructed on first use, so commands registered during other files'
// static initialization find the vector ready.
std::vector<Command>& Commands()
{
    static std::vector<Command> commands;
    return commands;
}
}  // namespace nimbra::tool

namespace {

bool IsCommand(const char* name)
{
    for (const auto& command : nimbra::tool::Commands()) {
        if (command.name == name) return true;
    }
    return false;
}

int UnknownCommand(const char* name)
{
    std::fprintf(stderr, "nimbra: unknown subcommand %s (nimbra --help lists them)\n", name);
    return nimbra::tool::kExitUsage;
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace nimbra::tool;
    CLI::App app{"nimbra: a USB camera capture driver, run over a host of its own against a simulated camera"};
    app.set_version_flag("--version", "nimbra " NIMBRA_VERSION);
    app.footer("nimbra help COMMAND (or nimbra COMMAND --help) describes a subcommand.\n"
               "Exit status: 0 done, 1 the operation failed, 2 bad arguments; see each subcommand.");
    std::function<int()> run;
    for (auto& command : Commands()) {
        CLI::App* sub = app.add_subcommand(command.name, command.description);
        auto routine = command.setup(*sub);
        // The callback only records which routine was chosen. The routine runs after parsing,
        // outside CLI11, so its exceptions are caught below.
        sub->callback([&run, routine] { run = routine; });
    }
    // nimbra, nimbra help, nimbra help COMMAND; a name that is no subcommand is said to be one.
    if (argc == 1 || (argc >= 2 && std::strcmp(argv[1], "help") == 0)) {
        if (argc <= 2) {
            // A bare "nimbra" prints help to stderr with exit 2; "nimbra help" prints it to stdout
            // with exit 0.
            std::fputs(app.help().c_str(), argc == 1 ? stderr : stdout);
            return argc == 1 ? kExitUsage : kExitOk;
        }
        // "nimbra help a b" is reported as an unknown subcommand "a", as is any name that is not
        // registered.
        if (argc > 3 || !IsCommand(argv[2])) return UnknownCommand(argv[2]);
        std::fputs(app.get_subcommand(argv[2])->help().c_str(), stdout);
        return kExitOk;
    }
    // Here argc is at least 2, so argv[1] exists. Unknown names are caught here, and arguments
    // starting with '-' are left to CLI11.
    if (argv[1][0] != '-' && !IsCommand(argv[1])) return UnknownCommand(argv[1]);
    app.require_subcommand(1);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit prints CLI11's message and returns 0 for --help and --version, which map to
        // success.
        const int code = app.exit(e);
        return code == 0 ? kExitOk : kExitUsage;
    }
    try {
        // No routine chosen means no subcommand ran, which is a usage error.
        return run ? run() : kExitUsage;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "nimbra: %s\n", e.what());
        return kExitFailure;
    }
}
