/* Windows base types used by the public headers. On Windows they come from <windows.h>; elsewhere
 * they are declared here with the same widths, so a caller's code reads the same on both. */
#ifndef KVARN_WINTYPES_H
#define KVARN_WINTYPES_H

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <stdint.h>

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef int32_t LONG;
typedef int32_t BOOL;
typedef uint32_t DWORD;
typedef void* HANDLE;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#endif

#endif /* KVARN_WINTYPES_H */
