// kvarn-scan --test: the same page read with many transfer sizes (one row, one row and a byte,
// 2, 3, 7 and 64 rows, the whole page), which must all give the same bytes; and a size below one
// row, which the library must refuse with STATUS_INVALIDPARAM. No read asks for more lines than
// remain.
#pragma once

#include <cstdio>
#include <string>

#include "connection.h"
#include "scan_options.h"

namespace kvarn::scan_tool {

enum class ReadSizeVerdict { kAgree, kDisagree, kRefused, kFailed };

// Prints one line a size and the verdict to `out`; kRefused and kFailed come with `error`.
ReadSizeVerdict runReadSizeTest(const Target& target, ScanOptions options, std::FILE* out,
                                std::string& error);

}  // namespace kvarn::scan_tool
