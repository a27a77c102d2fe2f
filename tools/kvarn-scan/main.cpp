// kvarn-scan: drives a scanner through the Kvarn scan library, on the built-in simulator or on a
// device file.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "button_wait.h"
#include "connection.h"
#include "interrupt.h"
#include "kvarn/scanlib.h"
#include "progress.h"
#include "read_size_test.h"
#include "report.h"
#include "scan.h"

namespace kvarn::scan_tool {

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130;

constexpr const char* kHelpText = R"(kvarn-scan: drives a scanner through the Kvarn scan library.

Usage:
  kvarn-scan [scan] -o FILE [scan options] [--profile NAME | --device PATH] [--mirovel]
                    [--progress | --quiet]
  kvarn-scan --test [scan options] [--profile NAME | --device PATH] [--mirovel]
  kvarn-scan --list-profiles
  kvarn-scan --info        [--profile NAME | --device PATH] [--mirovel]
  kvarn-scan --wait-button [--profile NAME | --device PATH] [--mirovel] [--press-after MS]
  kvarn-scan --help
  kvarn-scan --version

Commands:
  scan              Scans to FILE (the default when -o is given), written line by line as
                    the scanner delivers it. The format follows the extension (.png, .tif or
                    .tiff, .pnm, .pbm lineart, .pgm gray, .ppm colour) or --format. A failed
                    scan or write leaves no file of the page. Ctrl-C stops the scan: the
                    scanner is released, the partial file removed (exit status 130); a second
                    Ctrl-C ends at once.
  --test            Reads the same page with transfers of 1 row, 1 row + 1 byte, 2, 3, 7
                    and 64 rows and the whole page, which must give identical bytes, and
                    checks that a transfer below one row is refused (STATUS_INVALIDPARAM,
                    242). One line a size, then the verdict; exit status 0 only if all agree.
  --list-profiles   Lists the built-in simulator's device profiles.
  --info            Opens the scanner, runs initialize, device search and mode sense, and
                    prints its identity and capabilities.
  --wait-button     Opens the scanner and waits for one device event (a button press), then
                    prints its bytes in hex. Ctrl-C ends the wait (exit status 130).
  --help            Shows this text.
  --version         Shows the version.

Scan options (checked against what the scanner reports before anything is scanned):
  -o FILE           The output file; with several pages a name with a page number
                    (page-%03d.png: page-001.png, page-002.png...), or one .tif of them all.
  --format F        png, tiff or pnm, whatever the name's extension.
  --png-level N     PNG: the zlib level, 0 (fastest) to 9 (smallest; default 3).
  --mode M          lineart, gray or color (default color).
  --resolution R    DPI, or X,Y for different horizontal and vertical dpi (default 150).
  --size S          letter, legal, a4 or a5, from the top left corner.
  -l -t -x -y LEN   Left and top edge, width and height in millimetres (--inches: in
                    inches); what is not given runs to the edge of the platen or feeder
                    (default: all of it).
  --inches          -l -t -x -y are in inches.
  --width/--height PIXELS
                    The output size in pixels at the resolution, from the top left corner
                    (the other side follows from the area when one is given).
  --rotate A        0, 90, 180 or 270 degrees clockwise (the library turns the page).
  --threshold N     Lineart: the threshold, 0 to 255 (default 128).
  --reverse         Lineart: the negative.
  --gamma G         Gray and colour: gamma G (0.1 to 10; default 1).
  --gamma-table F   Gray and colour: the tables from file F, 256 bytes (one table for red,
                    green and blue) or 768 (red, green, blue).
  --jpeg L          Gray and colour: JPEG transfer at level high, medium or low, where the
                    scanner has it; the library decodes it.
  --lamp C          The lamp colour: white, blue, red or green, where the scanner has it.
  --draft           Draft mode.
  --bg-removal      Background removal, where the scanner has it.
  --dynamic-threshold
                    Lineart: dynamic threshold, where the scanner has it.
  --source SRC      flatbed (default), feeder or duplex (one sheet, its front and back).
  --batch           Scans sheets from the feeder until it is empty (that ends the batch
                    normally); on the flatbed it needs --pages.
  --pages N         Scans at most N pages (implies --batch).
  --progress        A progress bar on stderr even when it is no terminal (a line a percent).
  --quiet           Neither progress bar nor the summary line (errors are still shown).

Where the scanner is:
  (default)         The built-in simulator, KvarDFIL in the library's system directory
                    (on Linux $KVARN_SYSTEM_DIR, else beside KvarnScan.so), reached through
                    the library's device-filter mode (bUseDFil = 1 for this run).
  --profile NAME    The simulator profile to plug in (any letter case). Without it the
                    simulator plugs in the profile named by the registry value SimProfile
                    (string) under HKEY_LOCAL_MACHINE\Software\Tarsk\ScannerDriver\Kvar\Stub,
                    else "duplex"; SimFeederPages (DWORD) there sets the sheets in the feeder.
  --device PATH     A real device file, in the library's plain mode (bUseDFil = 0).
  --mirovel         Treat the scanner as the older generation with short blocks (bMirovel = 1).
                    Set by itself for the simulator's older-generation profile.
  --press-after MS  With --wait-button on the simulator: press its button after MS ms.

The switches hold for this run only: on Linux the run reads a copy of the registry file
($KVARN_REGISTRY, default /etc/kvarn/registry.reg) with them set, in a folder only you can read
that goes when the run ends (also by Ctrl-C or SIGTERM); a registry that is not a regular file
of at most 8 MiB stops the run. On Windows they are written under HKEY_LOCAL_MACHINE and put
back afterwards, and a key the run created goes again. The library log (LogFlagKvarn, LogDir)
follows the registry as it is.

Exit status: 0 done; 1 the scanner, the library, the registry or the output file failed (the
status and sense are printed); 2 bad usage, or an option the scanner does not offer; 130 ended with Ctrl-C; on Linux 143 ended by SIGTERM (129 SIGHUP).
)";

