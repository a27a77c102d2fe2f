#include "output_target.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace kvarn::scan_tool {

namespace {

constexpr int kPartAttempts = 16;
constexpr int kMaxLinkHops = 40;
constexpr const char* kStandardOutput = "-";
constexpr const char* kTiffOnAPipe =
    "-o -: TIFF needs a file it can seek in, and standard output is a pipe or terminal here; give "
    "a file name, or --format png or pnm";

std::string tiffOnADevice(const std::string& name) {
    return "-o " + name +
           ": TIFF needs a regular file it can seek in, not a device, FIFO or terminal; give a " +
           "file name, or --format png or pnm";
}

std::string systemError(int code) {
    return std::strerror(code);
}

#ifdef _WIN32

int openExclusive(const std::string& path) {
    return ::_open(path.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}

bool replaceFile(const std::string& from, const std::string& to) {
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

int duplicateStandardOutput() {
    ::_setmode(_fileno(stdout), _O_BINARY);
    return ::_dup(_fileno(stdout));
}

int closeDescriptor(int fd) {
    return ::_close(fd);
}

#else

int openExclusive(const std::string& path) {
    // Read and write: libtiff reads back what it wrote of a page.
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

bool replaceFile(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}

int duplicateStandardOutput() {
    return ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
}

int closeDescriptor(int fd) {
    return ::close(fd);
}

// The file a chain of symbolic links ends at (the name itself when it is none); it need not
// exist. False with `error` for a loop.
bool followLinks(const std::string& name, std::string& path, std::string& error) {
    path = name;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return true;
        std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096), '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n <= 0)
            return true;
        target.resize(static_cast<size_t>(n));
        const size_t slash = path.rfind('/');
        path = target[0] == '/' || slash == std::string::npos ? target
                                                              : path.substr(0, slash + 1) + target;
    }
    error = "-o " + name + ": too many symbolic links";
    return false;
}

#endif

}  // namespace

bool outputUsable(const std::string& name, bool seekable, std::string& error) {
#ifdef _WIN32
    if (name == kStandardOutput && seekable) {
        error = kTiffOnAPipe;
        return false;
    }
#else
    struct stat st {};
    const bool standard = name == kStandardOutput;
    if (standard ? ::fstat(STDOUT_FILENO, &st) != 0 : ::stat(name.c_str(), &st) != 0)
        return true;  // a new file, or what opening it will report
    if (!standard && S_ISDIR(st.st_mode)) {
        error = "-o " + name + ": is a folder";
        return false;
    }
    if (seekable && !S_ISREG(st.st_mode)) {
        error = standard ? kTiffOnAPipe : tiffOnADevice(name);
        return false;
    }
#endif
    return true;
}

std::string shownName(const std::string& name) {
    return name == kStandardOutput ? "standard output" : name;
}

OutputTarget::~OutputTarget() {
    if (m_fd >= 0)
        closeDescriptor(m_fd);
    if (!m_committed && !m_part.empty())
        std::remove(m_part.c_str());
}

bool OutputTarget::openDirect(const std::string& path, bool seekable, std::string& error) {
    if (path == kStandardOutput) {
#ifndef _WIN32
        struct stat st {};
        const bool regular = ::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode);
#else
        const bool regular = false;
#endif
        if (seekable && !regular) {
            error = kTiffOnAPipe;
            return false;
        }
        m_fd = duplicateStandardOutput();
    } else {
        if (seekable) {
            error = tiffOnADevice(m_name);
            return false;
        }
#ifndef _WIN32
        m_fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
#endif
    }
    if (m_fd < 0) {
        error = "cannot open " + shownName(m_name) + ": " + systemError(errno);
        return false;
    }
    m_final = path;
    return true;
}

bool OutputTarget::createPart(std::string& error) {
    std::random_device random;
    for (int attempt = 0; attempt < kPartAttempts; ++attempt) {
        char tag[16];
        std::snprintf(tag, sizeof tag, ".%08x", static_cast<unsigned>(random()));
        const std::string part = m_final + tag + ".part";
        m_fd = openExclusive(part);
        if (m_fd >= 0) {
            m_part = part;
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    error = "cannot create a part file beside " + m_final + ": " + systemError(errno);
    return false;
}

bool OutputTarget::open(const std::string& name, bool seekable, std::string& error) {
    m_name = name;
    if (name == kStandardOutput)
        return openDirect(name, seekable, error);
#ifdef _WIN32
    m_final = name;
#else
    // The name as opened (/dev/stdout leads to a pipe that has no name to follow).
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            error = "-o " + name + ": is a folder";
            return false;
        }
        if (!S_ISREG(st.st_mode))
            return openDirect(name, seekable, error);
    }
    if (!followLinks(name, m_final, error))
        return false;
#endif
    return createPart(error);
}

int OutputTarget::takeDescriptor() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

bool OutputTarget::commit(std::string& error) {
    if (!m_part.empty() && !replaceFile(m_part, m_final)) {
        error = "cannot rename " + m_part + " to " + m_final + ": " + systemError(errno);
        return false;
    }
    m_committed = true;
    return true;
}

}  // namespace kvarn::scan_tool
