/*
 * Gives the library a private copy of its registry file with debug values added, and points
 * KVARN_REGISTRY at it. The first apply() reads the file in use and makes a temporary folder; each
 * apply() then writes the saved text plus the given values to a new file and renames it into
 * place. The destructor restores the variable and deletes the copy. The environment belongs to the
 * whole process, so the object must live as long as the library needs these values.
 */
#include "registry_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kvarn::sane {

namespace {

constexpr const char* kDefaultRegistry = "/etc/kvarn/registry.reg";
constexpr const char* kDebugSection =
    "[HKEY_LOCAL_MACHINE\\Software\\Tarsk\\ScannerDriver\\Kvar\\Debug]";
// The library reads nothing larger, nor anything but a regular file.
constexpr off_t kMaxRegistryBytes = 8 << 20;

std::string registryInUse() {
    const char* path = std::getenv("KVARN_REGISTRY");
    return path && *path ? path : kDefaultRegistry;
}

// The first byte's high bits give the length, and each later byte carries six bits: U+20AC becomes
// E2 82 AC.
void appendUtf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// A registry editor's file (UTF-16 LE with a byte-order mark) as UTF-8; the library reads both.
std::string utf16ToUtf8(const std::string& bytes) {
    std::string out;
    const auto unit = [&](size_t i) {
        return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i]) |
                                     static_cast<uint8_t>(bytes[i + 1]) << 8);
    };
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
        uint32_t c = unit(i);
        if (c >= 0xD800 && c < 0xDC00 && i + 3 < bytes.size()) {
            const uint32_t low = unit(i + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                // Joins a surrogate pair and steps over its second half: D83D DE00 gives 0x10000 +
                // 0xF400 + 0x200 = 0x1F600.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        appendUtf8(out, c);
    }
    return out;
}

// The file as the library would see it: what is no regular file of at most 8 MiB is empty.
std::string readRegistry(const std::string& path) {
    struct stat st {};
    // Checked before opening, because opening a FIFO could block.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxRegistryBytes)
        return {};
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return {};
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
    std::fclose(file);
    if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF &&
        static_cast<uint8_t>(bytes[1]) == 0xFE)
        return utf16ToUtf8(bytes);
    return bytes;
}

bool writeFile(const std::string& path, const std::string& bytes, std::string& error) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int code = fd < 0 ? errno : 0;
    // write() may take part of the data, so the loop goes on from where it stopped; an interrupted
    // call adds nothing and is tried again.
    for (size_t done = 0; code == 0 && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno != EINTR)
            code = errno;
        done += n > 0 ? static_cast<size_t>(n) : 0;
    }
    // An error can first show at close(), but an earlier one takes precedence.
    if (fd >= 0 && ::close(fd) != 0 && code == 0)
        code = errno;
    if (code != 0)
        error = "cannot write " + path + ": " + std::strerror(code);
    return code == 0;
}

}  // namespace

bool RegistryCopy::start(std::string& error) {
    // Read before apply() changes KVARN_REGISTRY, so this is the file that was in use and not the
    // copy.
    original_ = readRegistry(registryInUse());
    if (original_.empty())
        original_ = "Windows Registry Editor Version 5.00\n";
    if (original_.back() != '\n')
        original_ += '\n';
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvarn-sane-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        error = "cannot make a folder " + pattern + ": " + std::strerror(errno);
        return false;
    }
    // Set once the folder exists: while folder_ is empty, the next apply() tries start() again.
    folder_ = pattern;
    file_ = folder_ + "/registry.reg";
    // A variable that is set but empty is remembered too, so it is put back as it was.
    if (const char* old = std::getenv("KVARN_REGISTRY")) {
        previous_ = old;
        hadPrevious_ = true;
    }
    return true;
}

// Values do not add up over calls, since each starts from original_; pass the full set every time.
bool RegistryCopy::apply(const Values& debugValues, std::string& error) {
    if (folder_.empty() && !start(error))
        return false;
    std::string text = original_ + "\n" + kDebugSection + "\n";
    for (const auto& [name, value] : debugValues) {
        char line[96];
        // The value 1 for bUseDFil is written as "bUseDFil"=dword:00000001. A name of up to 77
        // characters fits the buffer with its newline.
        std::snprintf(line, sizeof line, "\"%s\"=dword:%08x\n", name.c_str(), value);
        text += line;
    }
    // Replaced whole, so the library never reads half a file.
    const std::string next = file_ + ".new";
    if (!writeFile(next, text, error))
        return false;
    if (std::rename(next.c_str(), file_.c_str()) != 0) {
        error = "cannot replace " + file_ + ": " + std::strerror(errno);
        ::unlink(next.c_str());
        return false;
    }
    ::setenv("KVARN_REGISTRY", file_.c_str(), 1);
    return true;
}

RegistryCopy::~RegistryCopy() {
    // No folder means that start() never succeeded, so the variable was not changed.
    if (folder_.empty())
        return;
    if (hadPrevious_)
        ::setenv("KVARN_REGISTRY", previous_.c_str(), 1);
    else
        ::unsetenv("KVARN_REGISTRY");
    ::unlink(file_.c_str());
    ::rmdir(folder_.c_str());
}

}  // namespace kvarn::sane
