// The filter trace log and the raw dumps of the filters' output.
//
// One process-wide state, zero at load, switched on by logStart / rawStart (the IPMLogStart and
// IPMRawStart exports) when the registry asks for it, never switched off. While a feature is off,
// each call below returns after one flag test: nothing is formatted, nothing is opened. Each
// line is one open-append-close of the file. No lock: filters of one process share the state
// and its indentation.
#pragma once

#include <cstddef>

#include "filter_catalog.h"
#include "kvarn/ipm.h"

#if defined(__GNUC__)
#define KVARN_TRACE_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define KVARN_TRACE_PRINTF(fmt, args)
#endif

namespace kvarn::ipm {

// A filter's dump file name; empty while the filter does not dump.
struct RawDumpName {
    static constexpr size_t kSize = 260;
    char text[kSize] = {};
    bool empty() const { return text[0] == '\0'; }
};

// --- Trace lines (written while the log is on) ---

// "CIpmX::operation()": opens a block when at top level, then indents what follows.
void traceEntry(const char* text);
// traceEntry of "<className>::<operation>()", put together only while the log is on.
void traceOperation(const char* className, const char* operation);
// traceEntry of "<className>::~<className>()".
void traceDestructor(const char* className);
// One line at the current depth. Integers are 32 bits: pass a pointer through traceAddress.
void traceParam(const char* format, ...) KVARN_TRACE_PRINTF(1, 2);
// "Return( S_OK )" or "Return( unKnown Error [<code as unsigned>] )"; answers `code`.
HRESULT traceResult(HRESULT code);
// "Return( <value> )" for the size queries; answers `value`.
DWORD traceValue(DWORD value);
// "Return()" for constructors and destructors.
void traceReturn();

// The low 32 bits of an address, as a trace shows it with "0x%08x".
inline unsigned traceAddress(const void* p) {
    return static_cast<unsigned>(reinterpret_cast<size_t>(p));
}

// --- Raw dumps (written while raw dumps are on) ---

// Called by a filter's initialize: empties `name`, then, when dumps are on and the kind's
// registry counter is set, names the next dump file of the kind, records it in the raw record
// file, deletes an old file of that name and moves the counter on (9999 is followed by 1).
void registerRawDump(int kind, const char* title, DWORD width, DWORD height, DWORD bufferSize,
                     RawDumpName& name);
// registerRawDump with the title "<className>::".
void registerStageDump(int kind, const char* className, DWORD width, DWORD height, DWORD bufferSize,
                       RawDumpName& name);
// Appends delivered lines to the filter's dump file.
void appendRawDump(const RawDumpName& name, const void* data, size_t bytes);

// --- Switching on and off ---

// The IPMLogStart / IPMRawStart exports.
int logStart(const char* fileName, const char* subKey);
int rawStart(const char* fileName, const char* subKey);
// The end markers written when the library is unloaded.
void writeEndMarkers();
// Back to the state of a freshly loaded library (for tests).
void resetTrace();

// Read-only views for tests and diagnostics.
bool traceLogEnabled();
bool traceRawEnabled();
const char* traceLogPath();
const char* traceRawRecordPath();
size_t traceIndentation();

}  // namespace kvarn::ipm