enum class Action { kNone, kHelp, kListProfiles, kInfo, kWaitButton, kScan, kTest };

struct Options {
    Action action = Action::kNone;
    Target target;
    uint32_t pressAfterMs = 0;
    ScanOptions scan;
    ProgressMode progress = ProgressMode::kAuto;
};

bool parseMilliseconds(const std::string& text, uint32_t& value) {
    if (!isDecimal(text, false) || text.size() > 7)
        return false;
    const unsigned long v = std::stoul(text);
    if (v == 0 || v > 3600000ul)
        return false;
    value = static_cast<uint32_t>(v);
    return true;
}

bool setAction(Options& options, Action action, std::string& error) {
    if (options.action != Action::kNone && options.action != action) {
        error = "give one of scan, --test, --list-profiles, --info, --wait-button, --help";
        return false;
    }
    options.action = action;
    return true;
}

// The words of the command line, "--name=value" as "--name" "value"; `attached` marks a value
// that came after '=', which an option without a value must not have.
struct Words {
    std::vector<std::string> items;
    std::vector<bool> attached;
};

Words splitWords(int argc, char** argv) {
    Words words;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const size_t equals = arg.find('=');
        if (arg.rfind("--", 0) == 0 && equals != std::string::npos && equals > 2) {
            words.items.push_back(arg.substr(0, equals));
            words.attached.push_back(false);
            words.items.push_back(arg.substr(equals + 1));
            words.attached.push_back(true);
        } else {
            words.items.push_back(arg);
            words.attached.push_back(false);
        }
    }
    return words;
}

const std::pair<const char*, Action> kActions[] = {
    {"scan", Action::kScan},   {"--help", Action::kHelp},
    {"-h", Action::kHelp},     {"--list-profiles", Action::kListProfiles},
    {"--info", Action::kInfo}, {"--wait-button", Action::kWaitButton},
    {"--test", Action::kTest}};

