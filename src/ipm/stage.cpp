/*
 * Keeps the links between stages, so that a stage deleted before the stages it feeds leaves no
 * dangling pointer in them. Enlisted stages form one global list, and a stage used as a source
 * heads a second list of those it feeds. Setting a source looks its pointer up in the first list
 * and joins the second; deletion undoes both. One non-recursive lock guards these links, so it is
 * not held across a call into a source.
 */
#include "ipm/stage.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace kvarn::ipm {

namespace {

// Guards the list of live stages and every stage's list of the stages it feeds: stages of
// different chains may be made and deleted on different threads. A flag that needs neither
// construction nor destruction, so that stages made or deleted by static objects of the library
// find it working; it is held only for a few pointer moves.
class StagesLock {
  public:
    void lock() {
        while (m_flag.test_and_set(std::memory_order_acquire))
            std::this_thread::yield();
    }
    void unlock() { m_flag.clear(std::memory_order_release); }

  private:
    std::atomic_flag m_flag;
};
constinit StagesLock g_stagesLock;
constinit StageCore* g_firstLive = nullptr;

}  // namespace

StageCore::StageCore(const char* className) : m_className(className) {
    traceOperation(className, className);
    traceReturn();
}

StageCore::~StageCore() {
    const std::lock_guard lock(g_stagesLock);
    for (TransformCore* stage = m_pFirstDownstream; stage;) {
        TransformCore* next = stage->m_pNextDownstream;
        stage->m_pSource = nullptr;
        stage->m_pSourceStage = nullptr;
        stage->m_pNextDownstream = nullptr;
        stage = next;
    }
    // A stage never enlisted has null neighbours: going on would set g_firstLive to null and lose
    // every live stage.
    if (!m_pInterface)
        return;
    if (m_pPreviousLive) {
        m_pPreviousLive->m_pNextLive = m_pNextLive;
    } else {
        g_firstLive = m_pNextLive;
    }
    if (m_pNextLive)
        m_pNextLive->m_pPreviousLive = m_pPreviousLive;
}

void StageCore::enlist(IIpmImageSource* self) {
    const std::lock_guard lock(g_stagesLock);
    m_pInterface = self;
    m_pNextLive = g_firstLive;
    if (g_firstLive)
        g_firstLive->m_pPreviousLive = this;
    g_firstLive = this;
}

// The caller holds g_stagesLock. A null source ends the loop at once and gives null.
StageCore* StageCore::enlisted(const IIpmImageSource* source) {
    for (StageCore* stage = g_firstLive; source && stage; stage = stage->m_pNextLive) {
        if (stage->m_pInterface == source)
            return stage;
    }
    return nullptr;
}

HRESULT TransformCore::initializeFromSource() {
    if (!m_pSource)
        return E_POINTER;
    const HRESULT hr = m_pSource->initialize();
    // Another success code, such as S_FALSE, is returned with the sizes left as they were.
    if (hr == S_OK)
        takeSourceSizes();
    return hr;
}

HRESULT TransformCore::readLinesInPlace(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) {
    traceCall("getLinesData");
    traceLinesArguments(nLine, pImageBuffer);
    // Neither path traces a return: the entry opened above stays open until the caller traces the
    // result.
    if (!m_pSource) {
        *lpdwResult = static_cast<DWORD>(linesBytes(nLine, m_lineSize));
        return E_POINTER;
    }
    return m_pSource->getLinesData(nLine, pImageBuffer, lpdwResult);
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
    // Called without the lock: a library source takes the same lock here to drop its own source
    // and would spin forever. The source is forgotten whatever it answers, so a second call finds
    // none and gives S_OK.
    const HRESULT hr = m_pSource->uninitialize();
    unlinkSource();
    return hr;
}

void TransformCore::linkSource(IIpmImageSource* source) {
    const std::lock_guard lock(g_stagesLock);
    // Leaving the old list first lets the same source be set twice without a double entry. The old
    // source is dropped without being uninitialized.
    unlinkSourceLocked();
    m_pSource = source;
    m_pSourceStage = enlisted(source);
    if (m_pSourceStage) {
        m_pNextDownstream = m_pSourceStage->m_pFirstDownstream;
        m_pSourceStage->m_pFirstDownstream = this;
    }
}

void TransformCore::unlinkSource() {
    const std::lock_guard lock(g_stagesLock);
    unlinkSourceLocked();
}

void TransformCore::unlinkSourceLocked() {
    if (m_pSourceStage) {
        // `link` is the address of the pointer that leads to each stage, so the head needs no case
        // of its own: with A, this, B in the list, A's next pointer is made to hold B.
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
