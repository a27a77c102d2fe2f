// kvarn.conf in SANE's configuration folder: which devices the backend lists.
//   simulator on|off   list the built-in simulator's devices (default on)
//   /dev/...           a device file the library drives in plain mode, one a line
// Blank lines and lines starting with # are skipped. Only a regular file of at most
// kMaxConfigBytes is read; anything else (a FIFO, a device, a larger file) counts as no file.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kvarn::sane {

inline constexpr size_t kMaxConfigBytes = 64u << 10;

struct Config {
    bool simulator = true;
    std::vector<std::string> devices;
};

// From the first kvarn.conf in $SANE_CONFIG_DIR's folders (then /etc/sane.d when the variable
// is unset or ends with ':'); the defaults when there is none.
Config readConfig();
// The configuration a file's text gives (`where` names it in the debug output).
Config parseConfig(const std::string& text, const std::string& where);

}  // namespace kvarn::sane
