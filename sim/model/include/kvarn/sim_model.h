/* Kvarn scanner simulator: the device model's part of the control interface.
 *
 * The simulated scanner is configured by profiles (named device configurations). The default
 * model, "scanner", plugs in the profile named by the registry value SimProfile under the
 * driver's Stub key and follows it when it changes; a missing or unknown name plugs in "duplex"
 * (KvarnSim_GetDeviceState names the profile in use). SimFeederPages (DWORD) there sets the
 * sheets in the feeder. KvarnSim_SelectModel(name) of kvarn/sim.h selects a profile by name
 * instead. Selecting a profile plugs in a fresh device of that kind (power-on state, feeder
 * loaded).
 *
 * The device tells its openers apart by handle. RESERVE UNIT reserves it for the opener that sent
 * it; while reserved, every other opener's command but INQUIRY, REQUEST SENSE and RELEASE UNIT is
 * answered with status 18h (RESERVATION CONFLICT), and its RELEASE UNIT changes nothing. The
 * reservation ends with the owner's RELEASE UNIT or when the owner's handle is closed
 * (DFilCloseHandle, stubCloseHandle). Sense data is kept per opener. The calls below may be made
 * from any thread. */
#ifndef KVARN_SIM_MODEL_H
#define KVARN_SIM_MODEL_H

#include <stdint.h>

#include "kvarn/sim.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the device holds now. */
typedef struct KvarnSimDeviceState {
    char profile[32];          /* name of the plugged-in profile */
    uint32_t feederSelected;   /* 1 after a MODE SELECT of the feeder page */
    uint32_t duplex;           /* both sides, from the feeder page */
    uint32_t reverse;          /* reverse feeding, from the feeder page */
    uint32_t measurementUnit;  /* from the measurement-unit page, else the profile's */
    uint32_t reserved;         /* 1 while RESERVE UNIT holds the device */
    uint32_t feederPages;      /* sheets in the feeder; the paper flag is set while above 0 */
    uint32_t wakeups;          /* WAKEUP commands taken */
    uint32_t initializations;  /* SCANNER INITIALIZE commands taken */
    uint32_t buttonNameLength; /* bytes of the last CMD_BUTTON_NAME */
} KvarnSimDeviceState;

/* One built-in profile. */
typedef struct KvarnSimProfileInfo {
    char name[32];
    char description[96];
    uint32_t olderGeneration; /* 1: short blocks; the library needs bMirovel for it */
    uint32_t hasFeeder;
    uint32_t duplex;
} KvarnSimProfileInfo;

/* The built-in profiles: how many, and each by index (texts zero-terminated). */
uint32_t KvarnSim_GetProfileCount(void);
BOOL KvarnSim_GetProfileInfo(uint32_t index, KvarnSimProfileInfo* info);

BOOL KvarnSim_GetDeviceState(KvarnSimDeviceState* state);
/* Copies up to `size` bytes of the last CMD_BUTTON_NAME data; answers how many it holds. */
uint32_t KvarnSim_GetButtonName(void* buffer, uint32_t size);
/* Loads the feeder with `pages` sheets (0 empties it). FALSE without a feeder. */
BOOL KvarnSim_SetFeederPages(uint32_t pages);

/* The scan side: the window the device accepted (SET WINDOW), the page of the last SCAN and
 * the data it sends. All sizes are the device's: the window at the accepted resolution, and the
 * rows and lines the transfer carries (row padding and line-gap lines included). */
typedef struct KvarnSimScanInfo {
    uint32_t windowSet;   /* 1 after an accepted SET WINDOW */
    uint32_t resolutionX; /* accepted resolution, dpi */
    uint32_t resolutionY;
    uint32_t imageCode;       /* accepted image code (GET WINDOW byte 25) */
    uint32_t colourClass;     /* 0 bitonal, 2 gray, 5 colour */
    uint32_t jpegLevel;       /* 0 raw data; 1, 2, 3: JPEG at level H, M, L */
    uint32_t planes;          /* 1: colour plane by plane */
    uint32_t width;           /* pixels of the window */
    uint32_t height;          /* lines of the window */
    uint32_t rowBytes;        /* bytes of a window row (KvarnSim_GetPageLine) */
    uint32_t padding;         /* bytes added to every row to reach the boundary */
    uint32_t gapLines;        /* lines blue trails red (green trails by half of them) */
    uint32_t acquireRowBytes; /* rowBytes + padding */
    uint32_t acquireHeight;   /* height + gapLines */
    uint32_t scanning;        /* 1 from SCAN until the page's last byte was read */
    uint32_t pages;           /* pages scanned since the profile was plugged in */
    uint32_t pageNumber;      /* number drawn on the last page (its position in the batch) */
    uint32_t backSide;        /* 1: the last page was the back side of a duplex sheet */
    uint32_t reads;           /* READ commands that moved data for this page */
    uint32_t bytesSentLow;    /* READ bytes of this page */
    uint32_t bytesSentHigh;
    uint32_t gammaLength; /* bytes of the last SEND block (KvarnSim_GetGamma) */
} KvarnSimScanInfo;

BOOL KvarnSim_GetScanInfo(KvarnSimScanInfo* info);
/* Line `line` of the last page scanned, as the device made it before laying it out for the
 * transfer (no padding, no line gap, colour pixel by pixel, no JPEG): RGB for colour, a byte per
 * pixel for gray, packed bits (first pixel in bit 7; a set bit is dark unless SET WINDOW asked
 * for reverse, byte 29 bit 7) for bitonal, each through the device's gamma tables when it applies
 * them (gamma type other than 255; gray through the first table). Answers rowBytes; copies the
 * line when `size` holds it. 0 without a page or for a line past its end. */
uint32_t KvarnSim_GetPageLine(uint32_t line, void* buffer, uint32_t size);
/* Copies up to `size` bytes of the last SEND block (the gamma tables); answers its length. */
uint32_t KvarnSim_GetGamma(void* buffer, uint32_t size);

typedef uint32_t (*PFN_KvarnSim_GetProfileCount)(void);
typedef BOOL (*PFN_KvarnSim_GetProfileInfo)(uint32_t, KvarnSimProfileInfo*);
typedef BOOL (*PFN_KvarnSim_GetDeviceState)(KvarnSimDeviceState*);
typedef uint32_t (*PFN_KvarnSim_GetButtonName)(void*, uint32_t);
typedef BOOL (*PFN_KvarnSim_SetFeederPages)(uint32_t);
typedef BOOL (*PFN_KvarnSim_GetScanInfo)(KvarnSimScanInfo*);
typedef uint32_t (*PFN_KvarnSim_GetPageLine)(uint32_t, void*, uint32_t);
typedef uint32_t (*PFN_KvarnSim_GetGamma)(void*, uint32_t);

#ifdef __cplusplus
}
#endif

#endif /* KVARN_SIM_MODEL_H */
