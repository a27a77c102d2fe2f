/* Image filters of the Kvarn scan library, for callers that build filter chains of their own.
 *
 * Every stage is an IIpmImageSource. Stages form a pull chain: the caller asks the last stage for
 * lines, each stage asks its source for what it needs. GetFactoryObject creates a filter by name;
 * the object belongs to the caller, who deletes it through IIpmImageSource (its destructor
 * uninitializes it, and with it every stage upstream, but deletes no other stage).
 *
 * Usual order: setImageSource, setParameters, initialize, getLinesData until getImageHeight()
 * lines are taken, uninitialize on the last stage (which forgets every source), delete each
 * stage. Stages are not thread-safe: one chain is driven by one thread at a time.
 *
 * Tearing a chain down: uninitialize its last stage, or delete the stages from the last to the
 * first. A stage still holds its source until then, and its uninitialize and destructor call it.
 * When a source made by GetFactoryObject is deleted first, every stage it feeds forgets it (that
 * stage's initialize then answers E_POINTER, its uninitialize and destructor call nothing). A
 * source of the caller's own must outlive the stages that hold it.
 *
 * Pixel formats: bitonal 1 bit a pixel, first pixel in the most significant bit, a set bit for
 * the brighter side, (width - 1) / 8 + 1 bytes; gray 1 byte a pixel, larger is brighter; colour
 * 3 bytes a pixel, red, green, blue. Lines follow one another at getLineBufferSize() bytes; bytes
 * past a line's pixels are unspecified.
 *
 * Results are 32-bit codes, negative for a failure. A failure of a source is passed on unchanged.
 *
 * The interfaces list their operations in the order of their table slots; a caller's binary
 * relies on that order, so new operations go after the last one.
 */
#ifndef KVARN_IPM_H
#define KVARN_IPM_H

#include <stdint.h>
#include <wchar.h>

#include <exception>
#include <string>

#include "kvarn/wintypes.h"

#ifndef _WIN32
typedef int32_t HRESULT;
typedef int HFILE;

#ifndef S_OK
#define S_OK ((HRESULT)0x00000000)
#endif
#ifndef E_POINTER
#define E_POINTER ((HRESULT)0x80004003)
#endif
#ifndef E_INVALIDARG
#define E_INVALIDARG ((HRESULT)0x80070057)
#endif
#ifndef E_OUTOFMEMORY
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#endif
#ifndef E_FAIL
#define E_FAIL ((HRESULT)0x80004005)
#endif
#ifndef E_NOINTERFACE
#define E_NOINTERFACE ((HRESULT)0x80004002)
#endif
#ifndef HFILE_ERROR
#define HFILE_ERROR ((HFILE)-1)
#endif
#endif /* _WIN32 */

/* The pull interface of every image stage. */
class IIpmImageSource {
  public:
    /* Thrown only by the table form of the brightness/contrast filters' setParameters. what()
     * is the run-time default; the code and the text are the error's. */
    class Error : public std::exception {
      public:
        Error(HRESULT hResult, std::string message)
            : m_hResult(hResult), m_message(static_cast<std::string&&>(message)) {}
        HRESULT result() const noexcept { return m_hResult; }
        const std::string& message() const noexcept { return m_message; }

      private:
        HRESULT m_hResult;
        std::string m_message;
    };

    /* Uninitializes the stage (and so every stage upstream); deletes no other stage. */
    virtual ~IIpmImageSource() {}
    /* Initializes the source first, then works out this stage's sizes and buffers. */
    virtual HRESULT initialize() = 0;
    /* Frees the buffers, uninitializes the source and forgets it. */
    virtual HRESULT uninitialize() = 0;
    /* Sizes from the last successful initialize(): output lines, pixels a line, bytes from one
     * line to the next. */
    virtual DWORD getImageHeight() = 0;
    virtual DWORD getImageWidth() = 0;
    virtual DWORD getLineBufferSize() = 0;
    /* The next nLine lines into pImageBuffer (room for nLine * getLineBufferSize() bytes);
     * *lpdwResult receives the byte count. nLine 0 asks a compressed-data source for up to
     * *lpdwResult bytes of its stream. */
    virtual HRESULT getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) = 0;
};

/* ---- Transform filters: setImageSource names the upstream stage (not owned). ---- */

