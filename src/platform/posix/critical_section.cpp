#include <mutex>

#include "platform/platform.h"

namespace plat {

namespace {
std::recursive_mutex* lockOf(LPCRITICAL_SECTION section) {
    return section ? static_cast<std::recursive_mutex*>(section->impl) : nullptr;
}
}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION section) {
    if (section)
        section->impl = new std::recursive_mutex;
}

void EnterCriticalSection(LPCRITICAL_SECTION section) {
    if (auto* lock = lockOf(section))
        lock->lock();
}

void LeaveCriticalSection(LPCRITICAL_SECTION section) {
    if (auto* lock = lockOf(section))
        lock->unlock();
}

void DeleteCriticalSection(LPCRITICAL_SECTION section) {
    if (!section)
        return;
    delete lockOf(section);
    section->impl = nullptr;
}

}  // namespace plat
