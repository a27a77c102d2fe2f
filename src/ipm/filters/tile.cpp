#include "ipm/filters/tile.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kvarn::ipm {

template <class Interface, DWORD kBytesPerPixel>
CIpmTile<Interface, kBytesPerPixel>::~CIpmTile() {
    this->traceDestructorCall();
    traceReturn();
}

template <class Interface, DWORD kBytesPerPixel>
HRESULT CIpmTile<Interface, kBytesPerPixel>::setImageSource(IIpmImageSource* pIIpmImageSource) {
    return this->storeSource(pIIpmImageSource);
}

template <class Interface, DWORD kBytesPerPixel>
HRESULT CIpmTile<Interface, kBytesPerPixel>::setParameters(DWORD width, DWORD height) {
    traceCall("setParameters");
    traceParam("width = %d", static_cast<int>(width));
    traceParam("height = %d", static_cast<int>(height));
    m_width = width;
    m_height = height;
    m_lineSize = kBytesPerPixel * width;
    return traceResult(S_OK);
}

template <class Interface, DWORD kBytesPerPixel>
HRESULT CIpmTile<Interface, kBytesPerPixel>::initialize() {
    traceCall("initialize");
    m_ready = false;
    if (!m_pSource)
        return traceResult(E_POINTER);
    // The source is read even when its initialize fails; a short image is refused below.
    const HRESULT hr = m_pSource->initialize();
    m_lineCounter = 0;
    if (uint64_t{kBytesPerPixel} * m_width > UINT32_MAX) {
        traceParam("***** ERROR ***** output lines of %d pixels are too long",
                   static_cast<int>(m_width));
        return traceResult(E_INVALIDARG);
    }
    const HRESULT read = readSourceImage();
    if (read != S_OK)
        return traceResult(read);
    m_ready = true;
    this->registerDump(kDumpTile);
    return traceResult(hr);
}

template <class Interface, DWORD kBytesPerPixel>
HRESULT CIpmTile<Interface, kBytesPerPixel>::readSourceImage() {
    m_sourceLineSize = m_pSource->getLineBufferSize();
    m_pSource->getImageWidth();
    m_sourceHeight = m_pSource->getImageHeight();
    const uint64_t bytes = uint64_t{m_sourceHeight} * m_sourceLineSize;
    if (bytes == 0) {
        traceParam("***** ERROR ***** the source image is empty");
        return E_FAIL;
    }
    if (bytes > UINT32_MAX) {
        traceParam("***** ERROR ***** the source image is too large to hold");
        return E_INVALIDARG;
    }
    if (!m_image.allocate(static_cast<size_t>(bytes)))
        return E_OUTOFMEMORY;
    DWORD delivered = 0;
    m_pSource->getLinesData(m_sourceHeight, m_image.data(), &delivered);
    if (delivered < bytes) {
        traceParam("***** ERROR ***** the source delivered %d of %d bytes",
                   static_cast<int>(delivered), static_cast<int>(bytes));
        m_image.release();
        return E_FAIL;
    }
    return S_OK;
}

template <class Interface, DWORD kBytesPerPixel>
HRESULT CIpmTile<Interface, kBytesPerPixel>::getLinesData(DWORD nLine, BYTE* pImageBuffer,
                                                          DWORD* lpdwResult) {
    traceCall("getLinesData");
    traceLinesArguments(nLine, pImageBuffer);
    if (!m_ready) {
        *lpdwResult = 0;
        return traceResult(E_FAIL);
    }
    for (DWORD i = 0; i < nLine; ++i) {
        if (m_lineCounter >= m_sourceHeight)
            m_lineCounter = 0;
        const BYTE* source = m_image.data() + linesBytes(m_lineCounter++, m_sourceLineSize);
        copyLine(source, pImageBuffer + linesBytes(i, m_lineSize));
    }
    const size_t bytes = linesBytes(nLine, m_lineSize);
    this->appendDump(pImageBuffer, bytes);
    *lpdwResult = static_cast<DWORD>(bytes);
    return traceResult(S_OK);
}

template <class Interface, DWORD kBytesPerPixel>
void CIpmTile<Interface, kBytesPerPixel>::copyLine(const BYTE* source, BYTE* out) const {
    for (size_t done = 0; done < m_lineSize;) {
        const size_t piece = std::min<size_t>(m_sourceLineSize, m_lineSize - done);
        std::memcpy(out + done, source, piece);
        done += piece;
    }
}

// The source stays set: initialize may run again without a new setImageSource.
template <class Interface, DWORD kBytesPerPixel>
HRESULT CIpmTile<Interface, kBytesPerPixel>::uninitialize() {
    traceCall("uninitialize");
    return traceResult(m_pSource ? m_pSource->uninitialize() : S_OK);
}

template class CIpmTile<IIpmTileG, 1>;
template class CIpmTile<IIpmTileC, 3>;

}  // namespace kvarn::ipm