/* "IIpmNullImageFilter": lines pass through unchanged. */
class IIpmNullImageFilter : public IIpmImageSource {
  public:
    virtual HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) = 0;
};

/* "IIpmMatrix3C", "IIpmMatrix3G": 3 x 3 convolution, coefficients in 1/256 (9 for gray in row
 * order from the upper left; colour 27, position m of channel c at 3m + c); the edge lines and
 * pixels stand in for missing neighbours. Lines strictly from the top; past the last one
 * E_INVALIDARG. */
class IIpmMatrix3C : public IIpmImageSource {
  public:
    virtual HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) = 0;
    virtual HRESULT setParameters(const LONG* pCoefficients) = 0;
    /* While a request runs: the line cache row that holds a source line (null outside it), and
     * one output line computed from the cache. */
    virtual BYTE* lookupLine(LONG nSourceLine) = 0;
    virtual void filterLine(LONG nLine, BYTE* pOutputLine) = 0;
};
class IIpmMatrix3G : public IIpmImageSource {
  public:
    virtual HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) = 0;
    virtual HRESULT setParameters(const LONG* pCoefficients) = 0;
    virtual BYTE* lookupLine(LONG nSourceLine) = 0;
    virtual void filterLine(LONG nLine, BYTE* pOutputLine) = 0;
};

/* "IIpmIcm", "CIpmIcm": profile names (destination, source, a third text), copied; wide texts
 * are converted by the current locale (E_FAIL for one that cannot be). Lines pass unchanged. */
class IIpmIcm : public IIpmImageSource {
  public:
    virtual HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) = 0;
    virtual HRESULT setParameters(const wchar_t* destIcmProfileName,
                                  const wchar_t* sourceIcmProfileName, const wchar_t* other) = 0;
    virtual HRESULT setParameters(const char* destIcmProfileName, const char* sourceIcmProfileName,
                                  const char* other) = 0;
};

/* "IIpmTableLookupC" (768-byte table: red, green, blue) and "IIpmTableLookupG" (256 bytes):
 * every byte mapped through the table, in place. The table is copied. */
class IIpmTableLookupC : public IIpmImageSource {
  public:
    virtual HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) = 0;
    virtual HRESULT setParameters(const BYTE* pTransTable) = 0;
};
class IIpmTableLookupG : public IIpmImageSource {
  public:
    virtual HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) = 0;
    virtual HRESULT setParameters(const BYTE* pTransTable) = 0;
};

/* "IIpmBrightnessContrastC", "IIpmBrightnessContrastG": the table form throws
 * IIpmImageSource::Error; use brightness and contrast (-127 ... 127). */
class IIpmBrightnessContrastC : public IIpmImageSource {
  public:
    virtual HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) = 0;
    virtual HRESULT setParameters(const BYTE* pTransTable) = 0;
    virtual HRESULT setParameters(LONG brightness, LONG contrast) = 0;
};
class IIpmBrightnessContrastG : public IIpmImageSource {
  public:
    virtual HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) = 0;
    virtual HRESULT setParameters(const BYTE* pTransTable) = 0;
    virtual HRESULT setParameters(LONG brightness, LONG contrast) = 0;
};

/* "IIpmColorToGray", "IIpmGrayToColor": three weights; without argument the defaults. */
class IIpmColorToGray : public IIpmImageSource {
  public:
    virtual HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) = 0;
    virtual HRESULT setParameters(const LONG* pCoefficients) = 0;
    virtual HRESULT setParameters() = 0;
};
class IIpmGrayToColor : public IIpmImageSource {
  public:
    virtual HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) = 0;
    virtual HRESULT setParameters(const LONG* pCoefficients) = 0;
    virtual HRESULT setParameters() = 0;
};

/* "IIpmGrayToBitonal": gray values at or above the threshold become set bits (default 128). */
class IIpmGrayToBitonal : public IIpmImageSource {
  public:
    virtual HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) = 0;
    virtual HRESULT setParameters(LONG threshold) = 0;
    virtual HRESULT setParameters() = 0;
};

/* "IIpmBitonalToGray": the gray values of a clear and a set bit; without argument 0 and 255. */
class IIpmBitonalToGray : public IIpmImageSource {
  public:
    virtual HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) = 0;
    virtual HRESULT setParameters(const BYTE* pValue) = 0;
    virtual HRESULT setParameters() = 0;
};

