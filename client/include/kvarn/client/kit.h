// The caller kit in one include: the library and the simulator loaded, the registry copy with the
// mode switches, the session, scan requests, the page reader and status words.
#pragma once

#include "kvarn/client/button_watch.h"
#include "kvarn/client/library.h"
#include "kvarn/client/page_reader.h"
#include "kvarn/client/private_folder.h"
#include "kvarn/client/registry_copy.h"
#include "kvarn/client/scan_request.h"
#include "kvarn/client/session.h"
#include "kvarn/client/simulator.h"
#include "kvarn/client/status_text.h"
