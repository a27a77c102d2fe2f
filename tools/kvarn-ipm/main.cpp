// kvarn-ipm: runs an image through a chain of the library's filters.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "chain.h"
#include "image.h"
#include "kvarn/ipm.h"
#include "kvarn/scanlib.h"
#include "memory_stage.h"
#include "trace_setup.h"

namespace kvarn_ipm {

namespace {

constexpr const char* kUsage =
    "usage: kvarn-ipm [--trace DIR] [--lines N] INPUT OUTPUT [FILTER ...]\n"
    "       kvarn-ipm --list | --help | --version\n"
    "\n"
    "Reads INPUT, pulls its lines through the FILTERs in the order given (the first filter\n"
    "reads INPUT, each next one the filter before it) and writes what the last one delivers.\n"
    "\n"
    "INPUT   FILE.bmp               24-bit BMP, read by the library's CIpmBmpSourceC (colour)\n"
    "        FILE.pbm|.pgm|.ppm|.pnm  binary PNM (P4 bitonal, P5 gray, P6 colour, maxval 255)\n"
    "        FILE.png               PNG, read as gray or colour (when built with libpng)\n"
    "        fill:W,H,BPP,HEX       the library's CIpmFillSource: W x H pixels of BPP bytes\n"
    "                               (1 gray, 3 colour) repeating the bytes HEX, e.g. 00ff80\n"
    "OUTPUT  FILE.pbm|.pgm|.ppm|.pnm  PNM of the last stage's format\n"
    "        FILE.png               PNG (bitonal as 8-bit gray; when built with libpng)\n"
    "FILTER  NAME[:ARG[,ARG...]]    a factory name and the filter's parameters, no blanks,\n"
    "                               e.g. IIpmTableLookupG:gamma=2.2 IIpmGrayToBitonal:140\n"
    "\n"
    "Options:\n"
    "  --trace DIR  write the filter trace log (KvarnIPMLog.txt), the raw dump record\n"
    "               (KvarnIPMRaw.txt) and one raw dump per filter (<Family>0001.raw) to DIR\n"
    "  --lines N    lines asked for per call on the last stage (default 64)\n"
    "  --list       the filters the tool can set up and their arguments\n";

struct Options {
    std::string traceDir;
    DWORD linesPerCall = 64;
    std::string input;
    std::string output;
    std::vector<std::string> filters;
};

int fail(const std::string& message) {
    std::fprintf(stderr, "kvarn-ipm: %s\n", message.c_str());
    return 1;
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
            const long n = std::strtol(argv[++i], nullptr, 10);
            if (n <= 0 || n > 100000) {
                error = "--lines takes 1 ... 100000";
                return false;
            }
            options.linesPerCall = static_cast<DWORD>(n);
        } else if (arg.rfind("--", 0) == 0) {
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

bool parseHex(const std::string& text, std::vector<BYTE>& bytes) {
    if (text.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = text.substr(i, 2);
        const long v = std::strtol(pair.c_str(), &end, 16);
        if (*end != '\0')
            return false;
        bytes.push_back(static_cast<BYTE>(v));
    }
    return true;
}

// The first stage of the chain. `image` keeps what a memory stage serves.
struct Input {
    std::unique_ptr<IIpmImageSource> stage;
    Format format = Format::kGray;
    Image image;
};

bool openFill(const std::string& text, Input& input, std::string& error) {
    const FilterStep step = parseStep(text);
    long width = 0, height = 0, bpp = 0;
    std::vector<BYTE> pattern;
    if (step.args.size() != 4 || (width = std::atol(step.args[0].c_str())) <= 0 ||
        (height = std::atol(step.args[1].c_str())) <= 0 ||
        ((bpp = std::atol(step.args[2].c_str())) != 1 && bpp != 3) ||
        !parseHex(step.args[3], pattern)) {
        error = "fill: W,H,BPP,HEX with W, H > 0, BPP 1 or 3 and HEX pairs of digits";
        return false;
    }
    auto* fill = static_cast<IIpmFillSource*>(GetFactoryObject("CIpmFillSource"));
    if (!fill) {
        error = "the library does not offer CIpmFillSource";
        return false;
    }
    input.stage.reset(fill);
    input.format = bpp == 1 ? Format::kGray : Format::kColor;
    const HRESULT hr = fill->setParameters(static_cast<DWORD>(width), static_cast<DWORD>(height),
                                           static_cast<DWORD>(bpp),
                                           static_cast<DWORD>(pattern.size()), pattern.data());
    if (hr != S_OK)
        error = "CIpmFillSource::setParameters failed";
    return hr == S_OK;
}

bool openInput(const std::string& path, Input& input, std::string& error) {
    if (path.rfind("fill:", 0) == 0)
        return openFill(path, input, error);
    if (hasSuffix(path, ".bmp")) {
        auto* bmp = static_cast<IIpmBmpSourceC*>(GetFactoryObject("CIpmBmpSourceC"));
        if (!bmp) {
            error = "the library does not offer CIpmBmpSourceC";
            return false;
        }
        input.stage.reset(bmp);
        input.format = Format::kColor;
        if (bmp->setParameters(path.c_str()) != S_OK) {
            error = path + ": file name refused";
            return false;
        }
        return true;
    }
    bool ok = false;
    if (hasSuffix(path, ".png")) {
        ok = readPng(path, input.image, error);
    } else if (hasSuffix(path, ".pbm") || hasSuffix(path, ".pgm") || hasSuffix(path, ".ppm") ||
               hasSuffix(path, ".pnm")) {
        ok = readPnm(path, input.image, error);
    } else {
        error = path + ": unknown input kind (see --help)";
    }
    if (!ok)
        return false;
    input.format = input.image.format;
    input.stage = std::make_unique<MemoryStage>(input.image);
    return true;
}

bool writeOutput(const std::string& path, const Image& image, std::string& error) {
    if (hasSuffix(path, ".png"))
        return writePng(path, image, error);
    if (hasSuffix(path, ".pbm") || hasSuffix(path, ".pgm") || hasSuffix(path, ".ppm") ||
        hasSuffix(path, ".pnm")) {
        return writePnm(path, image, error);
    }
    error = path + ": unknown output kind (see --help)";
    return false;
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

std::string failure(const char* what, HRESULT hr) {
    char text[96];
    std::snprintf(text, sizeof text, "%s: 0x%08x %s", what, static_cast<unsigned>(hr),
                  resultName(hr));
    return text;
}

// Pulls every line of the last stage; the pixel bytes of each line make the image.
bool pullImage(IIpmImageSource& last, Format format, DWORD linesPerCall, Image& image,
               std::string& error) {
    image.format = format;
    image.width = last.getImageWidth();
    image.height = last.getImageHeight();
    const DWORD stride = last.getLineBufferSize();
    const DWORD row = rowBytes(format, image.width);
    if (stride < row) {
        error = "the last stage's lines (" + std::to_string(stride) + " bytes) are shorter than " +
                std::to_string(image.width) + " " + formatName(format) + " pixels";
        return false;
    }
    image.pixels.resize(size_t{row} * image.height);
    std::vector<BYTE> buffer(size_t{stride} * linesPerCall);
    for (DWORD y = 0; y < image.height;) {
        const DWORD n = std::min(linesPerCall, image.height - y);
        DWORD bytes = 0;
        const HRESULT hr = last.getLinesData(n, buffer.data(), &bytes);
        if (hr != S_OK) {
            error = failure(("getLinesData at line " + std::to_string(y)).c_str(), hr);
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
    TraceSetup trace;
    if (!options.traceDir.empty() && !trace.enable(options.traceDir, error))
        return fail(error);

    Input input;
    if (!openInput(options.input, input, error))
        return fail(error);
    // Every stage is owned here; the chain is torn down from its last stage.
    std::vector<std::unique_ptr<IIpmImageSource>> stages;
    stages.push_back(std::move(input.stage));
    Format format = input.format;
    for (const std::string& text : options.filters) {
        IIpmImageSource* filter = addFilter(parseStep(text), stages.back().get(), format, error);
        if (!filter)
            return fail(error);
        stages.emplace_back(filter);
    }
    IIpmImageSource& last = *stages.back();
    const HRESULT hr = last.initialize();
    if (hr != S_OK)
        return fail(failure("initialize", hr));
    Image output;
    const bool pulled = pullImage(last, format, options.linesPerCall, output, error);
    last.uninitialize();
    while (!stages.empty())
        stages.pop_back();
    if (!pulled)
        return fail(error);
    if (!writeOutput(options.output, output, error))
        return fail(error);
    return 0;
}

}  // namespace

}  // namespace kvarn_ipm

int main(int argc, char** argv) {
    using namespace kvarn_ipm;
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("kvarn-ipm %s\n", KVARN_VERSION);
        return 0;
    }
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
        return fail(error);
    return run(options);
}