/* "IIpmErrorDiffusion1G", "IIpmErrorDiffusion2G": gray lines halftoned in place to 0 and 255 (still
 * a byte a pixel) by error diffusion: 1G hands the whole error to the next pixel of one stream
 * through all lines; 2G to four neighbours in 256ths (next, below behind, below, below ahead;
 * default 75, 52, 75, 52), lines right to left and left to right in turn. */
class IIpmErrorDiffusion1G : public IIpmImageSource {
  public:
    virtual HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) = 0;
    virtual HRESULT setParameters() = 0;
};
class IIpmErrorDiffusion2G : public IIpmImageSource {
  public:
    virtual HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) = 0;
    virtual HRESULT setParameters(const LONG* pCoefficient) = 0;
    virtual HRESULT setParameters() = 0;
};

/* "IIpmTileC", "IIpmTileG": the source image, read whole at initialize, repeated across and down
 * to width x height pixels. It keeps its source after uninitialize; deleting it does not call
 * the source. */
class IIpmTileC : public IIpmImageSource {
  public:
    virtual HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) = 0;
    virtual HRESULT setParameters(DWORD width, DWORD height) = 0;
};
class IIpmTileG : public IIpmImageSource {
  public:
    virtual HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) = 0;
    virtual HRESULT setParameters(DWORD width, DWORD height) = 0;
};

/* "IIpmVoid": margins filled (colour mode 0, 2 or 5; reverse chooses the bitonal fill: set
 * bits when non-zero, else clear). The right margin runs to the end of the line buffer.
 * Negative margins count as 0; margins that reach past the line are refused at initialize
 * (E_INVALIDARG). */
class IIpmVoid : public IIpmImageSource {
  public:
    virtual HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) = 0;
    virtual HRESULT setParameters(LONG ColorMode, LONG dwTopVoidPixel, LONG dwBottomVoidPixel,
                                  LONG dwLeftVoidPixel, LONG dwRightVoidPixel, BYTE reverse) = 0;
};

/* "IIpmBitScale": gray lines scaled to pixelX x pixelY by linear interpolation and thresholded at
 * 128 into bitonal lines of rowBytes bytes (at least (pixelX + 7) / 8). */
class IIpmBitScale : public IIpmImageSource {
  public:
    virtual HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) = 0;
    virtual HRESULT setParameters(LONG pixelX, LONG pixelY, LONG rowBytes) = 0;
};

/* "IIpmColorMatching": colour lines corrected through the table of a colour-matching file; the
 * file's four gamma values (R, B, G, W) are returned in pClmGamma (when not null). HFILE_ERROR
 * when the file cannot be opened, E_FAIL when a read fails or its table is too long; a file cut
 * short is used as far as it goes, the rest 0. Needed again after every uninitialize. */
class IIpmColorMatching : public IIpmImageSource {
  public:
    virtual HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) = 0;
    virtual HRESULT setParameters(const char* szClmPath, WORD* pClmGamma) = 0;
};

/* "IIpmJpeg", "CIpmJpeg": decodes the compressed stream of its source (byte mode). */
class IIpmJpeg : public IIpmImageSource {
  public:
    virtual HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) = 0;
    virtual HRESULT setParameters() = 0;
};

/* "IIpmLossLessJpeg", "CIpmLossLessJpeg": decodes the lossless stream its source serves (one
 * source line a pull; the source reports the image's height and width) into lines of chan
 * samples a pixel (1 or 3), inverted; widths up to 11824. A stream that ends or breaks inside
 * a line fails the call after the lines decoded before it. */
class IIpmLossLessJpeg : public IIpmImageSource {
  public:
    virtual HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) = 0;
    virtual HRESULT setParameters(LONG chan, LONG bitsPerPixel) = 0;
};

/* "IIpmByteHandling": each line copied into a line of byte bytes, cutting the device's row
 * padding away or leaving room for it; mode 1 moves the second and third planes of
 * plane-by-plane colour lines (three planes of width bytes, each padded alone); Compression
 * non-zero for a JPEG scan (only the block size depends on it). A negative byte, or planes that do
 * not fit the source or the new line, are refused by initialize with E_INVALIDARG. */
class IIpmByteHandling : public IIpmImageSource {
  public:
    virtual HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) = 0;
    virtual HRESULT setParameters(LONG byte, WORD mode, LONG Compression) = 0;
};

