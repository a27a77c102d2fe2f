#include "kit/fuzz_env.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace kvarn::fuzz {

namespace {

void removeProcessFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(processFolder(), ignored);
}

std::string makeProcessFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/kvarn-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data()))
        fail("cannot make a folder from %s", pattern.c_str());
    return pattern;
}

}  // namespace

const std::string& processFolder() {
    static const std::string kFolder = makeProcessFolder();
    static const bool kRemovedAtExit = std::atexit(removeProcessFolder) == 0;
    (void)kRemovedAtExit;
    return kFolder;
}

std::string programFolder() {
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        fail("cannot find the program's folder");
    return self.parent_path().string();
}

void fail(const char* format, ...) {
    std::fputs("fuzz check failed: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}

size_t openDescriptorCount() {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        fail("cannot list /proc/self/fd");
    size_t count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(dir);
    return count - 1;  // the listing's own
}

void writeWholeFile(const std::string& path, const void* bytes, size_t size) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        fail("cannot write %s", path.c_str());
    const bool written = size == 0 || std::fwrite(bytes, 1, size, file) == size;
    if (std::fclose(file) != 0 || !written)
        fail("cannot write %s", path.c_str());
}

}  // namespace kvarn::fuzz
