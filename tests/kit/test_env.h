// Test environment helpers: a temporary folder and a private registry for one test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace kvarn::test {

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::string file(const std::string& name) const { return (m_path / name).string(); }
    // The folder in Windows form ("C:\..." is not used; a plain native path works on both).
    std::string str() const { return m_path.string(); }

  private:
    std::filesystem::path m_path;
};

// Sets an environment variable for the object's life and puts back what was there (or removes
// it). The environment is the process's: one object per variable at a time.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string m_name;
    std::string m_previous;
    bool m_hadPrevious = false;
};

// Registry under HKEY_LOCAL_MACHINE for one test. On Linux it points $KVARN_REGISTRY at a new
// file in its own folder; on Windows it uses the real registry and deletes the driver key after.
class ScopedRegistry {
  public:
    ScopedRegistry();
    ~ScopedRegistry();
    ScopedRegistry(const ScopedRegistry&) = delete;
    ScopedRegistry& operator=(const ScopedRegistry&) = delete;

    void setDword(const std::string& key, const std::string& name, uint32_t value);
    void setString(const std::string& key, const std::string& name, const std::string& value);
    void setBinary(const std::string& key, const std::string& name,
                   const std::vector<uint8_t>& value);
    void remove(const std::string& key, const std::string& name);

    // Reads back a value; empty when missing.
    std::vector<uint8_t> get(const std::string& key, const std::string& name,
                             DWORD* type = nullptr) const;

    // The registry file on Linux (empty on Windows).
    std::string file() const;

  private:
    void set(const std::string& key, const std::string& name, DWORD type, const void* data,
             DWORD size);
    TempDir m_dir;
#ifndef _WIN32
    ScopedEnv m_file;
#endif
};

// The driver's keys for the library prefix "Kvar".
inline const std::string kDebugKey = "Software\\Tarsk\\ScannerDriver\\Kvar\\Debug";
inline const std::string kStubKey = "Software\\Tarsk\\ScannerDriver\\Kvar\\Stub";

// Reads a whole file; empty when it does not exist.
std::string readFile(const std::string& path);

// Reads a file written in text mode with its line ends as "\n" (Windows writes "\r\n").
std::string readTextFile(const std::string& path);

}  // namespace kvarn::test