/* "IIpmBitonalReverse": every bit of every line inverted. */
class IIpmBitonalReverse : public IIpmImageSource {
  public:
    virtual HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) = 0;
    virtual HRESULT setParameters() = 0;
};

/* "IIpmLineToDot", "IIpmDotToLine": plane-by-plane colour lines (the width first samples of
 * every pixel, then the second, then the third) to red-green-blue pixels and back. Lines of
 * fewer than 3 x width bytes are refused by initialize with E_INVALIDARG. */
class IIpmLineToDot : public IIpmImageSource {
  public:
    virtual HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) = 0;
    virtual HRESULT setParameters() = 0;
};
class IIpmDotToLine : public IIpmImageSource {
  public:
    virtual HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) = 0;
    virtual HRESULT setParameters() = 0;
};

/* "IIpmLineGap", "IIpmLineGapMake": the colour line delay of a sensor removed or made. With gap
 * G, line y of IIpmLineGap takes red from source line y, green from y + G / 2 and blue from
 * y + G (G fewer lines; a gap at or above the height is refused by initialize with
 * E_INVALIDARG); IIpmLineGapMake delays green by G / 2 and blue by G lines (G more lines, samples
 * with no source 0; past its last line it repeats the last G). Lines hold at least 3 x width
 * bytes. */
class IIpmLineGap : public IIpmImageSource {
  public:
    virtual HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) = 0;
    virtual HRESULT setParameters(DWORD gap) = 0;
};
class IIpmLineGapMake : public IIpmImageSource {
  public:
    virtual HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) = 0;
    virtual HRESULT setParameters(DWORD gap) = 0;
};

/* Scalers: setParameters takes the target width, height and bytes a line (at least the bytes of
 * its pixels). initialize refuses a zero size or lines shorter than their pixels with
 * E_INVALIDARG. Average ("IIpmAverage...") shrinks by area averaging or grows by blending, to
 * at most half the source in each direction (a ratio above 200 % is E_FAIL); average-linear
 * ("IIpmAveLinear...") blends along the line and averages down the image, with the same limit;
 * bilinear ("IIpmBiLinear...") takes any ratio. Lines past the target height are refused with
 * E_FAIL. Colour bytes are scaled each on its own with the same weights. */
class IIpmAveLinearColor : public IIpmImageSource {
  public:
    virtual HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) = 0;
    virtual HRESULT setParameters(DWORD TwainPixelX, DWORD TwainPixelY, DWORD TwainRowBytes) = 0;
};
class IIpmAveLinearGray : public IIpmImageSource {
  public:
    virtual HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) = 0;
    virtual HRESULT setParameters(DWORD TwainPixelX, DWORD TwainPixelY, DWORD TwainRowBytes) = 0;
};
class IIpmAverageColor : public IIpmImageSource {
  public:
    virtual HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) = 0;
    virtual HRESULT setParameters(DWORD TwainPixelX, DWORD TwainPixelY, DWORD TwainRowBytes) = 0;
};
class IIpmAverageGray : public IIpmImageSource {
  public:
    virtual HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) = 0;
    virtual HRESULT setParameters(DWORD TwainPixelX, DWORD TwainPixelY, DWORD TwainRowBytes) = 0;
};
class IIpmBiLinearColor : public IIpmImageSource {
  public:
    virtual HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) = 0;
    virtual HRESULT setParameters(DWORD TwainPixelX, DWORD TwainPixelY, DWORD TwainRowBytes) = 0;
};
class IIpmBiLinearGray : public IIpmImageSource {
  public:
    virtual HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) = 0;
    virtual HRESULT setParameters(DWORD TwainPixelX, DWORD TwainPixelY, DWORD TwainRowBytes) = 0;
};

/* Linear scalers, any ratio: each source line is rescaled to the target width (gray and colour by
 * a linear blend, bitonal by replication or, when shrinking, by cutting the line), then output
 * lines are the source line at their position or a blend of the two around it (bitonal: the
 * nearer one). Sizes are checked as for the other scalers; lines past the target height repeat
 * the last source line. The last three operations are the per-format steps: readBlock reads the
 * next block of source lines, scaleLine rescales one line, interpolateLines makes an output
 * line of the two around its position (positions in hundredths of an output line). */
