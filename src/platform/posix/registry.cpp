// Registry calls on HKEY_LOCAL_MACHINE. An HKEY names an open key (its path and the access it
// was opened with); HKEY_LOCAL_MACHINE itself is always open. Other hives are not kept.
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/posix/registry_store.h"

namespace plat::posix {

namespace {

constexpr DWORD kCreatedNewKey = 1;
constexpr DWORD kOpenedExistingKey = 2;

// What an HKEY stands for. The access is the mask given at opening, which the value calls check
// before they read or change anything.
struct OpenKey {
    std::string path;  // normalised, relative to HKEY_LOCAL_MACHINE
    REGSAM access;
};

// Maps HKEY values to open keys. The mutex guards only this table; the registry's contents are
// reached through RegistryStore.
class KeyTable {
  public:
    HKEY add(OpenKey key) {
        std::lock_guard<std::mutex> hold(mutex_);
        uintptr_t value = next_;
        next_ += 4;
        // Keep clear of the predefined keys' values.
        if (next_ >= 0x80000000u && next_ < 0x80001000u)
            next_ = 0x80001000u;
        keys_.emplace(value, std::move(key));
        return reinterpret_cast<HKEY>(value);
    }
    bool find(HKEY handle, OpenKey* key) {
        // The predefined key has no entry, so it is answered before the lookup: the empty path is
        // the root and the access is full.
        if (handle == HKEY_LOCAL_MACHINE) {
            *key = OpenKey{"", KEY_ALL_ACCESS};
            return true;
        }
        // The entry is copied out under the lock, so a caller's copy stays usable if another
        // thread closes the handle meanwhile.
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = keys_.find(reinterpret_cast<uintptr_t>(handle));
        if (it == keys_.end())
            return false;
        *key = it->second;
        return true;
    }
    bool remove(HKEY handle) {
        std::lock_guard<std::mutex> hold(mutex_);
        return keys_.erase(reinterpret_cast<uintptr_t>(handle)) != 0;
    }

  private:
    std::mutex mutex_;
    std::unordered_map<uintptr_t, OpenKey> keys_;
    uintptr_t next_ = 0x1000;
};

KeyTable& keys() {
    static auto* table = new KeyTable;
    return *table;
}

// Joins with a backslash only when both sides have text: "A\B" and "C" give "A\B\C". A null or
// empty subkey yields the parent itself, and a parent at the root adds no leading separator.
std::string childPath(const std::string& parent, LPCSTR subKey) {
    std::string child = normalizeKeyPath(subKey ? subKey : "");
    if (parent.empty())
        return child;
    return child.empty() ? parent : parent + "\\" + child;
}

// A null name and an empty one select the same value.
std::string_view valueName(LPCSTR name) {
    return name ? std::string_view(name) : "";
}

}  // namespace

}  // namespace plat::posix

namespace plat {

using posix::keys;
using posix::OpenKey;
using posix::RegistryDocument;
using posix::RegistryStore;

// Resolves the parent handle to a path, appends the subkey and issues a new handle if that key
// exists. The result is cleared first, so later failures leave it null.
LSTATUS RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, REGSAM access, PHKEY result) {
    if (result == nullptr)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    OpenKey parent;
    if (!keys().find(key, &parent))
        return ERROR_INVALID_HANDLE;
    std::string path = posix::childPath(parent.path, subKey);
    if (!RegistryStore::instance().current()->keyExists(path))
        return ERROR_FILE_NOT_FOUND;
    *result = keys().add(OpenKey{path, access});
    return ERROR_SUCCESS;
}

