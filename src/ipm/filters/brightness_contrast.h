// Brightness and contrast: a transfer curve worked out from two integers and applied by a table
// lookup filter that this one holds and hands the lines to.
#pragma once

#include "ipm/filters/table_lookup.h"
#include "ipm/stage.h"
#include "kvarn/ipm.h"

namespace kvarn::ipm {

// The curve y = s x + e through (128, 128) when brightness is 0: contrast turns the line from
// 45 degrees towards the steepest angle (+127) or the flattest (-127), brightness shifts it by
// up to the whole range (+-127). Entries are cut to 0 ... 255.
void brightnessContrastCurve(LONG brightness, LONG contrast, BYTE curve[256]);

// The inner filter takes the source and does the pixel work; this stage keeps the source only
// to know whether it has one. The table form of setParameters throws IIpmImageSource::Error.
template <class Interface, class TableLookup>
class CIpmBrightnessContrast : public CIpmStage<Interface> {
  public:
    HRESULT initialize() override;
    HRESULT uninitialize() override;
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override;
    HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) override;
    // Not supported: throws IIpmImageSource::Error (E_FAIL, "no message").
    [[noreturn]] HRESULT setParameters(const BYTE* pTransTable) override;
    // Takes effect at the next initialize.
    HRESULT setParameters(LONG brightness, LONG contrast) override;

  protected:
    explicit CIpmBrightnessContrast(const char* className) : CIpmStage<Interface>(className) {}
    ~CIpmBrightnessContrast() override;

  private:
    using Stage = CIpmStage<Interface>;
    using Stage::traceCall;

    TableLookup m_inner;
    IIpmImageSource* m_pSource = nullptr;
    LONG m_brightness = 0;
    LONG m_contrast = 0;
};

// Colour: the same curve for each byte of a pixel.
class CIpmBrightnessContrastC final
    : public CIpmBrightnessContrast<IIpmBrightnessContrastC, CIpmTableLookupC> {
  public:
    CIpmBrightnessContrastC() : CIpmBrightnessContrast("CIpmBrightnessContrastC") {}
};

class CIpmBrightnessContrastG final
    : public CIpmBrightnessContrast<IIpmBrightnessContrastG, CIpmTableLookupG> {
  public:
    CIpmBrightnessContrastG() : CIpmBrightnessContrast("CIpmBrightnessContrastG") {}
};

}  // namespace kvarn::ipm
