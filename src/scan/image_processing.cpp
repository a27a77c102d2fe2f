/*
 * Builds and runs a chain of image filters that turns scanner data into the caller's rows. A build
 * computes the sizes, creates the filters the scan needs, links each to the one before it, sets
 * their parameters and initializes the last one, the head. Lines are then pulled from the head.
 * RotateNum picks the part built: 0 the whole chain, 1 the device side only, 2 the work file
 * source with scaling and bitonal conversion. Errors end up in the scanner's status, which the
 * steps also test to decide whether to go on.
 */
#include "scan/image_processing.h"

#include <new>

#include "diag/log.h"
#include "ipm/factory.h"
#include "ipm/trace.h"
#include "scan/gamma_block.h"

namespace kvarn::scan {

namespace {

using LinkFn = HRESULT (*)(IIpmImageSource* stage, IIpmImageSource* source);
using SizeFn = HRESULT (*)(IIpmImageSource* stage, const SizeSet& size);

template <class I>
HRESULT linkAs(IIpmImageSource* stage, IIpmImageSource* source) {
    return static_cast<I*>(stage)->setImageSource(source);
}
template <class I>
HRESULT sizeAs(IIpmImageSource* stage, const SizeSet& size) {
    return static_cast<I*>(stage)->setParameters(size.width, size.height, size.rowBytes);
}

}  // namespace

// Ties a factory name to the calls that need the filter's concrete interface, so that linking and
// sizing can treat stages alike. link is null for the rotate source, which starts a chain and has
// no predecessor; size is null for everything but scalers.
struct CImageProcessing::StageKind {
    const char* name;
    LinkFn link;
    SizeFn size;  // scalers only
};

namespace {

using StageKind = CImageProcessing::StageKind;

template <class I>
constexpr StageKind plain(const char* name) {
    return {name, &linkAs<I>, nullptr};
}
template <class I>
constexpr StageKind scaler(const char* name) {
    return {name, &linkAs<I>, &sizeAs<I>};
}

// Every filter a chain may hold, by its factory name.
constexpr StageKind kStageKinds[] = {
    plain<IIpmJpeg>("IIpmJpeg"),
    plain<IIpmByteHandling>("IIpmByteHandling"),
    plain<IIpmLineGap>("IIpmLineGap"),
    plain<IIpmLineToDot>("IIpmLineToDot"),
    plain<IIpmTableLookupC>("IIpmTableLookupC"),
    plain<IIpmTableLookupG>("IIpmTableLookupG"),
    {"IIpmImageSourceRotate", nullptr, nullptr},
    plain<IIpmGrayToBitonal>("IIpmGrayToBitonal"),
    plain<IIpmBitonalReverse>("IIpmBitonalReverse"),
    scaler<IIpmLinearMono>("IIpmLinearMono"),
    scaler<IIpmAverageColor>("IIpmAverageColor"),
    scaler<IIpmAverageGray>("IIpmAverageGray"),
    scaler<IIpmBiLinearColor>("IIpmBiLinearColor"),
    scaler<IIpmBiLinearGray>("IIpmBiLinearGray"),
    scaler<IIpmAveLinearColor>("IIpmAveLinearColor"),
    scaler<IIpmAveLinearGray>("IIpmAveLinearGray"),
};

// Compares the text of the names, not the pointers. An unknown name gives null, and the linking
// step dereferences the kind without a test, so a new filter needs its row in the table above.
const StageKind* kindOf(const char* name) {
    for (const StageKind& kind : kStageKinds) {
        if (std::string_view(kind.name) == name)
            return &kind;
    }
    return nullptr;
}

template <class I>
I* as(IIpmImageSource* stage) {
    return static_cast<I*>(stage);
}

}  // namespace

CImageProcessing::~CImageProcessing() {
    teardown();
}

void CImageProcessing::fail(uint16_t status, const char* line) {
    libraryLog().error("%s", line);
    m_scanner.setResultWords(status);
}

// Fills the slot only when both the filter and its Stage could be allocated. The caller sets the
// status, because create() itself only returns false. The slot has to be empty on entry, since a
// Stage left in it would hide a failed allocation.
bool CImageProcessing::create(std::unique_ptr<Stage>& stage, const char* name,
                              const char* logLine) {
    // The factory behind GetFactoryObject.
    IIpmImageSource* object = ipm::createFilter(name);
    const StageKind* kind = kindOf(name);
    if (object)
        stage.reset(new (std::nothrow) Stage(kind, object));
    // Written before the test, so the line shows that the stage was attempted, not that it exists.
    libraryLog().line(3, "%s", logLine);
    if (!object || !stage) {
        // No Stage took the object over, so it has to be deleted here; when the factory returned
        // null the delete does nothing.
        if (!stage)
            delete object;
        return false;
    }
    return true;
}

// May be called again on the same object, as the earlier stages are torn down before new ones are
// made. The result is read from the scanner's status.
void CImageProcessing::initialize(const ChainRequest& request) {
    CKvarnLog& log = libraryLog();
    if (request.RotateNum >= 3 || request.RotateNum < 0) {
        log.error("    ***** ERROR ***** CImageProcessing::initialize() RotateNum is invalid.");
        return;
    }
    // The copy still points at the accepted request, the device values and the gamma block, so
    // these must stay alive while the chain is being built.
    m_request = request;
    if (colourClassOf(request.accepted->fCMode) == ColourClass::None) {
        fail(STATUS_INVALIDPARAM,
             "    ***** ERROR ***** CImageProcessing::initialize() fCMode is invalid.");
        return;
    }
    const std::string prefix = log.prefix();
    ipm::logStart("KvarnIPMLog.txt", prefix.c_str());
    ipm::rawStart("KvarnIPMRaw.txt", prefix.c_str());
    teardown();
    // Takes the accepted request and the caller's own colour mode separately, because the two can
    // differ: gray device data may have to become bitonal rows.
    m_firm = CalculateFirmParam(*request.accepted, request.request.fCMode, request.target,
                                *request.device, log);
    if (m_firm.status != STATUS_GOOD) {
        m_scanner.setResultWords(m_firm.status);
        return;
    }
    // The order matters: linking walks the slots that creation filled, and parameters go to stages
    // that are already linked. The first step to fail skips the rest, having set the status
    // itself.
    if (!CreateIPMFilters() || !ExecSetImageSource() || !ExecSetParameters()) {
        teardown();
        return;
    }
    if (!m_pHead) {
        teardown();
        m_scanner.setResultWords(STATUS_INVALIDPARAM);
        return;
    }
    IPMErrorCheck(m_pHead->initialize());
    if (!good()) {
        teardown();
        log.error("    ***** ERROR ***** CImageProcessing::initialize() - IPM initialize failed.");
    }
}

// Chooses stages by pass and data format. For example, RotateNum 0 with uncompressed colour,
// LineGap 8, windowOption 2 and GammaType 255 gives source, line gap, line to dot and colour
// lookup, then a scaler if the sizes differ. RotateNum 1 gives the same without the scaler, and
// RotateNum 2 gives the rotate source and the scaler.
bool CImageProcessing::CreateIPMFilters() {
    const DeviceModeValues& device = *m_request.device;
    const ColourClass colourClass = m_firm.colourClass;
    const bool deviceSide = m_request.RotateNum != 2;
    const bool colour = colourClass == ColourClass::Colour;
    const DWORD compression = m_request.accepted->fCompressionXfer;
    // Returns false so that a failed creation can be reported and left in one statement.
    auto memoryError = [this] {
        fail(STATUS_MEMORYERROR, "    ***** ERROR ***** CreateIPMFilters() STATUS_MEMORYERROR");
        return false;
    };
    if (deviceSide) {
        m_pImageSource.reset(new (std::nothrow) CImageSource());
        libraryLog().line(3, " ### m_pImageSource ###");
        if (!m_pImageSource)
            return memoryError();
        if (compression != 0 && !create(m_pJpeg, "IIpmJpeg", " ### m_pJpeg ###"))
            return memoryError();
        if (device.BoundaryType == 1 && m_firm.boundaryPadding != 0 &&
            !create(m_pBoundary, "IIpmByteHandling", " ### m_pBoundary ###"))
            return memoryError();
        if (colour && device.LineGap > 0 &&
            !create(m_pLineGap, "IIpmLineGap", " ### m_pLineGap ###"))
            return memoryError();
        if (colour && device.windowOption == 2 && compression == 0 &&
            !create(m_pLineToDot, "IIpmLineToDot", " ### m_pLineToDot ###"))
            return memoryError();
        if (device.GammaType == 255 && colour &&
            !create(m_pGammaC, "IIpmTableLookupC", " ### m_pGammaC ###"))
            return memoryError();
        if (device.GammaType == 255 && colourClass == ColourClass::Gray &&
            !create(m_pGammaG, "IIpmTableLookupG", " ### m_pGammaG ###"))
            return memoryError();
    } else if (!create(m_pImageSourceRotate, "IIpmImageSourceRotate",
                       " ### m_pImageSourceRotate ###")) {
        return memoryError();
    }
    // The first pass of a rotated scan stops before scaling; scaling and bitonal conversion are
    // left to the pass with RotateNum 2.
    if (m_request.RotateNum == 1)
        return true;
    // No memoryError() here, because CreateScalingFilter() has already set the status that fits
    // its failure.
    if (!CreateScalingFilter())
        return false;
    // Gray device data (a JPEG transfer) of a bitonal request, whichever bitonal mode it is,
    // becomes the 1-bit lines the caller's rows hold.
    if (colourClass == ColourClass::Gray &&
        colourClassOf(m_request.request.fCMode) == ColourClass::Bitonal) {
        if (!create(m_pGrayToMono, "IIpmGrayToBitonal", " ### m_pGrayToMono ###"))
            return memoryError();
        if (m_request.request.fReverseImage == 0 &&
            !create(m_pMonoReverse, "IIpmBitonalReverse", " ### m_pMonoReverse ###"))
            return memoryError();
    }
    return true;
}

// Picks the scaler from the direction and size of the change on both axes; equal sizes need none.
// For colour or gray, shrinking both axes averages up to a ratio of 4 and is bilinear beyond it.
// Narrower source with more lines uses the AveLinear filters, and everything else, including one
// unchanged axis, is bilinear.
bool CImageProcessing::CreateScalingFilter() {
    const SizeSet& from = m_firm.preLinear;
    const SizeSet& to = m_firm.afterLinear;
    if (from.width == to.width && from.height == to.height)
        return true;
    const char* name = nullptr;
    const ColourClass colourClass = m_firm.colourClass;
    if (colourClass == ColourClass::Bitonal) {
        name = "IIpmLinearMono";
    } else if (colourClass == ColourClass::Colour || colourClass == ColourClass::Gray) {
        const bool colour = colourClass == ColourClass::Colour;
        const char* biLinear = colour ? "IIpmBiLinearColor" : "IIpmBiLinearGray";
        const char* average = colour ? "IIpmAverageColor" : "IIpmAverageGray";
        // Divided as doubles so that fractions count: 2500 to 1000 is 2.5 and needs the second
        // averaging stage, where an integer 2 would not.
        const double ratioX = static_cast<double>(from.width) / to.width;
        const double ratioY = static_cast<double>(from.height) / to.height;
        if (from.width > to.width && from.height > to.height) {
            // One axis is enough: 5000 x 3000 to 1000 x 1500 has ratios 5 and 2, so it goes
            // bilinear in a single stage.
            if (ratioX > 4 || ratioY > 4) {
                name = biLinear;
            } else {
                name = average;
                // Above 2 the reduction is split over two averaging stages. m_pScaling2 runs first
                // and brings the lines to the intermediate size, then m_pScaling brings them to
                // the final one. Ratios of exactly 2 on both axes use one stage.
                if (ratioX > 2 || ratioY > 2) {
                    const std::string line = std::string(" ### m_pScaling2 - ") + average + " ###";
                    if (!create(m_pScaling2, average, line.c_str())) {
                        fail(STATUS_MEMORYERROR,
                             "    ***** ERROR ***** CreateScalingFilter() STATUS_MEMORYERROR");
                        return false;
                    }
                }
            }
        } else if (from.width < to.width && from.height > to.height) {
            name = colour ? "IIpmAveLinearColor" : "IIpmAveLinearGray";
        } else {
            name = biLinear;
        }
    } else {
        fail(STATUS_INVALIDPARAM, "    ***** ERROR ***** CreateScalingFilter() Invalid param.");
        return false;
    }
    const std::string line = std::string(" ### m_pScaling - ") + name + " ###";
    if (!create(m_pScaling, name, line.c_str())) {
        fail(STATUS_MEMORYERROR, "    ***** ERROR ***** CreateScalingFilter() STATUS_MEMORYERROR");
        return false;
    }
    return true;
}

// Links the stages that exist and moves m_pHead along, so that it ends at the last one. It starts
// at the device source or, in the pass with RotateNum 2, at the rotate source.
bool CImageProcessing::ExecSetImageSource() {
    m_pHead = m_pImageSource ? static_cast<IIpmImageSource*>(m_pImageSource.get())
                             : (m_pImageSourceRotate ? m_pImageSourceRotate->object : nullptr);
    // The array order is the order in which data passes through the filters. stageNames() lists
    // the same order and teardown() works against it, so a new stage has to be added in all three.
    const std::unique_ptr<Stage>* chain[] = {
        &m_pJpeg,   &m_pBoundary, &m_pLineGap, &m_pLineToDot,  &m_pGammaC,
        &m_pGammaG, &m_pScaling2, &m_pScaling, &m_pGrayToMono, &m_pMonoReverse};
    for (const std::unique_ptr<Stage>* slot : chain) {
        const Stage* stage = slot->get();
        // An empty slot leaves m_pHead alone, so the next stage links straight to the last one
        // present.
        if (!stage)
            continue;
        if (!m_pHead || stage->kind->link(stage->object, m_pHead) < 0) {
            if (slot != &m_pJpeg && slot != &m_pBoundary)
                libraryLog().error("    ***** ERROR ***** ExecSetImageSource() Invalid param.");
            m_scanner.setResultWords(STATUS_INVALIDPARAM);
            return false;
        }
        m_pHead = stage->object;
    }
    return true;
}

// Gives each existing stage its parameters and stops at the first failure. Each test reads "the
// stage exists and its check failed", so an absent stage counts as success.
bool CImageProcessing::ExecSetParameters() {
    const SCANLIBScanRequest& accepted = *m_request.accepted;
    const FirmParam& firm = m_firm;
    const DWORD compression = accepted.fCompressionXfer;
    const BYTE* gamma = m_request.gamma ? m_request.gamma->data() : nullptr;
    // Judges by good() after the call, not by the result alone, so an error already held by the
    // scanner also stops the setup.
    auto check = [this](const char* stage, HRESULT result) {
        IPMErrorCheck(result);
        if (good())
            return true;
        libraryLog().error(
            "    ***** ERROR ***** ExecSetParameters() IPM %s->setParameters() failed.", stage);
        return false;
    };
    if (m_pImageSource &&
        !check("m_pImageSource",
               m_pImageSource->setParameters(&m_scanner, firm.acquire.width, firm.acquire.height,
                                             firm.acquire.rowBytes, compression)))
        return false;
    if (m_pImageSourceRotate &&
        !check("m_pImageSourceRotate",
               as<IIpmImageSourceRotate>(m_pImageSourceRotate->object)
                   ->setParameters(static_cast<LONG>(firm.colourClass),
                                   static_cast<LONG>(firm.actual.width),
                                   static_cast<LONG>(firm.actual.height), 1, 0, accepted.fRotate,
                                   m_request.workFile.c_str())))
        return false;
    if (m_pJpeg && !check("m_pJpeg", as<IIpmJpeg>(m_pJpeg->object)->setParameters()))
        return false;
    if (m_pBoundary) {
        // Mode 1 has the same conditions as the line to dot stage: colour, windowOption 2 and no
        // compression. The two tests must be kept in step.
        const WORD mode = firm.colourClass == ColourClass::Colour &&
                                  m_request.device->windowOption == 2 && compression == 0
                              ? 1
                              : 0;
        if (!check("m_pBoundary", as<IIpmByteHandling>(m_pBoundary->object)
                                      ->setParameters(static_cast<LONG>(firm.actual.rowBytes), mode,
                                                      static_cast<LONG>(compression))))
            return false;
    }
    if (m_pLineGap &&
        !check("m_pLineGap", as<IIpmLineGap>(m_pLineGap->object)->setParameters(firm.gapLines)))
        return false;
    if (m_pLineToDot &&
        !check("m_pLineToDot", as<IIpmLineToDot>(m_pLineToDot->object)->setParameters()))
        return false;
    if (m_pGammaC &&
        !check("m_pGammaC", as<IIpmTableLookupC>(m_pGammaC->object)->setParameters(gamma)))
        return false;
    if (m_pGammaG &&
        !check("m_pGammaG", as<IIpmTableLookupG>(m_pGammaG->object)->setParameters(gamma)))
        return false;
    // size is not null here, since CreateScalingFilter() puts only scaler kinds into the two
    // scaling slots.
    if (m_pScaling2 &&
        !check("m_pScaling2", m_pScaling2->kind->size(m_pScaling2->object, firm.intermediate)))
        return false;
    if (m_pScaling &&
        !check("m_pScaling", m_pScaling->kind->size(m_pScaling->object, firm.afterLinear)))
        return false;
    if (m_pGrayToMono && !check("m_pGrayToMono", as<IIpmGrayToBitonal>(m_pGrayToMono->object)
                                                     ->setParameters(m_request.request.fThreshold)))
        return false;
    if (m_pMonoReverse &&
        !check("m_pMonoReverse", as<IIpmBitonalReverse>(m_pMonoReverse->object)->setParameters()))
        return false;
    return true;
}

// Turns a filter's result into a scanner status. Zero and positive results count as success and
// change nothing.
void CImageProcessing::IPMErrorCheck(HRESULT result) {
    if (result >= 0)
        return;
    CKvarnLog& log = libraryLog();
    // The first error wins: a status the scanner already holds, for instance from a failed device
    // read, is logged but not overwritten by the filter's more general code.
    if (!good()) {
        log.error("    ***** ERROR ***** IPMErrorCheck() - Device Status is not STATUS_GOOD.");
        return;
    }
    switch (result) {
        case E_OUTOFMEMORY:
            fail(STATUS_MEMORYERROR, "    ***** ERROR ***** IPMErrorCheck() - E_OUTOFMEMORY");
            return;
        case -1:
            fail(STATUS_CREATEFILEERROR, "    ***** ERROR ***** IPMErrorCheck() - HFILE_ERROR");
            return;
        case E_NOINTERFACE:
            fail(STATUS_INVALIDPARAM, "    ***** ERROR ***** IPMErrorCheck() - E_NOINTERFACE");
            return;
        case E_POINTER:
            fail(STATUS_INVALIDPARAM, "    ***** ERROR ***** IPMErrorCheck() - E_POINTER");
            return;
        case E_INVALIDARG:
            fail(STATUS_INVALIDPARAM, "    ***** ERROR ***** IPMErrorCheck() - E_INVALIDARG");
            return;
        default:
            log.error("    ***** ERROR ***** IPMErrorCheck() - E_FAIL (%08X)",
                      static_cast<unsigned>(result));
            m_scanner.setResultWords(STATUS_INVALIDPARAM);
            return;
    }
}

// Pulls nLine lines from the head into the buffer, which must hold nLine rows of the head's line
// size. The count is tested as signed, so 0 and values from 0x80000000 up are refused. Failure
// shows in the scanner's status.
void CImageProcessing::getLinesData(DWORD nLine, BYTE* buffer, DWORD* lpdwResult, DWORD rowBytes) {
    if (!m_pHead || !buffer || static_cast<LONG>(nLine) <= 0 || !lpdwResult) {
        m_scanner.setResultWords(STATUS_INVALIDPARAM);
        return;
    }
    // Lines wider than the caller's rows would be written past the caller's buffer.
    if (m_pHead->getLineBufferSize() > rowBytes) {
        libraryLog().error(
            "    ***** ERROR ***** CImageProcessing::getLinesData() - lines of %u bytes do not fit "
            "rows of %u bytes.",
            static_cast<unsigned>(m_pHead->getLineBufferSize()), static_cast<unsigned>(rowBytes));
        m_scanner.setResultWords(STATUS_INVALIDPARAM);
        return;
    }
    IPMErrorCheck(m_pHead->getLinesData(nLine, buffer, lpdwResult));
    if (!good())
        libraryLog().error("    ***** ERROR ***** CImageProcessing::getLinesData() failed.");
}

// Joins the names of the existing stages in data order, for example "CImageSource > IIpmLineGap >
// IIpmTableLookupC"; the text is empty when there is no chain.
std::string CImageProcessing::stageNames() const {
    std::string names;
    auto add = [&names](const char* name) {
        if (!names.empty())
            names += " > ";
        names += name;
    };
    if (m_pImageSource)
        add("CImageSource");
    const std::unique_ptr<Stage>* chain[] = {
        &m_pImageSourceRotate, &m_pJpeg,       &m_pBoundary,   &m_pLineGap,
        &m_pLineToDot,         &m_pGammaC,     &m_pGammaG,     &m_pScaling2,
        &m_pScaling,           &m_pGrayToMono, &m_pMonoReverse};
    for (const std::unique_ptr<Stage>* slot : chain) {
        if (*slot)
            add((*slot)->kind->name);
    }
    return names;
}

// Can be repeated, and run on a half-built chain, because a null head and empty slots are skipped.
// The head is uninitialized first, while the stages linked behind it still exist.
void CImageProcessing::teardown() {
    if (m_pHead) {
        m_pHead->uninitialize();
        m_pHead = nullptr;
    }
    // Deleted from the output end back to the source, so no stage outlives the one it was linked
    // to as its source.
    m_pMonoReverse.reset();
    m_pGrayToMono.reset();
    m_pScaling.reset();
    m_pScaling2.reset();
    m_pGammaC.reset();
    m_pGammaG.reset();
    m_pLineToDot.reset();
    m_pLineGap.reset();
    m_pBoundary.reset();
    m_pJpeg.reset();
    m_pImageSource.reset();
    m_pImageSourceRotate.reset();
}

}  // namespace kvarn::scan
