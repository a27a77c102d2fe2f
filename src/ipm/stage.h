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
#pragma once

#include <cstddef>
#include <utility>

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

// How setImageSource treats its argument.
enum class SourceRule {
    kNotNull,     // null is refused with E_POINTER and changes nothing (the usual rule)
    kAnyPointer,  // stored as given, null included
    kOnlyOne,     // stored as given while there is none; a second one is refused with E_FAIL
};

// Every stage's data: its name in traces and dump titles, its output sizes, its dump.
class StageCore {
  public:
    StageCore(const StageCore&) = delete;
    StageCore& operator=(const StageCore&) = delete;

  protected:
    // `className` is a literal: it is kept, not copied. Traces the constructor.
    explicit StageCore(const char* className);
    ~StageCore() = default;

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

// The data of a stage fed by an upstream stage, which it does not own.
class TransformCore : public StageCore {
  protected:
    explicit TransformCore(const char* className, SourceRule rule = SourceRule::kNotNull)
        : StageCore(className), m_sourceRule(rule) {}
    ~TransformCore() = default;

    // The usual start of initialize: E_POINTER without a source; otherwise the source's
    // initialize, and on S_OK its sizes taken as this stage's.
    HRESULT initializeFromSource();
    // The source's height, width and line buffer size, asked in that order, as this stage's.
    void takeSourceSizes();
    // setImageSource under the stage's rule, traced.
    HRESULT storeSource(IIpmImageSource* pIIpmImageSource);
    // uninitialize, traced: uninitializes the source, forgets it and answers its result; S_OK
    // without a source.
    HRESULT uninitializeSource();

    IIpmImageSource* m_pSource = nullptr;

  private:
    HRESULT releaseSource();

    const SourceRule m_sourceRule;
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
        : Core(std::forward<CoreArguments>(arguments)...) {}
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
