/* A caller linked the way MSVC links: built for the MSVC target and linked by lld-link (the
 * MSVC-compatible linker) with KvarnScan.lib and no C run-time. Runs initialize; the exit status
 * is the command's status plus 7, so that 7 tells a good run from a program that did not run. */
int TarskSCANLIB(short command, void* param);

static unsigned char block[0x210]; /* SCANLIBParam */

int probeMain(void) {
    TarskSCANLIB(1 /* kInitializeSCANLIB */, block);
    return *(unsigned short*)(block + 0x1d8) /* status */ + 7;
}