// Takes args[i] when it is one of the tool's own options; 1 taken, 0 not one, -1 an error.
int parseToolOption(const std::vector<std::string>& args, size_t& i, Options& options,
                    std::string& error) {
    const std::string& arg = args[i];
    auto value = [&](const char* name) -> const std::string* {
        if (i + 1 >= args.size()) {
            error = std::string(name) + " needs a value";
            return nullptr;
        }
        return &args[++i];
    };
    for (const auto& [name, action] : kActions) {
        if (arg == name)
            return setAction(options, action, error) ? 1 : -1;
    }
    if (arg == "--progress" || arg == "--quiet") {
        const ProgressMode mode = arg == "--quiet" ? ProgressMode::kQuiet : ProgressMode::kShown;
        if (options.progress != ProgressMode::kAuto && options.progress != mode) {
            error = "--progress and --quiet do not go together";
            return -1;
        }
        options.progress = mode;
    } else if (arg == "--profile") {
        const std::string* v = value("--profile");
        if (!v)
            return -1;
        options.target.profile = *v;
        if (v->empty()) {
            error = "--profile needs a name (kvarn-scan --list-profiles shows them)";
            return -1;
        }
    } else if (arg == "--device") {
        const std::string* v = value("--device");
        if (!v)
            return -1;
        options.target.device = *v;
        if (v->empty()) {
            error = "--device needs a path";
            return -1;
        }
    } else if (arg == "--mirovel") {
        options.target.mirovel = true;
    } else if (arg == "--press-after") {
        const std::string* v = value("--press-after");
        if (!v)
            return -1;
        if (!parseMilliseconds(*v, options.pressAfterMs)) {
            error = "--press-after takes milliseconds from 1 to 3600000";
            return -1;
        }
    } else {
        return 0;
    }
    return 1;
}

bool parse(int argc, char** argv, Options& options, std::string& error) {
    const Words words = splitWords(argc, argv);
    const std::vector<std::string>& args = words.items;
    for (size_t i = 0; i < args.size(); ++i) {
        if (words.attached[i]) {
            error = args[i - 1] + " takes no value";
            return false;
        }
        const std::string& arg = args[i];
        int taken = parseScanOption(args, i, options.scan, error);
        if (taken == 0)
            taken = parseToolOption(args, i, options, error);
        if (taken < 0)
            return false;
        if (taken == 0) {
            error = "unknown option " + arg;
            return false;
        }
    }
    if (options.action == Action::kNone && !options.scan.output.empty())
        options.action = Action::kScan;
    if (options.action == Action::kScan && options.scan.output.empty()) {
        error = "scan needs -o FILE";
        return false;
    }
    if (options.action == Action::kTest && !options.scan.output.empty()) {
        error = "-o goes with scan; --test writes no file";
        return false;
    }
    if (options.scan.any && options.action != Action::kScan && options.action != Action::kTest) {
        error = "-o and the other scan options (--mode, --resolution, --size...) go with scan";
        return false;
    }
    if (options.progress != ProgressMode::kAuto && options.action != Action::kScan) {
        error = "--progress and --quiet go with scan";
        return false;
    }
    if (options.action == Action::kNone) {
        error = "nothing to do";
        return false;
    }
    if (!options.target.profile.empty() && !options.target.device.empty()) {
        error = "--profile is for the simulator; it does not go with --device";
        return false;
    }
    if (options.pressAfterMs > 0 &&
        (options.action != Action::kWaitButton || !options.target.device.empty())) {
        error = "--press-after goes with --wait-button on the simulator";
        return false;
    }
    return true;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "kvarn-scan: %s\n", message.c_str());
    return kExitFailure;
}

int listProfiles() {
    std::string error;
    const client::Simulator* sim = simulator(error);
    if (!sim)
        return fail(error);
    const auto profiles = sim->profiles();
    std::printf("%-10s %-8s %-7s %-10s %s\n", "PROFILE", "FEEDER", "DUPLEX", "GENERATION",
                "DESCRIPTION");
    for (size_t i = 0; i < profiles.size(); ++i) {
        const KvarnSimProfileInfo& p = profiles[i];
        std::printf("%-10s %-8s %-7s %-10s %s%s\n", p.name, p.hasFeeder ? "yes" : "no",
                    p.duplex ? "yes" : "no", p.olderGeneration ? "older" : "current", p.description,
                    i == 0 ? " [default]" : "");
    }
    return 0;
}

