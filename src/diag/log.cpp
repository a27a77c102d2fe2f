#include "diag/log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "diag/names.h"
#include "diag/settings.h"

#ifndef _WIN32
#include "platform/posix/registry_source.h"
#endif

namespace kvarn {

namespace {

constexpr const char* kDefaultFolder = "C:\\";
constexpr const char* kLogFileName = "KvarnLog.txt";

// Removes one trailing line end; system messages end in "\r\n".
void stripLineEnd(char* text) {
    size_t n = std::strlen(text);
    if (n > 0 && text[n - 1] == '\n')
        text[--n] = '\0';
    if (n > 0 && text[n - 1] == '\r')
        text[--n] = '\0';
}

#ifndef _WIN32
// The platform layer tells when it refuses the registry file (it does not link the log).
void logRegistryNotice(const char* text) {
    libraryLog().error("    ***** ERROR ***** %s", text);
}
#endif

// The log stops taking registry notices before it goes.
struct ProcessLog {
    CKvarnLog log;
    // This body runs before the member `log` is destroyed, so the sink is removed while the log
    // can still be used.
    ~ProcessLog() {
#ifndef _WIN32
        plat::posix::removeRegistryNoticeSink(logRegistryNotice);
#endif
    }
};

}  // namespace

// The static is built at the first call, once even if several threads arrive together, and lives
// until the process shuts down.
CKvarnLog& libraryLog() {
    static ProcessLog process;
    return process.log;
}

void CKvarnLog::configure(HMODULE module) {
#ifndef _WIN32
    plat::posix::setRegistryNoticeSink(logRegistryNotice);
#endif
    // The zero fill leaves an empty name when the call fails, and the last byte is forced to zero
    // because a path cut to the buffer size may come without a terminator.
    char name[kPathBufferSize] = {};
    plat::GetModuleFileNameA(module, name, sizeof name);
    name[sizeof name - 1] = '\0';
    configureFromModulePath(name);
}

// Takes the first four characters after the last separator of either kind: "C:\dir\abcdef.dll"
// gives "abcd". A path without a separator is used as the file name, and a name shorter than four
// characters is returned whole.
std::string CKvarnLog::prefixOf(const std::string& modulePath) {
    size_t slash = modulePath.find_last_of("\\/");
    std::string file = slash == std::string::npos ? modulePath : modulePath.substr(slash + 1);
    return file.substr(0, 4);
}

void CKvarnLog::configureFromModulePath(const std::string& modulePath) {
    // Closes the key held from an earlier configuration, so configuring again does not leak its
    // handle.
    reset();
    m_prefix = prefixOf(modulePath);
    m_debugKey = driverKeyPath(m_prefix, "Debug");
    m_stubKey = driverKeyPath(m_prefix, "Stub");
    // The handle is kept open for the repeated reads in debugFlag. If the key is missing, the null
    // handle sends those reads to the path instead.
    if (plat::RegOpenKeyExA(HKEY_LOCAL_MACHINE, m_debugKey.c_str(), 0, KEY_READ,
                            &m_debugKeyHandle) != ERROR_SUCCESS)
        m_debugKeyHandle = nullptr;
    m_debugLevel = readRegistryDword(m_debugKey, "OutputDebugFlagKvarn").value_or(0);
    m_logLevel = readRegistryDword(m_debugKey, "LogFlagKvarn").value_or(0);
    // With both levels 0 the path stays empty, as reset() left it.
    if (m_logLevel == 0 && m_debugLevel == 0)
        return;
    m_path = logFolder() + kLogFileName;
    // One character is held back for the terminator, so the path fits a buffer of kPathBufferSize;
    // a longer one is cut, not refused.
    if (m_path.size() >= kPathBufferSize)
        m_path.resize(kPathBufferSize - 1);
}

CKvarnLog::~CKvarnLog() {
    closeDebugKey();
}

void CKvarnLog::closeDebugKey() {
    if (m_debugKeyHandle) {
        plat::RegCloseKey(m_debugKeyHandle);
        m_debugKeyHandle = nullptr;
    }
}

void CKvarnLog::reset() {
    closeDebugKey();
    m_path.clear();
    m_prefix.clear();
    m_debugKey.clear();
    m_stubKey.clear();
    m_logLevel = 0;
    m_debugLevel = 0;
}

void CKvarnLog::line(DWORD level, const char* format, ...) {
    if (!passes(level))
        return;
    va_list args;
    va_start(args, format);
    vline(level, format, args);
    va_end(args);
}

void CKvarnLog::vline(DWORD level, const char* format, va_list args) {
    // A line may be let through without belonging in the file, so the file level is compared here
    // again: with m_logLevel 1, a level 2 line is formatted but not appended.
    writeFormatted(level <= m_logLevel, format, args);
}

void CKvarnLog::error(const char* format, ...) {
    // Errors have no level of their own; either level being nonzero lets them through.
    if (m_logLevel == 0 && m_debugLevel == 0)
        return;
    va_list args;
    va_start(args, format);
    verror(format, args);
    va_end(args);
}

void CKvarnLog::verror(const char* format, va_list args) {
    writeFormatted(true, format, args);
}

// vsnprintf returns the length the full text would have had, so it is limited to kLineBufferSize -
// 2, the most that was stored. The line end then takes at most the second last place and the
// terminator the last. Empty text and a formatting failure write nothing.
void CKvarnLog::writeFormatted(bool toFile, const char* format, va_list args) {
    char text[kLineBufferSize];
    int n = std::vsnprintf(text, kLineBufferSize - 1, format, args);
    if (n > 0) {
        size_t length = std::min(static_cast<size_t>(n), kLineBufferSize - 2);
        text[length] = '\n';
        text[length + 1] = '\0';
        // Lines that pass only the debugger level are formatted and dropped: there is no
        // debugger channel.
        if (toFile && fileOn())
            append(text);
    }
    // Runs even when no line was written. Code that needs the last error must fetch it before it
    // logs anything that passes the level check.
    plat::SetLastError(0);
}

// Opening and closing for each piece hands it to the system at once, so earlier lines survive if
// the process ends abruptly. If the file cannot be opened, the text is dropped.
void CKvarnLog::append(const char* text) const {
    if (FILE* f = plat::fopen(m_path.c_str(), "a")) {
        std::fputs(text, f);
        std::fclose(f);
    }
}

void CKvarnLog::hexDump(DWORD level, const void* bytes, size_t count, const char* prefix) {
    // Dumps go only to the file, so the debugger level has no say here.
    if (level > m_logLevel || !fileOn())
        return;
    writeDump(static_cast<const unsigned char*>(bytes), count, prefix);
}

void CKvarnLog::hexDump(const void* bytes, size_t count, const char* prefix) {
    if (!fileOn())
        return;
    writeDump(static_cast<const unsigned char*>(bytes), count, prefix);
}

// Eight bytes a line up to 256 bytes, 32 beyond; two blanks after every eighth byte. Each dump
// line is appended whole.
void CKvarnLog::writeDump(const unsigned char* bytes, size_t count, const char* prefix) const {
    if (!bytes || count == 0)
        return;
    // For example, 20 bytes make lines of 8, 8 and 4, numbered 0000, 0008 and 0016 when a prefix
    // is given. 300 bytes make nine lines of 32 and one of 12.
    const size_t perLine = count <= 256 ? 8 : 32;
    const bool numbered = prefix && prefix[0] != '\0';
    std::string text;
    char piece[32];
    for (size_t i = 0; i < count; ++i) {
        if (numbered && i % perLine == 0) {
            std::snprintf(piece, sizeof piece, " [%04d]", static_cast<int>(i));
            text += prefix;
            text += piece;
        }
        std::snprintf(piece, sizeof piece, " %02X", bytes[i]);
        text += piece;
        if ((i + 1) % 8 == 0)
            text += "  ";
        if ((i + 1) % perLine == 0) {
            text += '\n';
            append(text.c_str());
            text.clear();
        }
    }
    // Writes the unfinished last line; when the count is a multiple of perLine, the loop has
    // already written everything.
    if (count % perLine != 0) {
        text += '\n';
        append(text.c_str());
    }
}

void CKvarnLog::lastError(const char* message) {
    if (m_logLevel == 0 && m_debugLevel == 0)
        return;
    // Taken before any other call, since FormatMessageA can replace the code and error() resets it
    // to 0.
    const DWORD code = plat::GetLastError();
    char* system = nullptr;
    // The system allocates the text and stores its address in `system`, hence the cast and the
    // LocalFree at the end. Inserts are ignored because no arguments are passed for them. If no
    // text is found, the pointer stays null and an empty string is used.
    plat::FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&system),
        0, nullptr);
    const char* systemText = system ? system : "";
    char text[kErrorTextBufferSize];
    if (code == 0) {
        std::snprintf(text, sizeof text, "LastError = 0");
    } else if (code == ERROR_IO_INCOMPLETE) {
        std::snprintf(text, sizeof text, "LastError = ERROR_IO_INCOMPLETE %s", systemText);
    } else if (code == ERROR_IO_PENDING) {
        std::snprintf(text, sizeof text, "LastError = ERROR_IO_PENDING %s", systemText);
    } else {
        std::snprintf(text, sizeof text, "%s", systemText);
    }
    stripLineEnd(text);
    error("%s%s", message, text);
    if (system)
        plat::LocalFree(system);
}

