#include "ipm/stage.h"

namespace kvarn::ipm {

StageCore::StageCore(const char* className) : m_className(className) {
    traceOperation(className, className);
    traceReturn();
}

HRESULT TransformCore::initializeFromSource() {
    if (!m_pSource)
        return E_POINTER;
    const HRESULT hr = m_pSource->initialize();
    if (hr == S_OK)
        takeSourceSizes();
    return hr;
}

void TransformCore::takeSourceSizes() {
    m_height = m_pSource->getImageHeight();
    m_width = m_pSource->getImageWidth();
    m_lineSize = m_pSource->getLineBufferSize();
}

HRESULT TransformCore::storeSource(IIpmImageSource* pIIpmImageSource) {
    traceCall("setImageSource");
    traceParam("*pIIpmImageSource = 0x%08x", traceAddress(pIIpmImageSource));
    if (m_sourceRule == SourceRule::kNotNull && !pIIpmImageSource)
        return traceResult(E_POINTER);
    if (m_sourceRule == SourceRule::kOnlyOne && m_pSource)
        return traceResult(E_FAIL);
    m_pSource = pIIpmImageSource;
    return traceResult(S_OK);
}

HRESULT TransformCore::uninitializeSource() {
    traceCall("uninitialize");
    return traceResult(releaseSource());
}

HRESULT TransformCore::releaseSource() {
    if (!m_pSource)
        return S_OK;
    const HRESULT hr = m_pSource->uninitialize();
    m_pSource = nullptr;
    return hr;
}

}  // namespace kvarn::ipm
