#include "ipm/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

#include "diag/settings.h"
#include "platform/platform.h"

namespace kvarn::ipm {

namespace {

constexpr size_t kPathSize = 256;  // 255 characters and the terminator
constexpr size_t kKeySize = 512;
constexpr size_t kLineSize = 1024;
constexpr size_t kMaxIndentation = 62;
constexpr const char kSpaces[] = "                                                                ";
static_assert(sizeof kSpaces > kMaxIndentation);

constexpr const char* kRule =
    "_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/";

// Plain data only, so that it stays usable by any static destructor that still traces while the
// library unloads.
struct TraceState {
    DWORD logEnabled;
    DWORD rawEnabled;
    char logPath[kPathSize];
    char rawRecordPath[kPathSize];
    char rawDirectory[kPathSize];
    char counterKey[kKeySize];
    size_t indentation;
};
constinit TraceState g_state{};

// Copies `text` into a fixed buffer; a text that does not fit leaves it empty, so nothing is
// written to a cut path.
template <size_t N>
void store(char (&buffer)[N], const std::string& text) {
    if (text.size() < N) {
        std::memcpy(buffer, text.c_str(), text.size() + 1);
    } else {
        buffer[0] = '\0';
    }
}

void appendLine(const char* path, const char* text) {
    if (path[0] == '\0')
        return;
    if (FILE* f = plat::fopen(path, "a")) {
        std::fputs(text, f);
        std::fputc('\n', f);
        std::fclose(f);
    }
}

void writeLogLine(const char* text) {
    if (g_state.logEnabled)
        appendLine(g_state.logPath, text);
}

// The current indentation followed by `text`, in one line buffer.
void writeIndentedV(const char* format, va_list args) {
    char line[kLineSize];
    const size_t indent = g_state.indentation;
    std::memcpy(line, kSpaces, indent);
    if (format) {
        std::vsnprintf(line + indent, sizeof line - indent, format, args);
    } else {
        std::snprintf(line + indent, sizeof line - indent, "psz = NULL !!");
    }
    writeLogLine(line);
}

// A blank line first at top level (each top-level call starts a block), then the entry line;
// what follows stands one step deeper.
void writeEntry(const char* format, ...) KVARN_PRINTF(1, 2);
void writeEntry(const char* format, ...) {
    if (g_state.indentation == 0)
        writeLogLine(" ");
    va_list args;
    va_start(args, format);
    writeIndentedV(format, args);
    va_end(args);
    if (g_state.indentation < kMaxIndentation - 1)
        g_state.indentation += 2;
}

void writeReturnLine(const char* text) {
    char line[kLineSize];
    std::snprintf(line, sizeof line, "%.*s%s", static_cast<int>(g_state.indentation), kSpaces,
                  text);
    g_state.indentation = g_state.indentation >= 2 ? g_state.indentation - 2 : 0;
    writeLogLine(line);
}

std::tm localNow() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    return local;
}

// 25 blanks, four ideographic spaces (Shift-JIS), 3 blanks, four more, date, time and ticks.
void formatTimeStamp(char* line, size_t size) {
    const std::tm t = localNow();
    std::snprintf(line, size,
                  "%25s\x81\x40\x81\x40\x81\x40\x81\x40   \x81\x40\x81\x40\x81\x40\x81\x40"
                  "%04d/%02d/%02d     %02d:%02d:%02d:(%d)",
                  "", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                  static_cast<int>(plat::GetTickCount()));
}

// Rule, "<path> <title>", time stamp, rule.
void writeBanner(const char* path, const char* title) {
    char line[kLineSize];
    appendLine(path, kRule);
    std::snprintf(line, sizeof line, "%s %s", path, title);
    appendLine(path, line);
    formatTimeStamp(line, sizeof line);
    appendLine(path, line);
    appendLine(path, kRule);
}

bool empty(const char* text) {
    return text == nullptr || text[0] == '\0';
}

// The end markers follow everything the library's other static objects still trace while they
// are destroyed (the scanner object deletes its chain then): constructed first, destroyed last.
struct UnloadMarkers {
    ~UnloadMarkers() { writeEndMarkers(); }
};
#if defined(__GNUC__)
__attribute__((init_priority(101)))
#endif
UnloadMarkers g_unloadMarkers;

// The record's title is `title` followed by `titleEnd`.
void registerDump(int kind, const char* title, const char* titleEnd, DWORD width, DWORD height,
                  DWORD bufferSize, RawDumpName& name) {
    name.text[0] = '\0';
    if (!g_state.rawEnabled)
        return;
    const char* kindName = rawDumpKindName(kind);
    if (!kindName)
        return;
    const auto counter = readRegistryDword(g_state.counterKey, kindName);
    if (!counter || *counter == 0)
        return;
    const DWORD n = *counter;
    const int length =
        std::snprintf(name.text, sizeof name.text, "%s%s%d%d%d%d.raw", g_state.rawDirectory,
                      kindName, static_cast<int>(n / 1000 % 10), static_cast<int>(n / 100 % 10),
                      static_cast<int>(n / 10 % 10), static_cast<int>(n % 10));
    if (length < 0 || static_cast<size_t>(length) >= sizeof name.text) {
        name.text[0] = '\0';  // a name that does not fit is not cut: no dump
        return;
    }
    char record[kLineSize];
    std::snprintf(record, sizeof record,
                  "Filename : %s\n  %s%s\n    width = %d, height = %d, buffersize = %d", name.text,
                  title ? title : "psz = NULL !!", titleEnd, static_cast<int>(width),
                  static_cast<int>(height), static_cast<int>(bufferSize));
    appendLine(g_state.rawRecordPath, record);
    plat::DeleteFileA(name.text);
    writeRegistryDword(g_state.counterKey, kindName, n >= 9999 ? 1 : n + 1);
}

// LogDir of the debug key with its trailing backslash; none when it is missing or empty.
std::optional<std::string> traceFolder(const std::string& debugKey) {
    const auto folder = readRegistryString(debugKey, "LogDir");
    if (!folder || folder->empty())
        return std::nullopt;
    return withTrailingBackslash(*folder);
}

}  // namespace

