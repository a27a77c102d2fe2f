// The non-Windows DLL the sample module imports from.
extern "C" __declspec(dllexport) int kvarnPeCheckDependency() {
    return 1;
}
