/* Kvarn scanner simulator (KvarDFIL.dll / KvarDFIL.so): the control interface for tests and tools.
 *
 * The simulator exports the device-filter (DFil...) and stub (stub...) entry points that the scan
 * library loads in its filter and stub modes, and the KvarnSim_ calls below. Reach them through the
 * same loaded module the library uses (load "<system dir>\KvarDFIL.dll" yourself and keep it loaded
 * while you use it, so its state outlives the library's closeDevice). Every call may be made from
 * any thread. State is process-wide: one simulated scanner.
 *
 * What the device does: a control request (IOCTL_WRITE_REGISTERS) announces a command; the host
 * then reads the status bytes; only after good status may it move the announced data (one read or
 * one write). A transfer outside that order fails with ERROR_GEN_FAILURE and counts as a protocol
 * violation. In filter mode a transfer with an OVERLAPPED record completes at once or later, as
 * KVARN_SIM_OPTION_COMPLETION says; later completions set the record's event. */
#ifndef KVARN_SIM_H
#define KVARN_SIM_H

#include <stdint.h>

#include "kvarn/wintypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KVARN_SIM_API_VERSION 1u

/* Options (KvarnSim_SetOption). */
enum {
    KVARN_SIM_OPTION_COMPLETION = 1,       /* KVARN_SIM_COMPLETE_...; default AT_ONCE */
    KVARN_SIM_OPTION_COMPLETION_DELAY = 2, /* ms before a later completion; default 1 */
    KVARN_SIM_OPTION_OPEN_ERROR = 3        /* non-zero: DFilCreateFile fails with this error */
};
enum {
    KVARN_SIM_COMPLETE_AT_ONCE = 0,  /* TRUE at once, event set */
    KVARN_SIM_COMPLETE_LATER = 1,    /* FALSE + ERROR_IO_PENDING, completed by a worker thread */
    KVARN_SIM_COMPLETE_ALTERNATE = 2 /* later, at once, later, ... */
};

/* Transfer phases of one command. */
enum {
    KVARN_SIM_PHASE_COMMAND = 1, /* the control request */
    KVARN_SIM_PHASE_STATUS = 2,  /* the status read */
    KVARN_SIM_PHASE_DATA = 3     /* the data read or write */
};

/* Fault kinds. A fault passes over the first `skip` commands of its opcode (or of every opcode)
 * that it could hit, then hits `times` of them and is used up; times 0 means every time. A data
 * fault counts only commands that reach their data phase. CHECK CONDITION on the k-th READ:
 * opcode 49h, skip k - 1, times 1. */
enum {
    KVARN_SIM_FAULT_STATUS = 1, /* status byte `status`, second byte `flags` (08h, 09h...) */
    KVARN_SIM_FAULT_CHECK_CONDITION = 2, /* status 02h; the next REQUEST SENSE returns `sense` */
    KVARN_SIM_FAULT_SHORT_DATA = 3,      /* the data phase moves only `bytes` bytes */
    KVARN_SIM_FAULT_LONG_DATA = 4,       /* the data phase reports `bytes` more than were asked
                                            for (writing only what fits) */
    KVARN_SIM_FAULT_STATUS_LENGTH = 5,   /* the status phase reports `bytes` bytes (e.g. 1 or 3),
                                            writing only what fits */
    KVARN_SIM_FAULT_FAIL = 6,            /* the transfer of `phase` fails at once with `error` */
    KVARN_SIM_FAULT_STALL = 7,           /* the transfer of `phase` never completes; with an
                                            OVERLAPPED record it ends only by DFilCancelIo or
                                            DFilCloseHandle, without one it fails with
                                            ERROR_TIMEOUT */
    KVARN_SIM_FAULT_GONE = 8             /* the device is unplugged at the command phase: this
                                            and every later transfer fails at once with `error`
                                            (0 gives ERROR_DEVICE_NOT_CONNECTED) until
                                            KvarnSim_Reset */
};

#define KVARN_SIM_ANY_OPCODE 0x100u

typedef struct KvarnSimFault {
    uint32_t kind;     /* KVARN_SIM_FAULT_... */
    uint32_t opcode;   /* 00h-FFh, or KVARN_SIM_ANY_OPCODE */
    uint32_t times;    /* commands it hits; 0 = all */
    uint32_t phase;    /* FAIL, STALL: KVARN_SIM_PHASE_... */
    uint32_t status;   /* STATUS: the status byte */
    uint32_t flags;    /* STATUS, CHECK_CONDITION: the second status byte */
    uint32_t bytes;    /* SHORT_DATA, LONG_DATA, STATUS_LENGTH */
    uint32_t error;    /* FAIL: Win32 error code; 0 gives ERROR_GEN_FAILURE */
    uint8_t sense[18]; /* CHECK_CONDITION: the REQUEST SENSE data */
    uint32_t skip;     /* commands passed over before the first hit */
} KvarnSimFault;

