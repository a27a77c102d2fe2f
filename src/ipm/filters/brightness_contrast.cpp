#include "ipm/filters/brightness_contrast.h"

#include <cmath>
#include <numbers>

namespace kvarn::ipm {

// Each operation in the order written, in double precision: the table is exactly what that
// order gives.
void brightnessContrastCurve(LONG brightness, LONG contrast, BYTE curve[256]) {
    constexpr double kPi = std::numbers::pi;
    const double maxAngle = std::atan(255.0) * 180.0 / kPi;
    const double angle = (maxAngle - 45.0) * (static_cast<double>(contrast) / 127.0) + 45.0;
    const double slope = std::tan(angle * kPi / 180.0);
    const double mid = (1.0 - slope) * 128.0;
    const double offset = ((255.0 - mid) * static_cast<double>(brightness)) / 127.0 + mid;
    for (int i = 0; i < 256; ++i) {
        const double v = static_cast<double>(i) * slope + offset;
        // Written so that a value that is not a number (extreme contrasts) gives 0 too.
        curve[i] = !(v >= 0.0) ? 0 : v > 255.0 ? 255 : static_cast<BYTE>(v);
    }
}

template <class Interface, class TableLookup>
CIpmBrightnessContrast<Interface, TableLookup>::~CIpmBrightnessContrast() {
    this->traceDestructorCall();
    CIpmBrightnessContrast::uninitialize();
    traceReturn();
}

template <class Interface, class TableLookup>
HRESULT CIpmBrightnessContrast<Interface, TableLookup>::setImageSource(
    IIpmImageSource* pIIpmImageSource) {
    traceCall("setImageSource");
    traceParam("*pIIpmImageSource = 0x%08x", traceAddress(pIIpmImageSource));
    m_pSource = pIIpmImageSource;
    m_inner.setImageSource(pIIpmImageSource);
    return traceResult(S_OK);
}

template <class Interface, class TableLookup>
HRESULT CIpmBrightnessContrast<Interface, TableLookup>::setParameters(const BYTE* pTransTable) {
    traceCall("setParameters");
    traceParam("*pTransTable = 0x%08x", traceAddress(pTransTable));
    traceResult(E_FAIL);
    throw IIpmImageSource::Error(E_FAIL, "no message");
}

template <class Interface, class TableLookup>
HRESULT CIpmBrightnessContrast<Interface, TableLookup>::setParameters(LONG brightness,
                                                                      LONG contrast) {
    traceCall("setParameters");
    traceParam("brightness = %d", static_cast<int>(brightness));
    traceParam("contrast = %d", static_cast<int>(contrast));
    m_brightness = brightness;
    m_contrast = contrast;
    return traceResult(S_OK);
}

template <class Interface, class TableLookup>
HRESULT CIpmBrightnessContrast<Interface, TableLookup>::initialize() {
    traceCall("initialize");
    BYTE curve[256];
    brightnessContrastCurve(m_brightness, m_contrast, curve);
    BYTE table[TableLookup::kTableSize];
    for (size_t i = 0; i < TableLookup::kTableSize; ++i)
        table[i] = curve[i % 256];
    m_inner.setParameters(table);
    const HRESULT hr = m_inner.initialize();
    if (hr == S_OK) {
        this->m_height = m_inner.getImageHeight();
        this->m_width = m_inner.getImageWidth();
        this->m_lineSize = m_inner.getLineBufferSize();
        this->registerDump(kDumpBrightnessContrast);
    }
    return traceResult(hr);
}

template <class Interface, class TableLookup>
HRESULT CIpmBrightnessContrast<Interface, TableLookup>::getLinesData(DWORD nLine,
                                                                     BYTE* pImageBuffer,
                                                                     DWORD* lpdwResult) {
    traceCall("getLinesData");
    traceLinesArguments(nLine, pImageBuffer);
    const HRESULT hr = m_inner.getLinesData(nLine, pImageBuffer, lpdwResult);
    if (hr == S_OK)
        this->appendDump(pImageBuffer, linesBytes(nLine, this->m_lineSize));
    return traceResult(hr);
}

// The inner filter uninitializes and forgets the source.
template <class Interface, class TableLookup>
HRESULT CIpmBrightnessContrast<Interface, TableLookup>::uninitialize() {
    traceCall("uninitialize");
    if (!m_pSource)
        return traceResult(S_OK);
    const HRESULT hr = m_inner.uninitialize();
    m_pSource = nullptr;
    return traceResult(hr);
}

template class CIpmBrightnessContrast<IIpmBrightnessContrastC, CIpmTableLookupC>;
template class CIpmBrightnessContrast<IIpmBrightnessContrastG, CIpmTableLookupG>;

}  // namespace kvarn::ipm