int info(const Target& target) {
    Connection connection;
    std::string error;
    if (!connection.open(target, error))
        return fail(error);
    printInfo(stdout, connection.session().description(), connection.session().modeSense());
    return 0;
}

std::string hex(const std::vector<uint8_t>& bytes) {
    std::string text;
    for (uint8_t b : bytes) {
        char piece[4];
        std::snprintf(piece, sizeof piece, "%s%02X", text.empty() ? "" : " ", b);
        text += piece;
    }
    return text;
}

int waitButton(const Target& target, uint32_t pressAfterMs) {
    Connection connection;
    std::string error;
    if (!connection.connect(target, error))
        return fail(error);
    const client::Session& session = connection.session();
    ButtonWait wait(session.simulator(), pressAfterMs);
    std::fprintf(stderr, "Waiting for a device event on %s (Ctrl-C ends the wait)...\n",
                 session.description().c_str());
    const WaitResult result = wait.run();
    switch (result.outcome) {
        case WaitOutcome::kEvent:
            std::printf("Event (%zu bytes): %s\n", result.bytes.size(), hex(result.bytes).c_str());
            return 0;
        case WaitOutcome::kAborted:
            std::fprintf(stderr, "Wait ended: no event.\n");
            return kExitInterrupted;
        case WaitOutcome::kFailed:
            break;
    }
    return fail(
        "waiting for a device event failed: the device port cannot wait for events "
        "(is the device open, and is it a scanner?)");
}

int scan(const Target& target, const ScanOptions& scanOptions) {
    std::string error;
    const ScanOutcome outcome = scanToFile(target, scanOptions, error);
    runProgress().finish();  // a message goes below the bar, not onto it
    switch (outcome) {
        case ScanOutcome::kDone:
            return 0;
        case ScanOutcome::kRefused:
            std::fprintf(stderr, "kvarn-scan: %s\n", error.c_str());
            return kExitUsage;
        case ScanOutcome::kFailed:
            break;
    }
    if (stopRequested()) {
        std::fprintf(stderr, "kvarn-scan: stopped: the scanner is released and no file is left\n");
        return stopExitStatus();
    }
    return fail(error);
}

int readSizeTest(const Target& target, const ScanOptions& scanOptions) {
    std::string error;
    switch (runReadSizeTest(target, scanOptions, stdout, error)) {
        case ReadSizeVerdict::kAgree:
            return 0;
        case ReadSizeVerdict::kDisagree:
            return kExitFailure;
        case ReadSizeVerdict::kRefused:
            std::fprintf(stderr, "kvarn-scan: %s\n", error.c_str());
            return kExitUsage;
        case ReadSizeVerdict::kFailed:
            break;
    }
    std::fflush(stdout);
    if (stopRequested()) {
        std::fprintf(stderr, "kvarn-scan: stopped: the scanner is released\n");
        return stopExitStatus();
    }
    return fail(error);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("kvarn-scan %s\n", KVARN_VERSION);
        return 0;
    }
    Options options;
    std::string error;
    if (!parse(argc, argv, options, error)) {
        std::fprintf(stderr, "kvarn-scan: %s\nTry kvarn-scan --help.\n", error.c_str());
        return kExitUsage;
    }
    switch (options.action) {
        case Action::kHelp:
            std::fputs(kHelpText, stdout);
            return 0;
        case Action::kListProfiles:
            return listProfiles();
        case Action::kInfo:
            return info(options.target);
        case Action::kWaitButton:
            return waitButton(options.target, options.pressAfterMs);
        case Action::kScan:
            runProgress().configure(options.progress);
            return scan(options.target, options.scan);
        case Action::kTest:
            return readSizeTest(options.target, options.scan);
        case Action::kNone:
            break;
    }
    return kExitUsage;
}

}  // namespace kvarn::scan_tool

int main(int argc, char** argv) {
    return kvarn::scan_tool::main(argc, argv);
}
