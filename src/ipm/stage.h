// Adding a filter: (1) its class, one file per family in src/ipm/filters/, on the pattern below;
// (2) its row in src/ipm/catalog/filter_catalog.cpp: formats, dump family and, for kvarn-ipm, the
//     usage text and the set-up that turns the arguments into setImageSource and setParameters;
// (3) one binding line in src/ipm/factory.cpp; (4) its contract row in
//     tests/ipm/filter_contract_test.cpp; its own tests compare it with a reference model.
//
// What the filter classes share: the trace name, the output sizes and the operations that are the
// same in every stage. A filter derives from CIpmTransformStage (it has an upstream stage) or
// CIpmSourceStage (it makes its lines itself) with its own interface, and names itself once:
//
//   class CIpmBitonalReverse final : public CIpmTransformStage<IIpmBitonalReverse> {
//     public:
//       CIpmBitonalReverse() : CIpmTransformStage("CIpmBitonalReverse") {}
//       ...
//
// A family of colour and gray forms keeps its data and work in a class derived from
// TransformCore (a template at most on the pixel size, so its members need no qualification) and
// gives it to the stage as its core; each form then only binds its interface's operations:
//
//   template <int kBytesPerPixel> class TableLookupCore : public TransformCore { ... };
//   template <class Interface, int kBytesPerPixel>
//   class CIpmTableLookup : public CIpmTransformStage<Interface, TableLookupCore<kBytesPerPixel>>
//
// The cores are not polymorphic and the stages add no virtual operation, so a filter's table
// slots are those of its interface and the interface stays at the start of the object.
//
// The usual starts of initialize (startInitialize, initializeFromSource) and of a getLinesData
// in the caller's buffer (readLinesInPlace, workLinesInPlace) are TransformCore's; a source
// that reads a file by name derives from CIpmFileSourceStage (ipm/file_source.h), another copies
// its name with copyFileName.
//
// A stage whose source, a library stage, is deleted first forgets it: its initialize then
// answers E_POINTER, and its uninitialize and destructor call nothing upstream. The stages
// know one another through a list under one lock that only construction, deletion,
// setImageSource and uninitialize take, never the lines.
#pragma once

#include <cstddef>
#include <cstring>
#include <utility>

#include "ipm/trace.h"
#include "kvarn/ipm.h"

namespace kvarn::ipm {

inline void traceLinesArguments(DWORD nLine, const BYTE* pImageBuffer) {
    traceParam("nLine = %d", static_cast<int>(nLine));
    traceParam("*pImageBuffer = 0x%08x", traceAddress(pImageBuffer));
}

// A file source's name parameter, traced as "<label> = <name>": null is refused with E_POINTER,
// a name that does not fit `buffer` with its terminator with E_INVALIDARG, leaving the buffer
// empty; otherwise it is copied. The result is the caller's to trace.
template <size_t kSize>
HRESULT copyFileName(const char* label, const char* name, char (&buffer)[kSize]) {
    traceParam("%s = %s", label, name ? name : "psz = NULL !!");
    if (!name)
        return E_POINTER;
    const size_t length = std::strlen(name);
    if (length >= kSize) {
        buffer[0] = '\0';
        return E_INVALIDARG;
    }
    std::memcpy(buffer, name, length + 1);
    return S_OK;
}

// nLine lines of `lineSize` bytes, as the caller's buffer holds them.
inline size_t linesBytes(DWORD nLine, DWORD lineSize) {
    return static_cast<size_t>(nLine) * lineSize;
}

// How setImageSource treats its argument.
enum class SourceRule {
    kNotNull,     // null is refused with E_POINTER and changes nothing (the usual rule)
    kAnyPointer,  // stored as given, null included
    kOnlyOne,     // stored as given while there is none; a second one is refused with E_FAIL
};

class TransformCore;

// Every stage's data: its name in traces and dump titles, its output sizes, its dump.
class StageCore {
  public:
    StageCore(const StageCore&) = delete;
    StageCore& operator=(const StageCore&) = delete;

  protected:
    // `className` is a literal: it is kept, not copied. Traces the constructor.
    explicit StageCore(const char* className);
    // Every stage that still holds this one as its source forgets it.
    ~StageCore();

    // Makes the stage known as a source by its interface pointer (called once it exists).
    void enlist(IIpmImageSource* self);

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
    friend class TransformCore;

    // The live stage whose interface pointer is `source`, or null (a caller's own stage). Only
    // the library's own pointers are compared, so a caller's object is never looked into.
    static StageCore* enlisted(const IIpmImageSource* source);

    const char* m_className;
    RawDumpName m_dumpName;
    IIpmImageSource* m_pInterface = nullptr;  // this stage as a source
    StageCore* m_pPreviousLive = nullptr;     // every enlisted stage, a list
    StageCore* m_pNextLive = nullptr;
    TransformCore* m_pFirstDownstream = nullptr;  // the stages fed by this one, a list
};

// The data of a stage fed by an upstream stage, which it does not own.
class TransformCore : public StageCore {
  protected:
    explicit TransformCore(const char* className, SourceRule rule = SourceRule::kNotNull)
        : StageCore(className), m_sourceRule(rule) {}
    ~TransformCore() { unlinkSource(); }