class IIpmLinearColor : public IIpmImageSource {
  public:
    virtual HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) = 0;
    virtual HRESULT setParameters(DWORD TwainPixelX, DWORD TwainPixelY, DWORD TwainRowBytes) = 0;
    virtual HRESULT readBlock(DWORD* lpdwResult) = 0;
    virtual void scaleLine(const BYTE* pSource, BYTE* pDestination, DWORD sourceWidth,
                           DWORD targetWidth) = 0;
    virtual void interpolateLines(const BYTE* pPrevious, const BYTE* pCurrent, BYTE* pOutput,
                                  DWORD previousPosition, DWORD currentPosition,
                                  DWORD outputPosition) = 0;
};
class IIpmLinearGray : public IIpmImageSource {
  public:
    virtual HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) = 0;
    virtual HRESULT setParameters(DWORD TwainPixelX, DWORD TwainPixelY, DWORD TwainRowBytes) = 0;
    virtual HRESULT readBlock(DWORD* lpdwResult) = 0;
    virtual void scaleLine(const BYTE* pSource, BYTE* pDestination, DWORD sourceWidth,
                           DWORD targetWidth) = 0;
    virtual void interpolateLines(const BYTE* pPrevious, const BYTE* pCurrent, BYTE* pOutput,
                                  DWORD previousPosition, DWORD currentPosition,
                                  DWORD outputPosition) = 0;
};
class IIpmLinearMono : public IIpmImageSource {
  public:
    virtual HRESULT setImageSource(IIpmImageSource* pIIpmImageSource) = 0;
    virtual HRESULT setParameters(DWORD TwainPixelX, DWORD TwainPixelY, DWORD TwainRowBytes) = 0;
    virtual HRESULT readBlock(DWORD* lpdwResult) = 0;
    virtual void scaleLine(const BYTE* pSource, BYTE* pDestination, DWORD sourceWidth,
                           DWORD targetWidth) = 0;
    virtual void interpolateLines(const BYTE* pPrevious, const BYTE* pCurrent, BYTE* pOutput,
                                  DWORD previousPosition, DWORD currentPosition,
                                  DWORD outputPosition) = 0;
};

/* ---- Source filters: setParameters names where the data comes from. ---- */

/* "IIpmImageSourceRotate": a stored image (colour mode 0, 2 or 5) read from a file and turned
 * by 0, 90, 180 or 270 degrees clockwise. */
class IIpmImageSourceRotate : public IIpmImageSource {
  public:
    virtual HRESULT setParameters(LONG colormode, LONG nWidth, LONG nHeight, LONG boundary,
                                  LONG headerbyte, LONG rotateangle, const char* lpszFileName) = 0;
};

/* "IIpmImageSourceJpeg": a JPEG file, served as compressed bytes (byte mode). */
class IIpmImageSourceJpeg : public IIpmImageSource {
  public:
    virtual HRESULT setParameters(const char* filename) = 0;
};

/* Created as "CIpmBmpSourceC" only: a 24-bit bottom-up BMP file as red-green-blue lines. */
class IIpmBmpSourceC : public IIpmImageSource {
  public:
    virtual HRESULT setParameters(const char* filename) = 0;
};

/* Created as "CIpmFillSource" only: width x height pixels of bpp bytes, filled with the
 * nImageData bytes at pImageData repeated (copied). */
class IIpmFillSource : public IIpmImageSource {
  public:
    virtual HRESULT setParameters(DWORD width, DWORD height, DWORD bpp, DWORD nImageData,
                                  const BYTE* pImageData) = 0;
};

extern "C" {

/* A new filter for an interface or class name, spelled exactly as listed above; null for any
 * other name, a null name, or no memory. The caller owns the object: cast it to the interface
 * of its name and delete it through IIpmImageSource. */
IIpmImageSource* GetFactoryObject(const char* name);

/* Switch the filter trace log and the raw dumps on when the registry under
 * "Software\Tarsk\ScannerDriver\<subKey>\Debug" asks for it (LogDir, LogFlagIPM, RawFlagIPM),
 * and write the file's header. fileName is the file in LogDir. 0 when a string is empty. */
int IPMLogStart(const char* fileName, const char* subKey);
int IPMRawStart(const char* fileName, const char* subKey);

} /* extern "C" */

#endif /* KVARN_IPM_H */