void traceEntry(const char* text) {
    if (!g_state.logEnabled)
        return;
    writeEntry("%s", text ? text : "psz = NULL !!");
}

void traceOperation(const char* className, const char* operation) {
    if (!g_state.logEnabled)
        return;
    writeEntry("%s::%s()", className, operation);
}

void traceDestructor(const char* className) {
    if (!g_state.logEnabled)
        return;
    writeEntry("%s::~%s()", className, className);
}

void traceParam(const char* format, ...) {
    if (!g_state.logEnabled)
        return;
    va_list args;
    va_start(args, format);
    writeIndentedV(format, args);
    va_end(args);
}

HRESULT traceResult(HRESULT code) {
    if (!g_state.logEnabled)
        return code;
    char text[64];
    if (code == S_OK) {
        std::snprintf(text, sizeof text, "Return( S_OK )");
    } else {
        std::snprintf(text, sizeof text, "Return( unKnown Error [%u] )",
                      static_cast<unsigned>(code));
    }
    writeReturnLine(text);
    return code;
}

DWORD traceValue(DWORD value) {
    if (!g_state.logEnabled)
        return value;
    char text[64];
    std::snprintf(text, sizeof text, "Return( %d )", static_cast<int>(value));
    writeReturnLine(text);
    return value;
}

void traceReturn() {
    if (!g_state.logEnabled)
        return;
    writeReturnLine("Return()");
}

void registerRawDump(int kind, const char* title, DWORD width, DWORD height, DWORD bufferSize,
                     RawDumpName& name) {
    registerDump(kind, title, "", width, height, bufferSize, name);
}

void registerStageDump(int kind, const char* className, DWORD width, DWORD height, DWORD bufferSize,
                       RawDumpName& name) {
    registerDump(kind, className, "::", width, height, bufferSize, name);
}

// Opened for every append, also of no bytes, so the file exists from the first append on.
void appendRawDump(const RawDumpName& name, const void* data, size_t bytes) {
    if (!g_state.rawEnabled || name.empty())
        return;
    if (FILE* f = plat::fopen(name.text, "ab")) {
        if (bytes > 0 && data)
            std::fwrite(data, 1, bytes, f);
        std::fclose(f);
    }
}

int logStart(const char* fileName, const char* subKey) {
    if (empty(fileName) || empty(subKey))
        return 0;
    const std::string debugKey = driverKeyPath(subKey, "Debug");
    if (const auto folder = traceFolder(debugKey)) {
        std::string path = *folder;
        if (registryFlag(debugKey, "LogFlagIPM")) {
            g_state.logEnabled = 1;
            path += fileName;
        }
        store(g_state.logPath, path);
    }
    if (g_state.logEnabled)
        writeBanner(g_state.logPath, "Log File");
    return g_state.logEnabled ? 1 : 0;
}

int rawStart(const char* fileName, const char* subKey) {
    if (empty(fileName) || empty(subKey))
        return 0;
    const std::string debugKey = driverKeyPath(subKey, "Debug");
    if (const auto folder = traceFolder(debugKey)) {
        const std::string& directory = *folder;
        std::string record = directory;
        if (registryFlag(debugKey, "RawFlagIPM")) {
            g_state.rawEnabled = 1;
            record += fileName;
            store(g_state.counterKey, debugKey + "\\IPM");
        }
        store(g_state.rawDirectory, directory);
        store(g_state.rawRecordPath, record);
    }
    if (g_state.rawEnabled)
        writeBanner(g_state.rawRecordPath, "Raw File");
    return g_state.rawEnabled ? 1 : 0;
}

void writeEndMarkers() {
    if (g_state.logEnabled && g_state.logPath[0] != '\0') {
        writeBanner(g_state.logPath, "Log File End");
    }
    if (g_state.rawEnabled && g_state.rawRecordPath[0] != '\0') {
        writeBanner(g_state.rawRecordPath, "Raw File End");
    }
}

void resetTrace() {
    g_state = TraceState{};
}

bool traceLogEnabled() {
    return g_state.logEnabled != 0;
}
bool traceRawEnabled() {
    return g_state.rawEnabled != 0;
}
const char* traceLogPath() {
    return g_state.logPath;
}
const char* traceRawRecordPath() {
    return g_state.rawRecordPath;
}
size_t traceIndentation() {
    return g_state.indentation;
}

}  // namespace kvarn::ipm
