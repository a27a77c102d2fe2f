#include "ipm/stage.h"

namespace kvarn::ipm {

StageCore::StageCore(const char* className) : m_className(className) {
    traceOperation(className, className);
    traceReturn();
}

StageCore::~StageCore() {
    for (TransformCore* stage = m_pFirstDownstream; stage;) {
        TransformCore* next = stage->m_pNextDownstream;
        stage->m_pSource = nullptr;
        stage->m_pSourceStage = nullptr;
        stage->m_pNextDownstream = nullptr;
        stage = next;
    }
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
    linkSource(pIIpmImageSource);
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
    unlinkSource();
    return hr;
}

void TransformCore::linkSource(IIpmImageSource* source) {
    unlinkSource();
    m_pSource = source;
    m_pSourceStage = dynamic_cast<StageCore*>(source);
    if (m_pSourceStage) {
        m_pNextDownstream = m_pSourceStage->m_pFirstDownstream;
        m_pSourceStage->m_pFirstDownstream = this;
    }
}

void TransformCore::unlinkSource() {
    if (m_pSourceStage) {
        TransformCore** link = &m_pSourceStage->m_pFirstDownstream;
        while (*link && *link != this)
            link = &(*link)->m_pNextDownstream;
        if (*link)
            *link = m_pNextDownstream;
    }
    m_pSource = nullptr;
    m_pSourceStage = nullptr;
    m_pNextDownstream = nullptr;
}

}  // namespace kvarn::ipm
