// Small steps that every filter shares: releasing its source and tracing the common arguments.
#pragma once

#include "ipm/trace.h"
#include "kvarn/ipm.h"

namespace kvarn::ipm {

// uninitialize() of a transform filter: uninitializes the source, forgets it and answers its
// result; S_OK without a source.
inline HRESULT releaseSource(IIpmImageSource*& source) {
    if (!source)
        return S_OK;
    const HRESULT hr = source->uninitialize();
    source = nullptr;
    return hr;
}

inline void traceSourceArgument(const IIpmImageSource* pIIpmImageSource) {
    traceParam("*pIIpmImageSource = 0x%08x", traceAddress(pIIpmImageSource));
}

inline void traceLinesArguments(DWORD nLine, const BYTE* pImageBuffer) {
    traceParam("nLine = %d", static_cast<int>(nLine));
    traceParam("*pImageBuffer = 0x%08x", traceAddress(pImageBuffer));
}

// nLine lines of `lineSize` bytes, as the caller's buffer holds them.
inline size_t linesBytes(DWORD nLine, DWORD lineSize) {
    return static_cast<size_t>(nLine) * lineSize;
}

}  // namespace kvarn::ipm
