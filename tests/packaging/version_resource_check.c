/* Reads the version resource of each module beside this program as Windows does for a file's
 * properties and checks it against the project's version:
 *   kvarn_version_resource_check VERSION FILE...
 * Prints one line per file; exit status 0 when every file carries the version. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* stringValue(void* info, const char* name) {
    char path[128];
    char* value = NULL;
    UINT length = 0;
    snprintf(path, sizeof path, "\\StringFileInfo\\040904B0\\%s", name);
    if (!VerQueryValueA(info, path, (void**)&value, &length) || length == 0)
        return "";
    return value;
}

static int checkFile(const char* folder, const char* name, const char* version,
                     const unsigned parts[3]) {
    char path[MAX_PATH];
    DWORD ignored = 0;
    DWORD size;
    void* info;
    VS_FIXEDFILEINFO* fixed = NULL;
    UINT length = 0;
    int ok;

    snprintf(path, sizeof path, "%s\\%s", folder, name);
    size = GetFileVersionInfoSizeA(path, &ignored);
    if (size == 0) {
        printf("%s: no version resource\n", name);
        return 0;
    }
    info = malloc(size);
    if (!info || !GetFileVersionInfoA(path, 0, size, info) ||
        !VerQueryValueA(info, "\\", (void**)&fixed, &length) || length < sizeof *fixed) {
        printf("%s: version resource unreadable\n", name);
        free(info);
        return 0;
    }
    ok = fixed->dwFileVersionMS == ((parts[0] << 16) | parts[1]) &&
         fixed->dwFileVersionLS == (parts[2] << 16) &&
         fixed->dwProductVersionMS == fixed->dwFileVersionMS &&
         fixed->dwProductVersionLS == fixed->dwFileVersionLS &&
         strcmp(stringValue(info, "FileVersion"), version) == 0 &&
         strcmp(stringValue(info, "ProductVersion"), version) == 0 &&
         strcmp(stringValue(info, "ProductName"), "Kvarn scan library") == 0 &&
         strcmp(stringValue(info, "OriginalFilename"), name) == 0 &&
         stringValue(info, "FileDescription")[0] != '\0';
    printf("%s: %s %s, file version %lu.%lu.%lu.%lu, \"%s\"\n", name,
           stringValue(info, "ProductName"), stringValue(info, "ProductVersion"),
           (unsigned long)HIWORD(fixed->dwFileVersionMS),
           (unsigned long)LOWORD(fixed->dwFileVersionMS),
           (unsigned long)HIWORD(fixed->dwFileVersionLS),
           (unsigned long)LOWORD(fixed->dwFileVersionLS), stringValue(info, "FileDescription"));
    free(info);
    return ok;
}

int main(int argc, char** argv) {
    char folder[MAX_PATH];
    char* slash;
    unsigned parts[3];
    int ok = 1;
    int i;

    if (argc < 3 || sscanf(argv[1], "%u.%u.%u", &parts[0], &parts[1], &parts[2]) != 3) {
        fprintf(stderr, "usage: kvarn_version_resource_check MAJOR.MINOR.PATCH FILE...\n");
        return 2;
    }
    GetModuleFileNameA(NULL, folder, sizeof folder);
    slash = strrchr(folder, '\\');
    if (slash)
        *slash = '\0';
    for (i = 2; i < argc; ++i) {
        if (!checkFile(folder, argv[i], argv[1], parts))
            ok = 0;
    }
    return ok ? 0 : 1;
}
