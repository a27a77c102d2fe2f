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

typedef uint32_t (*PFN_KvarnSim_GetProfileCount)(void);
typedef BOOL (*PFN_KvarnSim_GetProfileInfo)(uint32_t, KvarnSimProfileInfo*);
typedef BOOL (*PFN_KvarnSim_GetDeviceState)(KvarnSimDeviceState*);
typedef uint32_t (*PFN_KvarnSim_GetButtonName)(void*, uint32_t);
typedef BOOL (*PFN_KvarnSim_SetFeederPages)(uint32_t);

#ifdef __cplusplus
}
#endif

#endif /* KVARN_SIM_MODEL_H */
