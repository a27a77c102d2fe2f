// Windows: the few plat:: calls that are not the system function of the same name.
#include "platform/platform.h"

namespace plat {

// Paths the library builds are already in the form Windows takes.
std::string toNativePath(const char* windowsPath) {
    return windowsPath ? windowsPath : "";
}

FILE* fopen(const char* windowsPath, const char* mode) {
    return std::fopen(windowsPath, mode);
}

// Marked deprecated by newer SDKs; the library wants exactly what it reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
BOOL GetVersionExA(OSVERSIONINFOA* info) {
    return ::GetVersionExA(info);
}
#pragma GCC diagnostic pop

}  // namespace plat
