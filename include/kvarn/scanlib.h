/* Kvarn scan library: the command interface of KvarnScan.dll / KvarnScan.so.
 *
 * A caller fills a SCANLIBParam block, calls TarskSCANLIB with a command code and reads the result
 * (status, sense words and the command's outputs) from the same block. Commands run one at a time
 * on the caller's thread; the library keeps the block's address only while a command runs. */
#ifndef KVARN_SCANLIB_H
#define KVARN_SCANLIB_H

#include <stddef.h>
#include <stdint.h>

#include "kvarn/wintypes.h"

/* The library's version; the same as the version of the package it comes in. */
#define KVARN_VERSION_MAJOR 0
#define KVARN_VERSION_MINOR 1
#define KVARN_VERSION_PATCH 0
#define KVARN_VERSION "0.1.0"

#ifdef __cplusplus
extern "C" {
#endif

/* Command codes (signed 16-bit). */
enum {
    kInitializeSCANLIB = 1,
    kDisposeSCANLIB = 2,
    kDeviceSearchSCANLIB = 3,
    kDeviceAllSearchSCANLIB = 4, /* always refused */
    kGetParametersSCANLIB = 5,
    kReadControllSCANLIB = 6, /* always refused */
    kReadDataSCANLIB = 7,
    kScannerResetSCANLIB = 8,
    kGetScannerModeSCANLIB = 9,
    kSetScannerReflSCANLIB = 10,
    kSetScannerADFSCANLIB = 11,
    kScannerReadyADFSCANLIB = 12,
    kSetToStartSCANLIB = 13,
    kScannerReserveSCANLIB = 14,
    kScannerReleaseSCANLIB = 15,
    kScannerWarmingUpSCANLIB = 16,
    kReserveUSBCompositeSCANLIB = 17,
    kReleaseUSBCompositeSCANLIB = 18,
    kPrepareToStartSCANLIB = 19,
    kLoadSTIDDISCANLIB = 20,
    kLockSTIDDISCANLIB = 21,
    kUnLockSTIDDISCANLIB = 22,
    kUnLoadSTIDDISCANLIB = 23,
    kGetICCProfileSCANLIB = 24,
    kTransferReadySCANLIB = 25,
    kReserveNDeviceSCANLIB = 26,
    kReleaseNDeviceSCANLIB = 27,
    kPollingNDeviceSCANLIB = 28,
    kSetButtonNameSCANLIB = 29,
    kGetScanSetupSCANLIB = 30,
    kConfirmEventPortSCANLIB = 31, /* always refused */
    kShadingWaitSCANLIB = 32,
    kNewKvarnCommandSCANLIB = 100
};

/* Result of a command, in SCANLIBParam.status. 2, 8, 9, 24 and 25 are the device's status byte;
 * 240 and up are set by the library. */
typedef uint16_t ScanStatus;
enum {
    STATUS_GOOD = 0,
    STATUS_CHECKCONDITION = 2,
    STATUS_BUSY = 8,
    STATUS_BUSY_STILOOP = 9,
    STATUS_RESERVATIONCONFLICT = 24,
    STATUS_NOTPULLSCANMODE = 25,
    STATUS_MEMORYERROR = 240,
    STATUS_IOERROR = 241,
    STATUS_INVALIDPARAM = 242,
    STATUS_NOFILEERROR = 243,
    STATUS_CREATEFILEERROR = 244,
    STATUS_TRANSFERNOTREADY = 245,
    STATUS_NOTEVENTPORT = 246
};

/* The scan request, copied whole by kSetToStartSCANLIB. Offsets are relative to the request. */
typedef struct SCANLIBScanRequest {
    struct {
        uint16_t xUnused; /* only the upper 16 bits carry the resolution */
        int16_t x;
        uint16_t yUnused;
        int16_t y;
    } fResolution;    /* 0x00 dots per inch */
    uint8_t gap08[4]; /* 0x08 */
    struct {
        int32_t x, y, w, h;
    } fArea;                /* 0x0c in 1/1200 inch */
    uint8_t fWindowByte22;  /* 0x1c copied to byte 22 of the window descriptor */
    uint8_t gap1d[9];       /* 0x1d */
    int16_t fThreshold;     /* 0x26 */
    int16_t fCMode;         /* 0x28 colour mode */
    int16_t fBitsPerPixel;  /* 0x2a */
    uint16_t fWindowWord27; /* 0x2c copied to bytes 27-28 of the window descriptor */
    int16_t fReverseImage;  /* 0x2e */
    int16_t fWindowFlag30;  /* 0x30 bit 0 copied to byte 30 of the window descriptor */
    int16_t fWindowBits40;  /* 0x32 copied to bits 7-6 of byte 40 of the descriptor */
    int16_t fLampColor;     /* 0x34 */
    int16_t fDraft;         /* 0x36 */
    uint8_t gap38[26];      /* 0x38 */
    struct {
        int16_t num, size;
    } fGamma;                  /* 0x52 gamma table count and size */
    uint8_t gap56[26];         /* 0x56 */
    void* fGammaData;          /* 0x70 the caller's gamma tables */
    uint8_t gap78[2];          /* 0x78 */
    int16_t fBGRemoval;        /* 0x7a */
    int16_t fSegmentation;     /* 0x7c */
    int16_t fDynamicThreshold; /* 0x7e */
    uint32_t fCompressionXfer; /* 0x80 0 none, 1-3 JPEG levels */
    uint8_t gap84[2];          /* 0x84 */
    int16_t fRotate;           /* 0x86 0, 90, 180 or 270 */
    int16_t fWIA;              /* 0x88 */
    uint8_t gap8a[6];          /* 0x8a */
    const char* fszWorkDir;    /* 0x90 work directory for temporary image files */
} SCANLIBScanRequest;

/* The caller-owned parameter block of every command. Byte offsets are part of the binary
 * interface; bytes the library does not use are left untouched. */
typedef struct SCANLIBParam {
    uint8_t gap000[8];
    SCANLIBScanRequest fScannerCmd; /* 0x008 */

    /* Scanner mode block, written by kGetScannerModeSCANLIB. */
    uint16_t MeasuementUnit; /* 0x0a0 */
    uint16_t type;           /* 0x0a2 feeder kind, 0 = none */
    uint16_t ready;          /* 0x0a4 */
    uint16_t mode;           /* 0x0a6 */
    uint16_t spfType;        /* 0x0a8 */
    uint16_t both;           /* 0x0aa duplex */
    uint16_t reverse;        /* 0x0ac */
    uint16_t SPFPaperHold;   /* 0x0ae */
    uint16_t traytype;       /* 0x0b0 */
    uint16_t paperStack;     /* 0x0b2 */
    uint8_t gap0b4[20];
    uint32_t maxXsizePlaten;                                                   /* 0x0c8 */
    uint32_t maxYsizePlaten;                                                   /* 0x0cc */
    uint32_t maxXsizeSPF;                                                      /* 0x0d0 */
    uint32_t maxYsizeSPF;                                                      /* 0x0d4 */
    uint16_t basicResoX, basicResoY;                                           /* 0x0d8 */
    uint16_t maxResoX, maxResoY;                                               /* 0x0dc */
    uint16_t minResoX, minResoY;                                               /* 0x0e0 */
    uint32_t platenVoidTop, platenVoidBottom, platenVoidLeft, platenVoidRight; /* 0x0e4 */
    uint32_t spfVoidTop, spfVoidBottom, spfVoidLeft, spfVoidRight;             /* 0x0f4 */
    uint16_t jpegColorH, jpegColorM, jpegColorL, jpegColorLL;                  /* 0x104 */
    uint16_t jpegGrayH, jpegGrayM, jpegGrayL, jpegGrayLL;                      /* 0x10c */
    uint16_t MH, MR, MMR;                                                      /* 0x114 */
    uint16_t IMC;                                                              /* 0x11a */
    uint16_t BR, Segment, DT;                                                  /* 0x11c */
    uint16_t W, B, R, G; /* 0x122 lamp colours */
    uint8_t gap12a[6];

    uint16_t fDeviceCount; /* 0x130 */
    uint16_t fDeviceIndex; /* 0x132 */
    uint8_t gap134[12];
    char fDeviceName[28]; /* 0x140 vendor(8) product(16) revision(4), not terminated */
    uint8_t gap15c[20];
    char* fICCProfileName; /* 0x170 receives the colour profile file name */
    uint8_t gap178[2];
    uint16_t BusSpeed; /* 0x17a */
    uint8_t gap17c[52];

    void* fDataBuffer;      /* 0x1b0 kReadDataSCANLIB destination */
    uint32_t fTransferSize; /* 0x1b8 */
    uint32_t fRowbytes;     /* 0x1bc */
    uint8_t gap1c0[4];
    uint32_t fTotalLines;          /* 0x1c4 */
    uint32_t fActualTransferCount; /* 0x1c8 */
    uint32_t reserved1cc;          /* 0x1cc */
    uint8_t gap1d0[8];

    ScanStatus status;       /* 0x1d8 */
    uint16_t senseKey;       /* 0x1da */
    uint16_t senseCode;      /* 0x1dc */
    uint16_t senseQualifier; /* 0x1de */
    uint16_t reserved1e0[2]; /* 0x1e0 written as 0 with the device's status */
    uint32_t fWidth;         /* 0x1e4 */
    uint32_t fHeight;        /* 0x1e8 */
    int16_t fProgress;       /* 0x1ec percent, -1 when not reported */
    uint8_t gap1ee[2];
    void* fScanSetupData;    /* 0x1f0 */
    uint32_t fScanSetupSize; /* 0x1f8 */
    uint8_t gap1fc[4];
    void* fButtonNameData;    /* 0x200 */
    uint32_t fButtonNameSize; /* 0x208 */
} SCANLIBParam;

/* Runs one command on the library's scanner object. The result carries no information: read
 * status and the sense words from the block. A null block is ignored. */
int TarskSCANLIB(short command, SCANLIBParam* param);

/* Opens the device port every command uses. Returns 1 and the handle, or 0 and an invalid handle.
 */
BOOL openDevice(const char* devicePath, HANDLE* handle);

/* Closes the library's device port, whatever handle is passed. openDevice and closeDevice may be
 * called from any threads: they run one at a time. */
BOOL closeDevice(HANDLE handle);

/* Waits for one device event (a button press) into buffer, typically on a thread of the caller's
 * own while commands run on another. The wait ends on the event, on abortEvent, or on closeDevice,
 * which ends every wait in progress before it closes the port; *transferred is 0 after an abort
 * or a close. Returns 0 on failure, or at once when the port is not open. Let every wait return
 * before the library is unloaded: unloading cancels a pending wait too, but its thread would then
 * return through code that is being unloaded. */
BOOL waitOnDevice(HANDLE abortEvent, void* buffer, DWORD bufferSize, DWORD* transferred);

#ifndef _WIN32
/* Events for a caller without Windows, to abort waitOnDevice with (kvarn-platform). */
HANDLE KvarnCreateEvent(BOOL manualReset, BOOL initialState);
BOOL KvarnSetEvent(HANDLE event);
BOOL KvarnCloseHandle(HANDLE handle);
#endif

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#define KVARN_STATIC_ASSERT static_assert
#else
#define KVARN_STATIC_ASSERT _Static_assert
#endif
#define KVARN_CHECK_OFFSET(field, offset) \
    KVARN_STATIC_ASSERT(offsetof(SCANLIBParam, field) == (offset), #field " offset")
#define KVARN_CHECK_REQUEST(field, offset)                                                     \
    KVARN_STATIC_ASSERT(                                                                       \
        offsetof(SCANLIBParam, fScannerCmd) + offsetof(SCANLIBScanRequest, field) == (offset), \
        #field " offset")

KVARN_STATIC_ASSERT(sizeof(SCANLIBScanRequest) == 152, "scan request size");
KVARN_CHECK_REQUEST(fResolution.x, 0x00a);
KVARN_CHECK_REQUEST(fResolution.y, 0x00e);
KVARN_CHECK_REQUEST(fArea, 0x014);
KVARN_CHECK_REQUEST(fWindowByte22, 0x024);
KVARN_CHECK_REQUEST(fThreshold, 0x02e);
KVARN_CHECK_REQUEST(fCMode, 0x030);
KVARN_CHECK_REQUEST(fBitsPerPixel, 0x032);
KVARN_CHECK_REQUEST(fWindowWord27, 0x034);
KVARN_CHECK_REQUEST(fReverseImage, 0x036);
KVARN_CHECK_REQUEST(fWindowFlag30, 0x038);
KVARN_CHECK_REQUEST(fWindowBits40, 0x03a);
KVARN_CHECK_REQUEST(fLampColor, 0x03c);
KVARN_CHECK_REQUEST(fDraft, 0x03e);
KVARN_CHECK_REQUEST(fGamma, 0x05a);
KVARN_CHECK_REQUEST(fGammaData, 0x078);
KVARN_CHECK_REQUEST(fBGRemoval, 0x082);
KVARN_CHECK_REQUEST(fSegmentation, 0x084);
KVARN_CHECK_REQUEST(fDynamicThreshold, 0x086);
KVARN_CHECK_REQUEST(fCompressionXfer, 0x088);
KVARN_CHECK_REQUEST(fRotate, 0x08e);
KVARN_CHECK_REQUEST(fWIA, 0x090);
KVARN_CHECK_REQUEST(fszWorkDir, 0x098);

KVARN_CHECK_OFFSET(fScannerCmd, 0x008);
KVARN_CHECK_OFFSET(MeasuementUnit, 0x0a0);
KVARN_CHECK_OFFSET(type, 0x0a2);
KVARN_CHECK_OFFSET(ready, 0x0a4);
KVARN_CHECK_OFFSET(mode, 0x0a6);
KVARN_CHECK_OFFSET(spfType, 0x0a8);
KVARN_CHECK_OFFSET(both, 0x0aa);
KVARN_CHECK_OFFSET(reverse, 0x0ac);
KVARN_CHECK_OFFSET(SPFPaperHold, 0x0ae);
KVARN_CHECK_OFFSET(traytype, 0x0b0);
KVARN_CHECK_OFFSET(paperStack, 0x0b2);
KVARN_CHECK_OFFSET(maxXsizePlaten, 0x0c8);
KVARN_CHECK_OFFSET(maxYsizePlaten, 0x0cc);
KVARN_CHECK_OFFSET(maxXsizeSPF, 0x0d0);
KVARN_CHECK_OFFSET(maxYsizeSPF, 0x0d4);
KVARN_CHECK_OFFSET(basicResoX, 0x0d8);
KVARN_CHECK_OFFSET(basicResoY, 0x0da);
KVARN_CHECK_OFFSET(maxResoX, 0x0dc);
KVARN_CHECK_OFFSET(maxResoY, 0x0de);
KVARN_CHECK_OFFSET(minResoX, 0x0e0);
KVARN_CHECK_OFFSET(minResoY, 0x0e2);
KVARN_CHECK_OFFSET(platenVoidTop, 0x0e4);
KVARN_CHECK_OFFSET(platenVoidRight, 0x0f0);
KVARN_CHECK_OFFSET(spfVoidTop, 0x0f4);
KVARN_CHECK_OFFSET(spfVoidRight, 0x100);
KVARN_CHECK_OFFSET(jpegColorH, 0x104);
KVARN_CHECK_OFFSET(jpegColorLL, 0x10a);
KVARN_CHECK_OFFSET(jpegGrayH, 0x10c);
KVARN_CHECK_OFFSET(jpegGrayLL, 0x112);
KVARN_CHECK_OFFSET(MH, 0x114);
KVARN_CHECK_OFFSET(MMR, 0x118);
KVARN_CHECK_OFFSET(IMC, 0x11a);
KVARN_CHECK_OFFSET(BR, 0x11c);
KVARN_CHECK_OFFSET(DT, 0x120);
KVARN_CHECK_OFFSET(W, 0x122);
KVARN_CHECK_OFFSET(G, 0x128);
KVARN_CHECK_OFFSET(fDeviceCount, 0x130);
KVARN_CHECK_OFFSET(fDeviceIndex, 0x132);
KVARN_CHECK_OFFSET(fDeviceName, 0x140);
KVARN_CHECK_OFFSET(fICCProfileName, 0x170);
KVARN_CHECK_OFFSET(BusSpeed, 0x17a);
KVARN_CHECK_OFFSET(fDataBuffer, 0x1b0);
KVARN_CHECK_OFFSET(fTransferSize, 0x1b8);
KVARN_CHECK_OFFSET(fRowbytes, 0x1bc);
KVARN_CHECK_OFFSET(fTotalLines, 0x1c4);
KVARN_CHECK_OFFSET(fActualTransferCount, 0x1c8);
KVARN_CHECK_OFFSET(reserved1cc, 0x1cc);
KVARN_CHECK_OFFSET(status, 0x1d8);
KVARN_CHECK_OFFSET(senseKey, 0x1da);
KVARN_CHECK_OFFSET(senseCode, 0x1dc);
KVARN_CHECK_OFFSET(senseQualifier, 0x1de);
KVARN_CHECK_OFFSET(reserved1e0, 0x1e0);
KVARN_CHECK_OFFSET(fWidth, 0x1e4);
KVARN_CHECK_OFFSET(fHeight, 0x1e8);
KVARN_CHECK_OFFSET(fProgress, 0x1ec);
KVARN_CHECK_OFFSET(fScanSetupData, 0x1f0);
KVARN_CHECK_OFFSET(fScanSetupSize, 0x1f8);
KVARN_CHECK_OFFSET(fButtonNameData, 0x200);
KVARN_CHECK_OFFSET(fButtonNameSize, 0x208);
KVARN_STATIC_ASSERT(sizeof(SCANLIBParam) == 0x210, "parameter block size");

#undef KVARN_CHECK_OFFSET
#undef KVARN_CHECK_REQUEST
#undef KVARN_STATIC_ASSERT

#endif /* KVARN_SCANLIB_H */
