#include "chain.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <system_error>

namespace kvarn_ipm {

namespace {

using Args = std::vector<std::string>;

// How the tool drives one interface: the formats it takes and gives, and its parameters.
struct Adapter {
    const char* interfaceName;
    const char* className;  // null when the factory offers only the interface name
    const char* usage;
    bool (*accepts)(Format);
    Format (*output)(Format);
    // Calls setImageSource and setParameters; false with `error` for bad arguments.
    bool (*configure)(IIpmImageSource* filter, IIpmImageSource* source, const Args& args,
                      std::string& error);
    // In place of configure, for a filter that needs the format of its source's lines.
    bool (*configureForFormat)(IIpmImageSource* filter, IIpmImageSource* source, Format format,
                               const Args& args, std::string& error) = nullptr;
};

bool anyFormat(Format) {
    return true;
}
bool grayOnly(Format f) {
    return f == Format::kGray;
}
bool colourOnly(Format f) {
    return f == Format::kColor;
}
bool bitonalOnly(Format f) {
    return f == Format::kBitonal;
}
Format same(Format f) {
    return f;
}
Format bitonal(Format) {
    return Format::kBitonal;
}

bool check(HRESULT hr, const char* what, std::string& error) {
    if (hr == S_OK)
        return true;
    std::ostringstream text;
    text << what << " answered 0x" << std::hex << static_cast<uint32_t>(hr);
    error = text.str();
    return false;
}

bool parseInt(const std::string& text, long low, long high, long& value) {
    errno = 0;
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0' && errno == 0 && value >= low && value <= high;
}

// A 256-entry table from: nothing (identity), "invert", "gamma=G" or "table=FILE" (`size`
// bytes, or 256 bytes used for every channel).
bool buildTable(const Args& args, size_t size, std::vector<BYTE>& table, std::string& error) {
    table.resize(size);
    for (size_t i = 0; i < size; ++i)
        table[i] = static_cast<BYTE>(i % 256);
    if (args.empty())
        return true;
    const std::string& arg = args[0];
    if (args.size() > 1) {
        error = "one table argument expected";
        return false;
    }
    if (arg == "invert") {
        for (size_t i = 0; i < size; ++i)
            table[i] = static_cast<BYTE>(255 - i % 256);
        return true;
    }
    if (arg.rfind("gamma=", 0) == 0) {
        char* end = nullptr;
        const double gamma = std::strtod(arg.c_str() + 6, &end);
        if (*end != '\0' || !(gamma > 0)) {
            error = "bad gamma: " + arg;
            return false;
        }
        for (size_t i = 0; i < size; ++i) {
            const double v = 255.0 * std::pow(static_cast<double>(i % 256) / 255.0, 1.0 / gamma);
            table[i] = static_cast<BYTE>(std::lround(v));
        }
        return true;
    }
    if (arg.rfind("table=", 0) == 0) {
        std::ifstream in(arg.substr(6), std::ios::binary);
        std::vector<BYTE> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        if (bytes.size() == size) {
            table = bytes;
        } else if (bytes.size() == 256) {
            for (size_t i = 0; i < size; ++i)
                table[i] = bytes[i % 256];
        } else {
            error =
                arg.substr(6) + ": a table file holds 256 or " + std::to_string(size) + " bytes";
            return false;
        }
        return true;
    }
    error = "unknown table argument: " + arg;
    return false;
}

bool noArguments(const Args& args, std::string& error) {
    if (args.empty())
        return true;
    error = "takes no arguments";
    return false;
}

template <class Interface, size_t kTableSize>
bool configureTableLookup(IIpmImageSource* filter, IIpmImageSource* source, const Args& args,
                          std::string& error) {
    std::vector<BYTE> table;
    if (!buildTable(args, kTableSize, table, error))
        return false;
    auto* f = static_cast<Interface*>(filter);
    return check(f->setImageSource(source), "setImageSource", error) &&
           check(f->setParameters(table.data()), "setParameters", error);
}

bool configureGrayToBitonal(IIpmImageSource* filter, IIpmImageSource* source, const Args& args,
                            std::string& error) {
    auto* f = static_cast<IIpmGrayToBitonal*>(filter);
    if (!check(f->setImageSource(source), "setImageSource", error))
        return false;
    if (args.empty())
        return check(f->setParameters(), "setParameters", error);
    long threshold = 0;
    if (args.size() != 1 || !parseInt(args[0], -0x7FFFFFFF, 0x7FFFFFFF, threshold)) {
        error = "one threshold expected";
        return false;
    }
    return check(f->setParameters(static_cast<LONG>(threshold)), "setParameters", error);
}

bool configureBitonalReverse(IIpmImageSource* filter, IIpmImageSource* source, const Args& args,
                             std::string& error) {
    auto* f = static_cast<IIpmBitonalReverse*>(filter);
    return noArguments(args, error) && check(f->setImageSource(source), "setImageSource", error) &&
           check(f->setParameters(), "setParameters", error);
}

bool configureNull(IIpmImageSource* filter, IIpmImageSource* source, const Args& args,
                   std::string& error) {
    auto* f = static_cast<IIpmNullImageFilter*>(filter);
    return noArguments(args, error) && check(f->setImageSource(source), "setImageSource", error);
}

// Files of lines stored for the rotation source, removed when the tool ends.
class StoredImages {
  public:
    ~StoredImages() {
        for (const std::string& path : paths_) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    }
    std::string newPath() {
        std::random_device random;
        paths_.push_back((std::filesystem::temp_directory_path() /
                          ("kvarn-ipm-" + std::to_string(random()) + "-" +
                           std::to_string(paths_.size()) + ".raw"))
                             .string());
        return paths_.back();
    }

