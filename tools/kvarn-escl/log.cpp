#include "log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace kvarn::escl {

namespace {

std::atomic<int> g_level{1};
std::mutex g_write;

}  // namespace

void setLogLevel(int level) {
    g_level = level;
}

int logLevel() {
    return g_level;
}

void logLine(int level, const std::string& text) {
    if (level > g_level)
        return;
    const std::string line = "kvarn-escl: " + text + "\n";
    const std::lock_guard<std::mutex> lock(g_write);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace kvarn::escl