void CKvarnLog::statusLine(DWORD level, const char* prefix, uint16_t status, uint16_t senseKey,
                           uint16_t senseCode, uint16_t senseQualifier) {
    if (!passes(level))
        return;
    line(level, "%s%s", prefix, statusText(status, senseKey, senseCode, senseQualifier).c_str());
}

// Reads through the held handle first, and by path when there is no handle or the handle no longer
// gives a usable answer. A value that does not exist counts as off, and a change in the registry
// takes effect at the next call.
bool CKvarnLog::debugFlag(const char* name) const {
    if (m_debugKeyHandle) {
        const RegistryDword read = queryRegistryDword(m_debugKeyHandle, name);
        // Any other answer: the key was deleted (and perhaps made anew) while held.
        if (read.status == ERROR_SUCCESS || read.status == ERROR_FILE_NOT_FOUND ||
            read.status == ERROR_MORE_DATA)
            return read.value.value_or(0) != 0;
    }
    return registryFlag(m_debugKey, name);
}

bool CKvarnLog::useStub() const {
    return debugFlag("bUseStub");
}
bool CKvarnLog::useDFil() const {
    return debugFlag("bUseDFil");
}
bool CKvarnLog::mirovel() const {
    return debugFlag("bMirovel");
}
bool CKvarnLog::rawFlag() const {
    return debugFlag("RawFlagKvarn");
}
bool CKvarnLog::readDataPerLine() const {
    return debugFlag("bReadDataPerLine");
}

