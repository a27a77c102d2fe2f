// Format conversions: colour to gray, gray to colour and bitonal to gray, each line converted
// from a work buffer the source fills into the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "ipm/global_buffer.h"
#include "ipm/simd/cpu.h"
#include "ipm/stage.h"
#include "kvarn/ipm.h"

namespace kvarn::ipm {

// One line of `pixels` pixels weighted by three weights: colour to gray (bytes 0, 1 and 2 of
// each pixel) or gray to colour (one byte to three). Chosen by CPU level
// (src/ipm/simd/conversion_kernels.cpp); every one gives the same bytes.
using WeightedLine = void (*)(const BYTE* in, BYTE* out, size_t pixels, const uint32_t weights[3]);
WeightedLine chooseColorToGrayLine(simd::CpuLevel level = simd::activeCpuLevel());
WeightedLine chooseGrayToColorLine(simd::CpuLevel level = simd::activeCpuLevel());
// One bitonal line of `width` pixels to bytes, each source byte's eight from `expanded`.
using BitonalToGrayLine = void (*)(const BYTE* bits, BYTE* out, size_t width,
                                   const BYTE (*expanded)[8]);
BitonalToGrayLine chooseBitonalToGrayLine(simd::CpuLevel level = simd::activeCpuLevel());

// Holds the source's lines of one call. It grows to the largest request and is kept.
class LineWorkBuffer {
  public:
    // Room for nLine source lines and `slack` zero bytes behind them; null when memory is short.
    BYTE* lines(DWORD nLine, DWORD lineSize, size_t slack);

  private:
    GlobalBuffer m_buffer;
};

// What the three conversions share: the source's line size and the work buffer of its lines.
class ConversionCore : public TransformCore {
  protected:
    using TransformCore::TransformCore;

    // initializeFromSource for an output of one byte a pixel: lines of width bytes, the source's
    // line size kept, the dump of `dumpKind` registered on S_OK.
    HRESULT initializeOneBytePerPixel(int dumpKind);
    // The start of getLinesData, traced (the call and its arguments): the source's nLine lines
    // in the work buffer, `slack` zero bytes behind them, with the source's count in
    // `sourceBytes` and its result in `hr`. Null when nothing is read: without a source (the
    // caller's count set to the output's bytes, E_POINTER) or without memory (E_OUTOFMEMORY).
    BYTE* readSourceLines(DWORD nLine, const BYTE* pImageBuffer, DWORD* lpdwResult, size_t slack,
                          HRESULT& hr, DWORD& sourceBytes);

    DWORD m_sourceLineSize = 0;
    // The last initialize succeeded: the work buffer's sizes come from it, so a pull after a
    // refused one is refused too.
    bool m_initialized = false;
    LineWorkBuffer m_work;
};

// What colour to gray and gray to colour share: three coefficients in 256ths and the line kernel
// that weighs the pixels by them.
class WeightedConversionCore : public ConversionCore {
  protected:
    using ConversionCore::ConversionCore;

    // setParameters: three coefficients, traced and copied; null is refused.
    HRESULT storeCoefficients(const LONG* pCoefficients);
    // nLine source lines of the work buffer `in`, `pixels` pixels each, through m_convert into
    // the output lines `out`.
    void weighLines(const BYTE* in, BYTE* out, DWORD nLine, DWORD pixels) const;

    LONG m_coefficients[3] = {};
    WeightedLine m_convert = nullptr;
};

// A weighted conversion's parameters: three coefficients, `kDefaults` when none are given.
template <class Interface, const LONG (&kDefaults)[3]>
class CIpmWeightedConversion : public CIpmTransformStage<Interface, WeightedConversionCore> {
  public:
    HRESULT setParameters(const LONG* pCoefficients) override {
        return this->storeCoefficients(pCoefficients);
    }
    HRESULT setParameters() override { return this->storeCoefficients(kDefaults); }

  protected:
    template <class... CoreArguments>
    explicit CIpmWeightedConversion(CoreArguments&&... arguments)
        : CIpmTransformStage<Interface, WeightedConversionCore>(
              std::forward<CoreArguments>(arguments)...) {}
};

inline constexpr LONG kColorToGrayWeights[3] = {76, 150, 29};  // BT.601 luma in 256ths
inline constexpr LONG kGrayToColorFactors[3] = {256, 256, 256};

// 3 bytes a pixel to 1: gray = (c0 x byte0 + c1 x byte1 + c2 x byte2) >> 8, the low 8 bits
// kept (weights summing above 256 wrap), the weights for bytes 0, 1 and 2 of a pixel. Output
// lines are packed, width bytes each. A null source is refused.
class CIpmColorToGray final : public CIpmWeightedConversion<IIpmColorToGray, kColorToGrayWeights> {
  public:
    CIpmColorToGray() : CIpmWeightedConversion("CIpmColorToGray") {}

    HRESULT initialize() override;
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override;
};

// 1 byte a pixel to 3: byte k of a pixel = (gray x ck) >> 8, the low 8 bits kept. An output
// line is 3 x the source's line buffer size, of which the first 3 x width bytes are written.
// Any source pointer is stored.
class CIpmGrayToColor final : public CIpmWeightedConversion<IIpmGrayToColor, kGrayToColorFactors> {
  public:
    CIpmGrayToColor() : CIpmWeightedConversion("CIpmGrayToColor", SourceRule::kAnyPointer) {}

    HRESULT initialize() override;
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override;
};

// 1 bit a pixel to 1 byte: pValue[0] for a clear bit, pValue[1] for a set one (both 0 until
// set). Output lines are packed, width bytes each. Any source pointer is stored.
class CIpmBitonalToGray final : public CIpmTransformStage<IIpmBitonalToGray, ConversionCore> {
  public:
    static constexpr BYTE kDefaultValues[2] = {0, 255};

    CIpmBitonalToGray() : CIpmTransformStage("CIpmBitonalToGray", SourceRule::kAnyPointer) {}

    HRESULT initialize() override;
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override;
    HRESULT setParameters(const BYTE* pValue) override;
    HRESULT setParameters() override;

  private:
    void convertLines(const BYTE* bits, BYTE* gray, DWORD nLine) const;

    BYTE m_values[2] = {};
    BYTE m_expanded[256][8] = {};  // the 8 output bytes of each source byte
    BitonalToGrayLine m_convert = nullptr;
};

}  // namespace kvarn::ipm
