// kvarn.conf in SANE's configuration folder: which devices the backend lists.
//   simulator on|off   list the built-in simulator's devices (default on)
//   /dev/...           a device file the library drives in plain mode, one a line
// Blank lines and lines starting with # are skipped.
#pragma once

#include <string>
#include <vector>

namespace kvarn::sane {

struct Config {
    bool simulator = true;
    std::vector<std::string> devices;
};

// From the first kvarn.conf in $SANE_CONFIG_DIR's folders (then /etc/sane.d when the variable
// is unset or ends with ':'); the defaults when there is none.
Config readConfig();

}  // namespace kvarn::sane
