#include "kvarn/client/private_folder.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

namespace kvarn::client {

std::string temporaryFolder() {
#ifdef _WIN32
    char folder[MAX_PATH] = {};
    const DWORD n = GetTempPathA(MAX_PATH, folder);
    std::string path(folder, n > 0 && n < MAX_PATH ? n : 0);
    while (path.size() > 3 && (path.back() == '\\' || path.back() == '/'))
        path.pop_back();
    return path.empty() ? std::string(".") : path;
#else
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
#endif
}

bool PrivateFolder::create(const std::string& stem, std::string& error) {
    remove();
    const std::string base = temporaryFolder();
#ifdef _WIN32
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string path = base + "\\" + stem + std::to_string(random());
        if (CreateDirectoryA(path.c_str(), nullptr)) {
            m_path = path;
            return true;
        }
    }
    error = "cannot create a folder in " + base;
    return false;
#else
    std::string pattern = base + "/" + stem + "XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        error = "cannot create a folder in " + base + ": " + std::strerror(errno);
        return false;
    }
    m_path = pattern;
    return true;
#endif
}

void PrivateFolder::remove() {
    if (m_path.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
    m_path.clear();
}

PrivateFolder::~PrivateFolder() {
    remove();
}

}  // namespace kvarn::client
