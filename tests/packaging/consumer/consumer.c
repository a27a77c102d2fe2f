/* A caller of the installed Kvarn scan library, written as a driver's data source would be: the
 * registry names the scanner (bUseDFil: the simulator), and TarskSCANLIB runs initialize, device
 * search and mode sense. Prints the header's version and what the device reported; exit status
 * 0 when every command succeeded. */
#include <stdio.h>
#include <string.h>

#include <kvarn/scanlib.h>

static int run(SCANLIBParam* param, short command, const char* what) {
    TarskSCANLIB(command, param);
    if (param->status == STATUS_GOOD)
        return 1;
    fprintf(stderr, "%s failed: status %u, sense %02X/%02X/%02X\n", what, param->status,
            param->senseKey, param->senseCode, param->senseQualifier);
    return 0;
}

int main(void) {
    static SCANLIBParam param;
    HANDLE device = NULL;
    int ok;

    printf("Kvarn %s\n", KVARN_VERSION);
    if (strcmp(KVARN_VERSION, KVARN_EXPECTED_VERSION) != 0) {
        fprintf(stderr, "the header says %s, the package %s\n", KVARN_VERSION,
                KVARN_EXPECTED_VERSION);
        return 1;
    }
    if (!openDevice("\\\\.\\KvarnSim", &device)) {
        fprintf(stderr, "openDevice failed\n");
        return 1;
    }
    ok = run(&param, kInitializeSCANLIB, "initialize");
    if (ok) {
        ok = run(&param, kDeviceSearchSCANLIB, "device search") &&
             run(&param, kGetScannerModeSCANLIB, "mode sense");
        if (ok) {
            printf("device: %.28s\n", param.fDeviceName);
            printf("resolution: %u to %u dpi, duplex: %u\n", param.minResoX, param.maxResoX,
                   param.both);
        }
        run(&param, kDisposeSCANLIB, "dispose");
    }
    closeDevice(device);
    return ok ? 0 : 1;
}