  private:
    std::vector<std::string> paths_;
};
StoredImages g_storedImages;

// Every line of `source` (initialized here and torn down after) into a new file, each line's
// pixel bytes only: the layout the rotation source reads with boundary 1 and no header.
bool storeLines(IIpmImageSource& source, Format format, std::string& path, DWORD& width,
                DWORD& height, std::string& error) {
    if (!check(source.initialize(), "initialize of the stages before it", error))
        return false;
    width = source.getImageWidth();
    height = source.getImageHeight();
    const DWORD stride = source.getLineBufferSize();
    const DWORD row = rowBytes(format, width);
    path = g_storedImages.newPath();
    std::ofstream out(path, std::ios::binary);
    std::vector<BYTE> lines(size_t{stride} * 64);
    bool ok = stride >= row && static_cast<bool>(out);
    for (DWORD y = 0; ok && y < height;) {
        const DWORD n = std::min<DWORD>(64, height - y);
        DWORD bytes = 0;
        ok = check(source.getLinesData(n, lines.data(), &bytes), "getLinesData", error);
        for (DWORD k = 0; ok && k < n; ++k, ++y) {
            out.write(reinterpret_cast<const char*>(lines.data()) + size_t{k} * stride,
                      static_cast<std::streamsize>(row));
        }
    }
    source.uninitialize();
    if (ok && !out.flush()) {
        error = path + ": cannot be written";
        ok = false;
    }
    if (!ok && error.empty())
        error = "the stages before it deliver lines shorter than their width";
    return ok;
}

// The rotation source reads a file: what the chain delivered so far is stored first.
bool configureRotate(IIpmImageSource* filter, IIpmImageSource* source, Format format,
                     const Args& args, std::string& error) {
    long angle = 0;
    if (args.size() != 1 || !parseInt(args[0], -0x7FFFFFFF, 0x7FFFFFFF, angle)) {
        error = "one angle expected (0, 90, 180 or 270)";
        return false;
    }
    std::string path;
    DWORD width = 0, height = 0;
    if (!storeLines(*source, format, path, width, height, error))
        return false;
    const LONG mode = format == Format::kBitonal ? 0 : format == Format::kGray ? 2 : 5;
    return check(static_cast<IIpmImageSourceRotate*>(filter)->setParameters(
                     mode, static_cast<LONG>(width), static_cast<LONG>(height), 1, 0,
                     static_cast<LONG>(angle), path.c_str()),
                 "setParameters", error);
}

// The filters the tool knows. A new filter adds its row.
const Adapter kAdapters[] = {
    {"IIpmNullImageFilter", nullptr, "", anyFormat, same, configureNull},
    {"IIpmTableLookupG", "CIpmTableLookupG", "[invert | gamma=G | table=FILE]", grayOnly, same,
     configureTableLookup<IIpmTableLookupG, 256>},
    {"IIpmTableLookupC", "CIpmTableLookupC", "[invert | gamma=G | table=FILE]", colourOnly, same,
     configureTableLookup<IIpmTableLookupC, 768>},
    {"IIpmGrayToBitonal", "CIpmGrayToBitonal", "[THRESHOLD]", grayOnly, bitonal,
     configureGrayToBitonal},
    {"IIpmBitonalReverse", "CIpmBitonalReverse", "", bitonalOnly, same, configureBitonalReverse},
    {"IIpmImageSourceRotate", "CIpmImageSourceRotate", "ANGLE (0, 90, 180, 270; clockwise)",
     anyFormat, same, nullptr, configureRotate},
};

const Adapter* findAdapter(const std::string& name) {
    for (const Adapter& a : kAdapters) {
        if (name == a.interfaceName || (a.className && name == a.className))
            return &a;
    }
    return nullptr;
}

}  // namespace

FilterStep parseStep(const std::string& text) {
    FilterStep step;
    const size_t colon = text.find(':');
    step.name = text.substr(0, colon);
    if (colon == std::string::npos)
        return step;
    std::istringstream args(text.substr(colon + 1));
    for (std::string arg; std::getline(args, arg, ',');)
        step.args.push_back(arg);
    return step;
}

IIpmImageSource* addFilter(const FilterStep& step, IIpmImageSource* source, Format& format,
                           std::string& error) {
    const Adapter* adapter = findAdapter(step.name);
    if (!adapter) {
        error = step.name + ": not a filter this tool can set up (see --list)";
        return nullptr;
    }
    if (!adapter->accepts(format)) {
        error = step.name + ": does not take " + formatName(format) + " lines";
        return nullptr;
    }
    IIpmImageSource* filter = GetFactoryObject(step.name.c_str());
    if (!filter) {
        error = step.name + ": the library does not offer this filter";
        return nullptr;
    }
    const bool configured =
        adapter->configureForFormat
            ? adapter->configureForFormat(filter, source, format, step.args, error)
            : adapter->configure(filter, source, step.args, error);
    if (!configured) {
        error = step.name + ": " + error;
        delete filter;
        return nullptr;
    }
    format = adapter->output(format);
    return filter;
}

std::string filterList() {
    std::ostringstream text;
    for (const Adapter& a : kAdapters) {
        text << "  " << a.interfaceName;
        if (a.className)
            text << " | " << a.className;
        if (a.usage[0])
            text << "  " << a.usage;
        IIpmImageSource* probe = GetFactoryObject(a.interfaceName);
        if (!probe)
            text << "  (not in this library)";
        delete probe;
        text << '\n';
    }
    return text.str();
}

}  // namespace kvarn_ipm