LSTATUS RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD, LPSTR, DWORD, REGSAM access,
                        LPSECURITY_ATTRIBUTES, PHKEY result, LPDWORD disposition) {
    // Unlike RegOpenKeyExA, a null subkey is refused here.
    if (result == nullptr || subKey == nullptr)
        return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    OpenKey parent;
    if (!keys().find(key, &parent))
        return ERROR_INVALID_HANDLE;
    std::string path = posix::childPath(parent.path, subKey);
    bool created = false;
    // A key that exists already needs no write (and no write access to the file).
    if (!RegistryStore::instance().current()->keyExists(path)) {
        LSTATUS status =
            RegistryStore::instance().modify([&](RegistryDocument& document, bool& write) {
                // Checked before creating, so a path the document cannot hold is reported as a bad
                // parameter and leaves created false.
                if (!document.canHold(path))
                    return ERROR_INVALID_PARAMETER;
                // One result feeds both flags. Another thread may have created the key since the
                // check above, so the disposition follows what createKey reports here and not that
                // earlier look.
                created = write = document.createKey(path);
                return ERROR_SUCCESS;
            });
        if (status != ERROR_SUCCESS)
            return status;
    }
    if (disposition)
        *disposition = created ? posix::kCreatedNewKey : posix::kOpenedExistingKey;
    *result = keys().add(OpenKey{path, access});
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataSize) {
    OpenKey open;
    if (!keys().find(key, &open))
        return ERROR_INVALID_HANDLE;
    // The handle is judged first, then the parameters, then the access. A buffer without a size is
    // refused because its length would be unknown.
    if (reserved != nullptr || (data != nullptr && dataSize == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    if (!(open.access & KEY_QUERY_VALUE))
        return ERROR_ACCESS_DENIED;
    auto document = RegistryStore::instance().current();
    const posix::RegistryValue* value = document->findValue(open.path, posix::valueName(valueName));
    if (!value)
        return ERROR_FILE_NOT_FOUND;
    // Set before the size check, so the caller learns the type even when the buffer turns out too
    // small.
    if (type)
        *type = value->type;
    const DWORD size = static_cast<DWORD>(value->data.size());
    LSTATUS status = ERROR_SUCCESS;
    if (data != nullptr) {
        // A 10-byte value and a 4-byte buffer give ERROR_MORE_DATA with the buffer untouched and
        // the size set to 10, so the caller can retry.
        if (*dataSize < size) {
            status = ERROR_MORE_DATA;
        } else if (size > 0) {
            std::memcpy(data, value->data.data(), size);
        }
    }
    // Reports the full size on success too. With a null data pointer this is a pure size query
    // that returns ERROR_SUCCESS.
    if (dataSize)
        *dataSize = size;
    return status;
}

LSTATUS RegSetValueExA(HKEY key, LPCSTR valueName, DWORD, DWORD type, const BYTE* data,
                       DWORD dataSize) {
    OpenKey open;
    if (!keys().find(key, &open))
        return ERROR_INVALID_HANDLE;
    // Null data is accepted with a size of zero, which stores an empty value.
    if (data == nullptr && dataSize > 0)
        return ERROR_INVALID_PARAMETER;
    if (!(open.access & KEY_SET_VALUE))
        return ERROR_ACCESS_DENIED;
    // The bytes are copied as given, without checking them against the type or adding a
    // terminator.
    posix::RegistryValue value;
    value.type = type;
    if (dataSize > 0)
        value.data.assign(data, data + dataSize);
    return RegistryStore::instance().modify([&](RegistryDocument& document, bool& write) {
        // A name or key the file cannot hold would be written as another one.
        write = document.setValue(open.path, posix::valueName(valueName), value);
        return write ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
    });
}

LSTATUS RegDeleteValueA(HKEY key, LPCSTR valueName) {
    OpenKey open;
    if (!keys().find(key, &open))
        return ERROR_INVALID_HANDLE;
    if (!(open.access & KEY_SET_VALUE))
        return ERROR_ACCESS_DENIED;
    // Nothing to write (and no write access needed) when the value is not there.
    if (!RegistryStore::instance().current()->findValue(open.path, posix::valueName(valueName))) {
        return ERROR_FILE_NOT_FOUND;
    }
    // The value may have gone since the check above, so deleteValue's own result decides both the
    // write flag and the status.
    return RegistryStore::instance().modify([&](RegistryDocument& document, bool& write) {
        write = document.deleteValue(open.path, posix::valueName(valueName));
        return write ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
}

LSTATUS RegCloseKey(HKEY key) {
    // The predefined key has no table entry to remove, so closing it succeeds and leaves it
    // usable. Closing an issued handle twice fails the second time.
    if (key == HKEY_LOCAL_MACHINE)
        return ERROR_SUCCESS;
    return keys().remove(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // namespace plat
