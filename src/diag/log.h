// The library log (KvarnLog.txt) and the behaviour switches under the driver's Debug key.
//
// One process-wide object, configured once when the library is attached to the process. Every
// line is one open-append-close of the file, so nothing is lost or buffered and lines of two
// threads interleave whole. With both levels 0 a call returns after one test: nothing is
// formatted and no file is opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/attributes.h"
#include "platform/platform.h"

namespace kvarn {

class CKvarnLog {
  public:
    static constexpr size_t kLineBufferSize = 512;  // text, newline and terminator
    static constexpr size_t kPathBufferSize = 260;  // path and terminator
    static constexpr size_t kErrorTextBufferSize = 256;

    // Reads the levels and the log folder for the library loaded as `module`.
    void configure(HMODULE module);
    // The same from the module's file name in Windows form.
    void configureFromModulePath(const std::string& modulePath);
    // Back to the state of a freshly loaded library: logging off, no prefix.
    void reset();

    // Leveled line: formatted only when `level` passes one of the two levels, written when it
    // passes the file level.
    void line(DWORD level, const char* format, ...) KVARN_PRINTF(3, 4);
    // Error line: written whenever the file log is on.
    void error(const char* format, ...) KVARN_PRINTF(2, 3);
    // Hex dump, leveled, or (without a level) written whenever the file log is on.
    void hexDump(DWORD level, const void* bytes, size_t count, const char* prefix);
    void hexDump(const void* bytes, size_t count, const char* prefix);
    // Error line: `message` followed by the text of the calling thread's last error.
    void lastError(const char* message);
    // Leveled line with a status text after `prefix`.
    void statusLine(DWORD level, const char* prefix, uint16_t status, uint16_t senseKey,
                    uint16_t senseCode, uint16_t senseQualifier);

    bool passes(DWORD level) const { return level <= m_logLevel || level <= m_debugLevel; }
    bool fileOn() const { return m_logLevel != 0 && !m_path.empty(); }

    const std::string& prefix() const { return m_prefix; }
    const std::string& debugKey() const { return m_debugKey; }
    const std::string& stubKey() const { return m_stubKey; }
    const std::string& path() const { return m_path; }
    DWORD logLevel() const { return m_logLevel; }
    DWORD debugLevel() const { return m_debugLevel; }

    CKvarnLog() = default;
    ~CKvarnLog();
    CKvarnLog(const CKvarnLog&) = delete;
    CKvarnLog& operator=(const CKvarnLog&) = delete;

    // Switches, read from the registry at each call.
    bool useStub() const;
    bool useDFil() const;
    bool mirovel() const;
    bool rawFlag() const;
    bool readDataPerLine() const;

    // "C:\" or LogDir with a trailing backslash, read now.
    std::string logFolder() const;

    // Appends bytes to a file (binary); a file that cannot be opened loses the write.
    static void appendToFile(const std::string& path, const void* bytes, size_t count);
    // The operating-system code from the system's version information.
    static int osCode();
    static int osCodeFor(DWORD platformId, DWORD major, DWORD minor);
    // The prefix of a module file name: the first four characters after the last backslash.
    static std::string prefixOf(const std::string& modulePath);

  private:
    void vline(DWORD level, const char* format, va_list args);
    void verror(const char* format, va_list args);
    void writeFormatted(bool toFile, const char* format, va_list args);
    void append(const char* text) const;
    void writeDump(const unsigned char* bytes, size_t count, const char* prefix) const;
    // A switch of the Debug key: through the key held open when it answers, else by name.
    bool debugFlag(const char* name) const;
    void closeDebugKey();

    std::string m_path;
    std::string m_prefix;
    std::string m_debugKey;
    std::string m_stubKey;
    DWORD m_logLevel = 0;
    DWORD m_debugLevel = 0;
    // The Debug key, open from configuration on when it exists then: the switches are read at
    // every port operation and READ, and a query of an open key is one registry look-up where
    // opening it by name is another. Changes of its values show at once all the same.
    HKEY m_debugKeyHandle = nullptr;
};

// The library's log.
CKvarnLog& libraryLog();

}  // namespace kvarn