// The result ends in a backslash in both cases, so a file name can be appended directly.
std::string CKvarnLog::logFolder() const {
    auto dir = readRegistryString(m_debugKey, "LogDir");
    if (!dir || dir->empty())
        return kDefaultFolder;
    return withTrailingBackslash(*dir);
}

// Binary mode keeps line end bytes in the data unchanged. A count of 0 still creates the file if
// it does not exist.
void CKvarnLog::appendToFile(const std::string& path, const void* bytes, size_t count) {
    if (FILE* f = plat::fopen(path.c_str(), "ab")) {
        if (count > 0)
            std::fwrite(bytes, 1, count, f);
        std::fclose(f);
    }
}

int CKvarnLog::osCodeFor(DWORD platformId, DWORD major, DWORD minor) {
    switch (platformId) {
        case VER_PLATFORM_WIN32s:
            return 1;
        case VER_PLATFORM_WIN32_WINDOWS:
            if (major != 4)
                return 0;
            if (minor == 0)
                return 2;
            if (minor == 10)
                return 3;
            return 4;
        case VER_PLATFORM_WIN32_NT:
            if (major == 3)
                return 5;
            if (major == 4)
                return 6;
            if (major == 5)
                return minor == 0 ? 7 : minor == 1 ? 8 : 9;
            if (major == 1 || major == 2)
                return 0;
            return 10;
        default:
            return 0;
    }
}

int CKvarnLog::osCode() {
    OSVERSIONINFOA info{};
    // GetVersionExA checks this size to tell which structure it was given and fails if it is not
    // set.
    info.dwOSVersionInfoSize = sizeof info;
    if (!plat::GetVersionExA(&info))
        return 0;
    return osCodeFor(info.dwPlatformId, info.dwMajorVersion, info.dwMinorVersion);
}

}  // namespace kvarn
