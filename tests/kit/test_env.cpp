#include "kit/test_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace kvarn::test {

namespace {
std::atomic<int> g_dirCounter{0};
}  // namespace

TempDir::TempDir() {
    auto base = std::filesystem::temp_directory_path();
    for (;;) {
        auto name = "kvarn-test-" +
                    std::to_string(
#ifdef _WIN32
                        ::GetCurrentProcessId()
#else
                        ::getpid()
#endif
                            ) +
                    "-" + std::to_string(g_dirCounter++);
        m_path = base / name;
        if (std::filesystem::create_directory(m_path))
            break;
    }
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : m_name(name) {
    if (const char* old = std::getenv(name)) {
        m_previous = old;
        m_hadPrevious = true;
    }
#ifdef _WIN32
    ::_putenv_s(name, value.c_str());
#else
    ::setenv(name, value.c_str(), 1);
#endif
}

ScopedEnv::~ScopedEnv() {
#ifdef _WIN32
    // An empty value removes the variable.
    ::_putenv_s(m_name.c_str(), m_hadPrevious ? m_previous.c_str() : "");
#else
    if (m_hadPrevious) {
        ::setenv(m_name.c_str(), m_previous.c_str(), 1);
    } else {
        ::unsetenv(m_name.c_str());
    }
#endif
}

#ifdef _WIN32
ScopedRegistry::ScopedRegistry() = default;

ScopedRegistry::~ScopedRegistry() {
    ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\Tarsk");
}
#else
ScopedRegistry::ScopedRegistry() : m_file("KVARN_REGISTRY", m_dir.file("registry.reg")) {}

ScopedRegistry::~ScopedRegistry() = default;
#endif

std::string ScopedRegistry::file() const {
#ifndef _WIN32
    return m_dir.file("registry.reg");
#else
    return {};
#endif
}

void ScopedRegistry::set(const std::string& key, const std::string& name, DWORD type,
                         const void* data, DWORD size) {
    HKEY h = nullptr;
    ASSERT_EQ(plat::RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr,
                                    REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(plat::RegSetValueExA(h, name.c_str(), 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    plat::RegCloseKey(h);
}

void ScopedRegistry::setDword(const std::string& key, const std::string& name, uint32_t value) {
    DWORD v = value;
    set(key, name, REG_DWORD, &v, sizeof v);
}

void ScopedRegistry::setString(const std::string& key, const std::string& name,
                               const std::string& value) {
    set(key, name, REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1));
}

void ScopedRegistry::setBinary(const std::string& key, const std::string& name,
                               const std::vector<uint8_t>& value) {
    set(key, name, REG_BINARY, value.data(), static_cast<DWORD>(value.size()));
}

void ScopedRegistry::remove(const std::string& key, const std::string& name) {
    HKEY h = nullptr;
    if (plat::RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_ALL_ACCESS, &h) ==
        ERROR_SUCCESS) {
        plat::RegDeleteValueA(h, name.c_str());
        plat::RegCloseKey(h);
    }
}

std::vector<uint8_t> ScopedRegistry::get(const std::string& key, const std::string& name,
                                         DWORD* type) const {
    HKEY h = nullptr;
    if (plat::RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) {
        return {};
    }
    // Sized first, so that values of any length read back.
    DWORD size = 0;
    DWORD t = 0;
    LSTATUS rc = plat::RegQueryValueExA(h, name.c_str(), nullptr, &t, nullptr, &size);
    std::vector<uint8_t> data(size);
    if (rc == ERROR_SUCCESS) {
        rc = plat::RegQueryValueExA(h, name.c_str(), nullptr, &t, data.data(), &size);
    }
    plat::RegCloseKey(h);
    if (rc != ERROR_SUCCESS)
        return {};
    data.resize(size);
    if (type)
        *type = t;
    return data;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string readTextFile(const std::string& path) {
    std::string text = readFile(path);
#ifdef _WIN32
    std::string lines;
    lines.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            lines += text[i];
    }
    text.swap(lines);
#endif
    return text;
}

}  // namespace kvarn::test
