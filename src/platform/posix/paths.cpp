/*
 * Translates between Windows-form and native paths and opens files by Windows-form names. Drive C:
 * is mapped onto a native folder on the way in, but toWindowsPath only swaps separators and adds
 * no drive, so its result converts back without being moved under that folder.
 */
#include "platform/posix/paths.h"

#include <cerrno>
#include <cstdlib>

#include "platform/platform.h"

namespace plat::posix {

namespace {

// The folder that stands for drive C:, without a trailing separator ("" for the root).
std::string driveCFolder() {
    const char* folder = std::getenv("KVARN_DRIVE_C");
    std::string result = folder && *folder ? folder : "/tmp";
    // Trimming lets the rest of a path be appended directly; "/" shrinks to an empty string.
    while (!result.empty() && result.back() == '/')
        result.pop_back();
    return result;
}

bool startsWithDriveC(const std::string& path) {
    // "C:" must end the path or be followed by a separator, so "C:foo" does not match and keeps
    // its prefix.
    return path.size() >= 2 && (path[0] == 'C' || path[0] == 'c') && path[1] == ':' &&
           (path.size() == 2 || path[2] == '\\' || path[2] == '/');
}

}  // namespace

std::string toWindowsPath(const std::string& nativePath) {
    std::string result = nativePath;
    for (char& c : result) {
        if (c == '/')
            c = '\\';
    }
    return result;
}

std::string parentFolder(const std::string& nativePath) {
    auto slash = nativePath.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return nativePath.substr(0, slash);
}

}  // namespace plat::posix

namespace plat {

std::string toNativePath(const char* windowsPath) {
    if (windowsPath == nullptr)
        return {};
    std::string path = windowsPath;
    if (posix::startsWithDriveC(path)) {
        std::string folder = posix::driveCFolder();
        std::string rest = path.substr(2);
        // With the default folder "C:\a" becomes "/tmp/a". When both parts are empty, "/" is used
        // so that a bare "C:" still names the root.
        path = folder.empty() && rest.empty() ? "/" : folder + rest;
    }
    for (char& c : path) {
        if (c == '\\')
            c = '/';
    }
    return path;
}

FILE* fopen(const char* windowsPath, const char* mode) {
    if (windowsPath == nullptr || mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // The Windows text-mode letter has no meaning here.
    std::string nativeMode;
    for (const char* c = mode; *c; ++c) {
        if (*c != 't')
            nativeMode += *c;
    }
    // The global qualifier matters: an unqualified call could pick this function again.
    return ::fopen(toNativePath(windowsPath).c_str(), nativeMode.c_str());
}

}  // namespace plat
