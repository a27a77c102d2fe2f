// CIpmImageSourceRotate: a stored image read back from a file and handed out turned clockwise by
// 0, 90, 180 or 270 degrees. The file holds `headerbyte` bytes of header, then the image's rows
// from the top, each padded to a multiple of `boundary` bytes, in the filter formats (bitonal,
// gray or colour).
//
// Gray and colour images at 90 and 270 degrees are read in strips: one pass over the file in large
// sequential blocks builds many output lines at once, which later requests take from memory.
// Bitonal images are held whole. A request past the last output line is refused (E_FAIL), and a
// file shorter than the image fails (HFILE_ERROR) at the request that needs the missing bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "ipm/global_buffer.h"
#include "ipm/simd/cpu.h"
#include "ipm/stage.h"
#include "kvarn/ipm.h"

namespace kvarn::ipm {

// Lines of a strip from columns of file rows, gray or colour pixels: line k (k < lines,
// `outLine` bytes apart from `out`) is column `column` + k x `columnStep` (+1 or -1) of the
// `rowCount` rows at `rows` (`fileLine` bytes apart), row i at pixel i x `pixelStep` (+1 or -1)
// from the line's pointer. Chosen by CPU level (src/ipm/simd/rotate_kernels.cpp); every one
// gives the same bytes.
using TurnColumns = void (*)(const BYTE* rows, size_t fileLine, DWORD rowCount, DWORD column,
                             int columnStep, DWORD lines, BYTE* out, size_t outLine, int pixelStep);
TurnColumns chooseTurnGrayColumns(simd::CpuLevel level = simd::activeCpuLevel());
TurnColumns chooseTurnColourColumns(simd::CpuLevel level = simd::activeCpuLevel());

class CIpmImageSourceRotate final : public CIpmSourceStage<IIpmImageSourceRotate> {
  public:
    static constexpr size_t kFileNameSize = 260;  // with the terminator
    // Bytes of output lines a strip holds (at least the lines of one request).
    static constexpr size_t kStripBudget = 3072000;
    // Bytes of file read at once while a strip is built.
    static constexpr size_t kReadBudget = 256 * 1024;

    CIpmImageSourceRotate() : CIpmSourceStage("CIpmImageSourceRotate") {}
    ~CIpmImageSourceRotate() override;

    HRESULT initialize() override;
    HRESULT uninitialize() override;
    HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) override;
    // Refuses (E_INVALIDARG; E_POINTER for a null name) an angle other than 0, 90, 180, 270, a
    // colour mode other than 0, 2, 5, sizes or a boundary below 1, a negative header, an image
    // whose lines do not fit 31 bits, and a name of kFileNameSize characters or more. A refused
    // call leaves the filter unusable (initialize answers E_FAIL) until one succeeds.
    HRESULT setParameters(LONG colormode, LONG nWidth, LONG nHeight, LONG boundary, LONG headerbyte,
                          LONG rotateangle, const char* lpszFileName) override;

  private:
    bool turned() const { return m_rotateAngle == 90 || m_rotateAngle == 270; }
    void release();

    HRESULT bitonalLines(DWORD nLine, BYTE* pImageBuffer);
    HRESULT loadWholeImage();
    void turnBitonalLine(DWORD outputLine, BYTE* out) const;

    HRESULT pixelLines(DWORD nLine, BYTE* pImageBuffer);
    HRESULT readRows(int64_t firstRow, DWORD rows, BYTE* into);
    HRESULT stripLines(DWORD nLine, BYTE* pImageBuffer);
    HRESULT buildStrip(DWORD firstLine, DWORD lines);
    void turnRows(const BYTE* rows, DWORD firstRow, DWORD rowCount, DWORD firstLine, DWORD lines);
    bool readAt(int64_t offset, BYTE* into, size_t bytes, size_t& got);

    // Parameters and what follows from them.
    bool m_usable = false;
    LONG m_colorMode = 0;
    LONG m_rotateAngle = 0;
    DWORD m_sourceWidth = 0;      // Ws
    DWORD m_sourceHeight = 0;     // Hs
    DWORD m_bytesPerPixel = 1;    // B
    DWORD m_sourceLineBytes = 0;  // S
    int64_t m_fileLineBytes = 0;  // P: S and the padding to the boundary
    int64_t m_headerBytes = 0;    // h
    char m_fileName[kFileNameSize] = {};

    // Reading state.
    FILE* m_file = nullptr;
    DWORD m_delivered = 0;  // d: output lines handed out since initialize
    bool m_loadPending = true;
    GlobalBuffer m_wholeImage;  // bitonal: Hs x S bytes
    GlobalBuffer m_block;       // file bytes of one read
    GlobalBuffer m_strip;       // 90 and 270 degrees: output lines m_stripFirst ...
    DWORD m_stripFirst = 0;
    DWORD m_stripLines = 0;
    TurnColumns m_turnColumns = nullptr;
};

}  // namespace kvarn::ipm
