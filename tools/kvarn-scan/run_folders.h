// The run's folders (Linux: the registry copy's and the library's work folder, which the caller
// kit makes and removes) are also removed when the process is ended by Ctrl-C, SIGTERM or SIGHUP,
// which then exits with 128 + the signal number.
#pragma once

#include <string>

namespace kvarn::scan_tool {

// Removes `path` with everything in it should an ending signal come; at most two folders.
void armRunFolder(const std::string& path);
// The normal way out removes the folders: the signals no longer need to. Blocks the ending
// signals until `endRemoval()`, so that no handler ends the process half way.
void beginRemoval();
void endRemoval();

// Removes the armed folders now, from a signal handler too (async-signal-safe).
void removeRunFolderNow();

}  // namespace kvarn::scan_tool
