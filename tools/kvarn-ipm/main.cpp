// kvarn-ipm: runs an image through a chain of the library's filters.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "chain.h"
#include "image.h"
#include "kvarn/ipm.h"
#include "memory_stage.h"
#include "trace_setup.h"

namespace kvarn::ipmtool {

namespace {

constexpr const char* kUsage =
    "usage: kvarn-ipm [--trace DIR] [--lines N] INPUT OUTPUT [FILTER ...]\n"
    "       kvarn-ipm --list | --help\n"
    "\n"
    "Reads INPUT, pulls its lines through the FILTERs in the order given (the first filter\n"
    "reads INPUT, each next one the filter before it) and writes what the last one delivers.\n"
    "\n"
    "INPUT   FILE.bmp               24-bit BMP, read by the library's CIpmBmpSourceC (colour)\n"
    "        FILE.pbm|.pgm|.ppm|.pnm  binary PNM (P4 bitonal, P5 gray, P6 colour, maxval 255)\n"
    "        FILE.png               PNG, read as gray or colour (when built with libpng)\n"
    "        fill:W,H,BPP,HEX       the library's CIpmFillSource: W x H pixels of BPP bytes\n"
    "                               (1 gray, 3 colour) repeating the bytes HEX, e.g. 00ff80\n"
    "        NAME:ARG[,ARG...]      any first stage of --list with its arguments\n"
    "OUTPUT  FILE.pbm|.pgm|.ppm|.pnm  PNM of the last stage's format\n"
    "        FILE.png               PNG (bitonal as 8-bit gray; when built with libpng)\n"
    "FILTER  NAME[:ARG[,ARG...]]    a factory name and the filter's parameters, no blanks,\n"
    "                               e.g. IIpmTableLookupG:gamma=2.2 IIpmGrayToBitonal:140\n"
    "\n"
    "Options:\n"
    "  --trace DIR  write the filter trace log (KvarnIPMLog.txt), the raw dump record\n"
    "               (KvarnIPMRaw.txt) and one raw dump per filter (<Family>0001.raw) to DIR\n"
    "  --lines N    lines asked for per call on the last stage, 1 ... 100000 (default 64)\n"
    "  --list       the filters the tool can set up and their arguments\n"
    "\n"
    "Exit status: 0 done, 1 failed (a file, the library), 2 a wrong command line.\n";

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr DWORD kMaxLinesPerCall = 100000;

struct Options {
    std::string traceDir;
    DWORD linesPerCall = 64;
    std::string input;
    std::string output;
    std::vector<std::string> filters;
};

int fail(int status, const std::string& message) {
    std::fprintf(stderr, "kvarn-ipm: %s\n", message.c_str());
    return status;
}

int exitStatus(Failure failure) {
    return failure == Failure::kUsage ? kExitUsage : kExitFailed;
}

bool parseLines(const std::string& text, DWORD& lines) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), lines);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size() && lines >= 1 &&
           lines <= kMaxLinesPerCall;
}

bool parseOptions(int argc, char** argv, Options& options, std::string& error) {
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--trace" || arg == "--lines") && i + 1 >= argc) {
            error = arg + " needs a value";
            return false;
        }
        if (arg == "--trace") {
            options.traceDir = argv[++i];
        } else if (arg == "--lines") {
            const std::string value = argv[++i];
            if (!parseLines(value, options.linesPerCall)) {
                error = "--lines must be a whole number from 1 to " +
                        std::to_string(kMaxLinesPerCall) + ", not \"" + value + "\"";
                return false;
            }
        } else if (arg.starts_with("--")) {
            error = "unknown option " + arg;
            return false;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() < 2) {
        error = "INPUT and OUTPUT are needed (see --help)";
        return false;
    }
    options.input = positional[0];
    options.output = positional[1];
    options.filters.assign(positional.begin() + 2, positional.end());
    return true;
}

// The first stage: a source filter of the library, or an image file read here into `image`.
Failure openInput(const std::string& input, Chain& chain, Image& image, std::string& error) {
    FilterStep step = parseStep(input);
    if (step.name == "fill") {
        step.name = "CIpmFillSource";
        return chain.add(step, error);
    }
    const ipm::FilterRow* row = ipm::findFilterRow(step.name.c_str());
    if (row && ipm::isSourceRow(*row))
        return chain.add(step, error);
    const bool bmp = hasSuffix(input, ".bmp");
    const bool png = hasSuffix(input, ".png");
    if (!bmp && !png && !isPnmName(input)) {
        error = input + ": unknown input kind (see --help)";
        return Failure::kUsage;
    }
    // The library opens a BMP itself; a pipe or a device must not reach it.
    error = unreadableFile(input);
    if (!error.empty())
        return Failure::kRun;
    if (bmp)
        return chain.add({"CIpmBmpSourceC", {input}}, error);
    if (!(png ? readPng(input, image, error) : readPnm(input, image, error)))
        return Failure::kRun;
    chain.addOwnSource(std::make_unique<MemoryStage>(image), image.format);
    return Failure::kNone;
}

