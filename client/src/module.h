// Shared objects and DLLs by path, for the kit's loaders.
#pragma once

#include <string>

namespace kvarn::client::detail {

// "X.dll" as "X.so" on Linux; other names as they are.
std::string nativeModulePath(const std::string& path);
// The module, or null with `error`.
void* openModule(const std::string& path, std::string& error);
void closeModule(void* module);
void* moduleSymbol(void* module, const char* name);
// Sets `function` to the export `name` of `module`; false when there is none.
template <class Function>
bool resolve(void* module, const char* name, Function& function) {
    function = reinterpret_cast<Function>(moduleSymbol(module, name));
    return function != nullptr;
}
std::string folderSeparator();

}  // namespace kvarn::client::detail