/* What the device saw of one command. */
#define KVARN_SIM_NO_STATUS 0xFFFFFFFFu
typedef struct KvarnSimCommand {
    uint32_t opcode;       /* high byte of the request index */
    uint32_t index;        /* IO_BLOCK uIndex */
    uint32_t offset;       /* IO_BLOCK uOffset */
    uint32_t blockLength;  /* IO_BLOCK uLength */
    uint8_t block[8];      /* the first bytes of the IO_BLOCK data */
    uint32_t controlSize;  /* input size of the control request */
    uint32_t statusLength; /* announced status length */
    uint32_t dataLength;   /* announced data length */
    uint32_t status;       /* status byte answered, KVARN_SIM_NO_STATUS before the status phase */
    uint32_t flags;        /* second status byte answered */
    uint32_t dataPhase;    /* 0 none, 1 data in (device to host), 2 data out */
    uint32_t dataBytes;    /* bytes moved in the data phase */
    uint32_t cancelled;    /* transfers of this command that were cancelled */
    uint32_t viaStub;      /* 1 when it came through a stub entry point */
} KvarnSimCommand;

/* Back to the power-on state: default model and options, no faults, empty record and event
 * queue; pending transfers end as cancelled (ERROR_OPERATION_ABORTED). Open handles stay valid.
 * The default model is "scanner": the scanner of kvarn/sim_model.h that the registry describes. */
void KvarnSim_Reset(void);
BOOL KvarnSim_SetOption(uint32_t option, uint32_t value);
uint32_t KvarnSim_GetOption(uint32_t option);
/* Selects the device model answering the commands: "scanner" (the default), a profile of
 * kvarn/sim_model.h by name, or "zero" (good status for every command, zeroed data). */
BOOL KvarnSim_SelectModel(const char* name);

BOOL KvarnSim_AddFault(const KvarnSimFault* fault);
void KvarnSim_ClearFaults(void);

/* Queues an interrupt event (e.g. a button press) for IOCTL_WAIT_ON_DEVICE_EVENT; a pending wait
 * receives it at once. */
BOOL KvarnSim_PushEvent(const void* bytes, uint32_t size);

/* The record of commands received, oldest first. */
uint32_t KvarnSim_GetCommandCount(void);
BOOL KvarnSim_GetCommand(uint32_t index, KvarnSimCommand* command);
/* Copies up to `size` data-out bytes of command `index`; answers how many it has. */
uint32_t KvarnSim_GetCommandData(uint32_t index, void* buffer, uint32_t size);
void KvarnSim_ClearRecord(void);
/* Transfers that arrived outside the command/status/data order. */
uint32_t KvarnSim_GetViolationCount(void);

/* Transfers (and event waits) now pending in filter mode. */
uint32_t KvarnSim_GetPendingCount(void);
/* Waits up to `milliseconds` until at least `count` transfers are pending. */
BOOL KvarnSim_WaitForPending(uint32_t count, uint32_t milliseconds);

/* A hook on the device's answers, for fuzzing: called for every status read and every data
 * transfer once the model and the injected faults have made the answer, under the device's lock
 * (so it must not call this interface). For a read it may rewrite the answer's bytes, their
 * number (up to the host's buffer) and the count reported (a count the buffer holds is what
 * arrives: bytes past the answer arrive as zeros); for a write only the count reported.
 * A status it rewrites is the one the device goes by: good status opens the data phase. */
typedef struct KvarnSimReply {
    uint32_t opcode;    /* the command's opcode */
    uint32_t phase;     /* KVARN_SIM_PHASE_STATUS or KVARN_SIM_PHASE_DATA */
    uint32_t dataOut;   /* 1 for a write (bytes is null) */
    uint32_t announced; /* the length the command phase announced for this phase */
    uint8_t* bytes;     /* reads: the answer, with room for `capacity` bytes */
    uint32_t size;      /* bytes answered (reads) or taken (writes) */
    uint32_t capacity;  /* reads: the host's buffer size */
    uint32_t reported;  /* the count the transfer reports */
} KvarnSimReply;
typedef void (*KvarnSimReplyHook)(void* context, KvarnSimReply* reply);
/* Installs `hook` with its `context` (null removes it); KvarnSim_Reset removes it too. */
BOOL KvarnSim_SetReplyHook(KvarnSimReplyHook hook, void* context);
typedef BOOL (*PFN_KvarnSim_SetReplyHook)(KvarnSimReplyHook hook, void* context);

/* All of the above in one table, for callers that resolve a single name. */
typedef struct KvarnSimApi {
    uint32_t version;
    uint32_t size;
    void (*Reset)(void);
    BOOL (*SetOption)(uint32_t option, uint32_t value);
    uint32_t (*GetOption)(uint32_t option);
    BOOL (*SelectModel)(const char* name);
    BOOL (*AddFault)(const KvarnSimFault* fault);
    void (*ClearFaults)(void);
    BOOL (*PushEvent)(const void* bytes, uint32_t size);
    uint32_t (*GetCommandCount)(void);
    BOOL (*GetCommand)(uint32_t index, KvarnSimCommand* command);
    uint32_t (*GetCommandData)(uint32_t index, void* buffer, uint32_t size);
    void (*ClearRecord)(void);
    uint32_t (*GetViolationCount)(void);
    uint32_t (*GetPendingCount)(void);
    BOOL (*WaitForPending)(uint32_t count, uint32_t milliseconds);
} KvarnSimApi;

/* The table for `version` (KVARN_SIM_API_VERSION), or null when the module does not have it. */
const KvarnSimApi* KvarnSim_GetApi(uint32_t version);
typedef const KvarnSimApi* (*PFN_KvarnSim_GetApi)(uint32_t version);

#ifdef __cplusplus
}
#endif

#endif /* KVARN_SIM_H */
