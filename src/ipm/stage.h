// What the filter classes share: the trace name, the output sizes and the operations that are the
// same in every stage. A filter derives from CIpmTransformStage (it has an upstream stage) or
// CIpmSourceStage (it makes its lines itself) with its own interface, and names itself once:
//
//   class CIpmBitonalReverse final : public CIpmTransformStage<IIpmBitonalReverse> {
//     public:
//       CIpmBitonalReverse() : CIpmTransformStage("CIpmBitonalReverse") {}
//       ...
//
// The stages add no virtual operation, so a filter's table slots are those of its interface.
#pragma once

#include <cstddef>

#include "ipm/trace.h"
#include "kvarn/ipm.h"

namespace kvarn::ipm {

inline void traceLinesArguments(DWORD nLine, const BYTE* pImageBuffer) {
    traceParam("nLine = %d", static_cast<int>(nLine));
    traceParam("*pImageBuffer = 0x%08x", traceAddress(pImageBuffer));
}

// nLine lines of `lineSize` bytes, as the caller's buffer holds them.
inline size_t linesBytes(DWORD nLine, DWORD lineSize) {
    return static_cast<size_t>(nLine) * lineSize;
}

// Every stage: its name in traces and dump titles, its output sizes with their three queries.
template <class Interface>
class CIpmStage : public Interface {
  public:
    CIpmStage(const CIpmStage&) = delete;
    CIpmStage& operator=(const CIpmStage&) = delete;

    DWORD getImageHeight() override {
        traceCall("getImageHeight");
        return traceValue(m_height);
    }
    DWORD getImageWidth() override {
        traceCall("getImageWidth");
        return traceValue(m_width);
    }
    DWORD getLineBufferSize() override {
        traceCall("getLineBufferSize");
        return traceValue(m_lineSize);
    }

  protected:
    // `className` is a literal: it is kept, not copied.
    explicit CIpmStage(const char* className) : m_className(className) {
        traceOperation(className, className);
        traceReturn();
    }
    // Each form traces its own destructor, whose entry line must come first.
    ~CIpmStage() override = default;

    // The entry line "<class>::<operation>()".
    void traceCall(const char* operation) const { traceOperation(m_className, operation); }
    void traceDestructorCall() const { traceDestructor(m_className); }

    // Called by initialize: registers the raw dump of the output sizes under `kind`, titled
    // "<class>::".
    void registerDump(int kind) {
        registerStageDump(kind, m_className, m_width, m_height, m_lineSize, m_dumpName);
    }
    // Appends delivered lines to the raw dump, if there is one.
    void appendDump(const void* data, size_t bytes) const {
        appendRawDump(m_dumpName, data, bytes);
    }

    DWORD m_height = 0;
    DWORD m_width = 0;
    DWORD m_lineSize = 0;

  private:
    const char* m_className;
    RawDumpName m_dumpName;
};

// How setImageSource treats its argument.
enum class SourceRule {
    kNotNull,     // null is refused with E_POINTER and changes nothing (the usual rule)
    kAnyPointer,  // stored as given, null included
    kOnlyOne,     // stored as given while there is none; a second one is refused with E_FAIL
};

// A stage fed by an upstream stage, which it does not own.
template <class Interface>
class CIpmTransformStage : public CIpmStage<Interface> {
  public:
    // Uninitializes the source, forgets it and answers its result; S_OK without a source.
    // A filter with work buffers keeps them in members that free themselves: the destructor
    // runs this uninitialize, not the filter's override.
    HRESULT uninitialize() override {
        this->traceCall("uninitialize");
        return traceResult(releaseSource());
    }

    HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) override {
        this->traceCall("setImageSource");
        traceParam("*pIIpmImageSource = 0x%08x", traceAddress(pIIpmImageSource));
        if (m_sourceRule == SourceRule::kNotNull && !pIIpmImageSource)
            return traceResult(E_POINTER);
        if (m_sourceRule == SourceRule::kOnlyOne && m_pSource)
            return traceResult(E_FAIL);
        m_pSource = pIIpmImageSource;
        return traceResult(S_OK);
    }

  protected:
    explicit CIpmTransformStage(const char* className, SourceRule rule = SourceRule::kNotNull)
        : CIpmStage<Interface>(className), m_sourceRule(rule) {}
    ~CIpmTransformStage() override {
        this->traceDestructorCall();
        CIpmTransformStage::uninitialize();
        traceReturn();
    }

    // The usual start of initialize: E_POINTER without a source; otherwise the source's
    // initialize, and on S_OK its sizes taken as this stage's.
    HRESULT initializeFromSource() {
        if (!m_pSource)
            return E_POINTER;
        const HRESULT hr = m_pSource->initialize();
        if (hr == S_OK)
            takeSourceSizes();
        return hr;
    }
    // The source's height, width and line buffer size, asked in that order, as this stage's.
    void takeSourceSizes() {
        this->m_height = m_pSource->getImageHeight();
        this->m_width = m_pSource->getImageWidth();
        this->m_lineSize = m_pSource->getLineBufferSize();
    }

    IIpmImageSource* m_pSource = nullptr;

  private:
    HRESULT releaseSource() {
        if (!m_pSource)
            return S_OK;
        const HRESULT hr = m_pSource->uninitialize();
        m_pSource = nullptr;
        return hr;
    }

    const SourceRule m_sourceRule;
};

// A first stage: its lines come from its parameters (a file, a pattern), not from a source.
template <class Interface>
class CIpmSourceStage : public CIpmStage<Interface> {
  protected:
    using CIpmStage<Interface>::CIpmStage;
    ~CIpmSourceStage() override {
        this->traceDestructorCall();
        traceReturn();
    }
};

}  // namespace kvarn::ipm
