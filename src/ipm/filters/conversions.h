// Format conversions: colour to gray, gray to colour and bitonal to gray, each line converted
// from a work buffer the source fills into the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>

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
    LineWorkBuffer m_work;
};

// 3 bytes a pixel to 1: gray = (c0 x byte0 + c1 x byte1 + c2 x byte2) >> 8, the low 8 bits
// kept (weights summing above 256 wrap). Output lines are packed, width bytes each. A null
// source is refused.
class CIpmColorToGray final : public CIpmTransformStage<IIpmColorToGray, ConversionCore> {
  public:
    static constexpr LONG kDefaultWeights[3] = {76, 150, 29};  // BT.601 luma in 256ths

    CIpmColorToGray() : CIpmTransformStage("CIpmColorToGray") {}

    HRESULT initialize() override;
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override;
    // Three weights in 256ths, for bytes 0, 1 and 2 of a pixel; copied.
    HRESULT setParameters(const LONG* pCoefficients) override;
    HRESULT setParameters() override;

  private:
    void convertLines(const BYTE* colour, BYTE* gray, DWORD nLine) const;

    LONG m_weights[3] = {};
    WeightedLine m_convert = nullptr;
};

// 1 byte a pixel to 3: byte k of a pixel = (gray x ck) >> 8, the low 8 bits kept. An output
// line is 3 x the source's line buffer size, of which the first 3 x width bytes are written.
// Any source pointer is stored.
class CIpmGrayToColor final : public CIpmTransformStage<IIpmGrayToColor, ConversionCore> {
  public:
    static constexpr LONG kDefaultFactors[3] = {256, 256, 256};

    CIpmGrayToColor() : CIpmTransformStage("CIpmGrayToColor", SourceRule::kAnyPointer) {}

    HRESULT initialize() override;
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override;
    HRESULT setParameters(const LONG* pCoefficients) override;
    HRESULT setParameters() override;

  private:
    void convertLines(const BYTE* gray, BYTE* colour, DWORD nLine) const;

    LONG m_factors[3] = {};
    WeightedLine m_convert = nullptr;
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