const char* resultName(HRESULT hr) {
    switch (hr) {
        case E_POINTER:
            return "E_POINTER";
        case E_INVALIDARG:
            return "E_INVALIDARG";
        case E_OUTOFMEMORY:
            return "E_OUTOFMEMORY";
        case E_FAIL:
            return "E_FAIL";
        case HFILE_ERROR:
            return "HFILE_ERROR (file not opened)";
        default:
            return "failure";
    }
}

std::string failure(const std::string& what, HRESULT hr) {
    char text[64];
    std::snprintf(text, sizeof text, ": 0x%08x ", static_cast<unsigned>(hr));
    return what + text + resultName(hr);
}

bool isImageFormat(PixelFormat format) {
    return format == PixelFormat::kBitonal || format == PixelFormat::kGray ||
           format == PixelFormat::kColor;
}

// Pulls every line of the initialized last stage; the pixel bytes of each line make the image.
bool pullImage(IIpmImageSource& last, PixelFormat format, DWORD linesPerCall, Image& image,
               std::string& error) {
    image.format = format;
    image.width = last.getImageWidth();
    image.height = last.getImageHeight();
    const DWORD stride = last.getLineBufferSize();
    error = tooLarge("the chain's output", format, image.width, image.height);
    if (!error.empty())
        return false;
    const size_t row = static_cast<size_t>(rowBytes(format, image.width));
    if (stride < row) {
        error = "the last stage's lines (" + std::to_string(stride) + " bytes) are shorter than " +
                std::to_string(image.width) + " " + ipm::pixelFormatName(format) + " pixels";
        return false;
    }
    linesPerCall = std::max<DWORD>(1, std::min<DWORD>(linesPerCall, image.height));
    if (uint64_t{stride} * linesPerCall > kMaxImageBytes)
        linesPerCall = std::max<DWORD>(1, static_cast<DWORD>(kMaxImageBytes / stride));
    image.pixels.resize(row * image.height);
    std::vector<BYTE> buffer(size_t{stride} * linesPerCall);
    for (DWORD y = 0; y < image.height;) {
        const DWORD n = std::min<DWORD>(linesPerCall, image.height - y);
        DWORD bytes = 0;
        const HRESULT hr = last.getLinesData(n, buffer.data(), &bytes);
        if (hr != S_OK) {
            error = failure("getLinesData at line " + std::to_string(y), hr);
            return false;
        }
        for (DWORD k = 0; k < n; ++k, ++y) {
            std::memcpy(image.pixels.data() + size_t{y} * row, buffer.data() + size_t{k} * stride,
                        row);
        }
    }
    return true;
}

int run(const Options& options) {
    std::string error;
    TraceSetup trace;  // outlives the chain: the stages trace while they are deleted
    if (!options.traceDir.empty() && !trace.enable(options.traceDir, error))
        return fail(kExitFailed, error);

    Image input;  // outlives the chain, whose first stage may serve it
    Chain chain;
    Failure failed = openInput(options.input, chain, input, error);
    for (size_t i = 0; failed == Failure::kNone && i < options.filters.size(); ++i)
        failed = chain.add(parseStep(options.filters[i]), error);
    if (failed != Failure::kNone)
        return fail(exitStatus(failed), error);
    if (!isImageFormat(chain.format())) {
        return fail(kExitUsage, std::string("the last stage gives ") +
                                    ipm::pixelFormatName(chain.format()) +
                                    " data, which the tool does not write");
    }
    IIpmImageSource& last = chain.last();
    const HRESULT hr = last.initialize();
    if (hr != S_OK)
        return fail(kExitFailed, failure(options.input + ": initialize", hr));
    Image output;
    const bool pulled = pullImage(last, chain.format(), options.linesPerCall, output, error);
    last.uninitialize();
    if (!pulled)
        return fail(kExitFailed, options.input + ": " + error);
    if (!writeImage(options.output, output, error))
        return fail(kExitFailed, error);
    return 0;
}

int toolMain(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            std::printf("\nFilters:\n%s", filterList().c_str());
            if (!pngSupported())
                std::puts("\nThis build has no PNG support.");
            return 0;
        }
        if (std::strcmp(argv[i], "--list") == 0) {
            std::fputs(filterList().c_str(), stdout);
            return 0;
        }
    }
    Options options;
    std::string error;
    if (!parseOptions(argc, argv, options, error))
        return fail(kExitUsage, error);
    return run(options);
}

}  // namespace

}  // namespace kvarn::ipmtool

// No exception leaves the tool: whatever one escapes (memory, a stream) ends it with a message.
int main(int argc, char** argv) {
    try {
        return kvarn::ipmtool::toolMain(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kvarn-ipm: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "kvarn-ipm: unexpected failure\n");
    }
    return 1;
}