    // The usual start of initialize: E_POINTER without a source; otherwise the source's
    // initialize, and on S_OK its sizes taken as this stage's.
    HRESULT initializeFromSource();
    // The start of an initialize that reads the source's sizes itself: "<class>::initialize()"
    // traced, then E_POINTER without a source; otherwise `prepare` (the stage's own reset, left
    // alone when there is no source) and the source's initialize. The caller passes the result
    // on under its own rule: some stages stop on anything but S_OK, some only on a failure code.
    template <class Prepare>
    HRESULT startInitialize(Prepare&& prepare) {
        traceCall("initialize");
        if (!m_pSource)
            return E_POINTER;
        prepare();
        return m_pSource->initialize();
    }
    HRESULT startInitialize() {
        return startInitialize([] {});
    }
    // The start of a getLinesData that works in the caller's buffer, traced (the call and its
    // arguments): the source's lines read into pImageBuffer and its result; without a source
    // the caller's count set to nLine lines of this stage and E_POINTER.
    HRESULT readLinesInPlace(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult);
    // readLinesInPlace for a stage that works on the lines before it passes the count on:
    // `work(hr, sourceBytes)` runs on the source's answer, its count starting at 0 (a source
    // that sets none passes 0); without a source it does not run.
    template <class Work>
    HRESULT workLinesInPlace(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult, Work&& work) {
        traceCall("getLinesData");
        traceLinesArguments(nLine, pImageBuffer);
        if (!m_pSource) {
            *lpdwResult = static_cast<DWORD>(linesBytes(nLine, m_lineSize));
            return E_POINTER;
        }
        DWORD sourceBytes = 0;
        const HRESULT hr = m_pSource->getLinesData(nLine, pImageBuffer, &sourceBytes);
        work(hr, sourceBytes);
        *lpdwResult = sourceBytes;
        return hr;
    }
    // The source's height, width and line buffer size, asked in that order, as this stage's.
    void takeSourceSizes();
    // setImageSource under the stage's rule, traced.
    HRESULT storeSource(IIpmImageSource* pIIpmImageSource);
    // uninitialize, traced: uninitializes the source, forgets it and answers its result; S_OK
    // without a source.
    HRESULT uninitializeSource();

    IIpmImageSource* m_pSource = nullptr;

  private:
    friend class StageCore;

    HRESULT releaseSource();
    // m_pSource = source. A source that is one of the library's stages keeps this stage in its
    // list, so that deleting it first leaves no pointer to it here; only setImageSource,
    // uninitialize and deletion pay for that, never the lines.
    void linkSource(IIpmImageSource* source);
    void unlinkSource();
    void unlinkSourceLocked();

    const SourceRule m_sourceRule;
    StageCore* m_pSourceStage = nullptr;         // the source as a library stage, or null
    TransformCore* m_pNextDownstream = nullptr;  // the next stage fed by the same source
};

// Every stage: the interface, the core and the three size queries.
template <class Interface, class Core = StageCore>
class CIpmStage : public Interface, public Core {
  public:
    DWORD getImageHeight() override {
        this->traceCall("getImageHeight");
        return traceValue(this->m_height);
    }
    DWORD getImageWidth() override {
        this->traceCall("getImageWidth");
        return traceValue(this->m_width);
    }
    DWORD getLineBufferSize() override {
        this->traceCall("getLineBufferSize");
        return traceValue(this->m_lineSize);
    }

  protected:
    template <class... CoreArguments>
    explicit CIpmStage(CoreArguments&&... arguments)
        : Core(std::forward<CoreArguments>(arguments)...) {
        this->enlist(this);
    }
    // Each form traces its own destructor, whose entry line must come first.
    ~CIpmStage() override = default;
};

// A stage fed by an upstream stage.
template <class Interface, class Core = TransformCore>
class CIpmTransformStage : public CIpmStage<Interface, Core> {
  public:
    // A filter with work buffers keeps them in members that free themselves: the destructor
    // runs this uninitialize, not the filter's override.
    HRESULT uninitialize() override { return this->uninitializeSource(); }
    HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) override {
        return this->storeSource(pIIpmImageSource);
    }

  protected:
    // The core's arguments: for TransformCore the class name and the SourceRule.
    template <class... CoreArguments>
    explicit CIpmTransformStage(CoreArguments&&... arguments)
        : CIpmStage<Interface, Core>(std::forward<CoreArguments>(arguments)...) {}
    ~CIpmTransformStage() override {
        this->traceDestructorCall();
        this->uninitializeSource();
        traceReturn();
    }
};

// A first stage: its lines come from its parameters (a file, a pattern), not from a source.
template <class Interface, class Core = StageCore>
class CIpmSourceStage : public CIpmStage<Interface, Core> {
  protected:
    template <class... CoreArguments>
    explicit CIpmSourceStage(CoreArguments&&... arguments)
        : CIpmStage<Interface, Core>(std::forward<CoreArguments>(arguments)...) {}
    ~CIpmSourceStage() override {
        this->traceDestructorCall();
        traceReturn();
    }
};

}  // namespace kvarn::ipm
