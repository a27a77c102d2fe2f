// The server's log: one line a message on standard error, each whole (writers from several
// threads never mix). Level 0 errors, 1 events (the default), 2 every request, 3 details.
#pragma once

#include <string>

namespace kvarn::escl {

void setLogLevel(int level);
int logLevel();
// Writes "kvarn-escl: " + text when `level` is at most the log level.
void logLine(int level, const std::string& text);

}  // namespace kvarn::escl
