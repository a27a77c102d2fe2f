// A module that breaks both rules the PE checks enforce: a C++ (decorated) export beside the C one,
// and an import from a DLL that is not part of Windows.
extern "C" __declspec(dllimport) int kvarnPeCheckDependency();

extern "C" __declspec(dllexport) int kvarnSampleExport() {
    return kvarnPeCheckDependency();
}

__declspec(dllexport) int kvarnSampleCpp(int value) {
    return value + 1;
}
