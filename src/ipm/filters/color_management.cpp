#include "ipm/filters/color_management.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/platform.h"

namespace kvarn::ipm {

namespace {

// The current locale's conversion; false when a character has no 8-bit form.
bool toMultibyte(const wchar_t* text, std::string& out) {
    const size_t length = std::wcstombs(nullptr, text, 0);
    if (length == static_cast<size_t>(-1))
        return false;
    std::vector<char> converted(length + 1);
    std::wcstombs(converted.data(), text, converted.size());
    // Some run-times write a zero byte for a character they cannot map: that is no text either.
    if (std::strlen(converted.data()) != length)
        return false;
    out.assign(converted.data(), length);
    return true;
}

// A narrow text is stored as it is.
bool toMultibyte(const char* text, std::string& out) {
    out.assign(text);
    return true;
}

uint32_t littleEndian(const BYTE* p, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

// ---- CIpmIcm ----

template <class Char>
HRESULT CIpmIcm::storeTexts(const Char* destIcmProfileName, const Char* sourceIcmProfileName,
                            const Char* other) {
    traceCall("setParameters");
    const struct {
        const Char* text;
        std::string* stored;
        const char* trace;
    } texts[] = {{destIcmProfileName, &m_destination, "*destIcmProfileName = %s"},
                 {sourceIcmProfileName, &m_source, "*sourceIcmProfileName = %s"},
                 {other, &m_other, nullptr}};
    for (const auto& t : texts) {
        if (!t.text)
            return traceResult(E_POINTER);
        if (!toMultibyte(t.text, *t.stored))
            return traceResult(E_FAIL);
        if (t.trace)
            traceParam(t.trace, t.stored->c_str());
    }
    return traceResult(S_OK);
}

HRESULT CIpmIcm::setParameters(const wchar_t* destIcmProfileName,
                               const wchar_t* sourceIcmProfileName, const wchar_t* other) {
    return storeTexts(destIcmProfileName, sourceIcmProfileName, other);
}

HRESULT CIpmIcm::setParameters(const char* destIcmProfileName, const char* sourceIcmProfileName,
                               const char* other) {
    return storeTexts(destIcmProfileName, sourceIcmProfileName, other);
}

HRESULT CIpmIcm::initialize() {
    traceCall("initialize");
    const HRESULT hr = initializeFromSource();
    if (hr == S_OK)
        registerDump(kDumpIcm);
    return traceResult(hr);
}

HRESULT CIpmIcm::getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) {
    const HRESULT hr = readLinesInPlace(nLine, pImageBuffer, lpdwResult);
    if (hr == S_OK)
        appendDump(pImageBuffer, linesBytes(nLine, m_lineSize));
    return traceResult(hr);
}

// ---- CIpmColorMatching ----

HRESULT CIpmColorMatching::setParameters(const char* szClmPath, WORD* pClmGamma) {
    traceCall("setParameters");
    if (!szClmPath)
        return traceResult(E_POINTER);
    traceParam("szClmPath = %s", szClmPath);
    // A new table replaces the one of an earlier call.
    GlobalBuffer table;
    if (!table.allocate(kTableBytes) || !m_cells.allocate(8 * kCells)) {
        m_cells.release();
        return traceResult(E_OUTOFMEMORY);
    }
    WORD fileGamma[4] = {};
    WORD* gamma = pClmGamma ? pClmGamma : fileGamma;
    const HRESULT hr = readFile(szClmPath, gamma, table.data());
    if (hr == S_OK)
        interleave(table.data());
    traceParam("ClmGamma(R,B,G,W) = (%d,%d,%d,%d)", gamma[0], gamma[1], gamma[2], gamma[3]);
    return traceResult(hr);
}

void CIpmColorMatching::interleave(const BYTE* table) {
    BYTE* cells = m_cells.data();
    for (size_t cell = 0; cell < kCells; ++cell) {
        std::memcpy(cells + 8 * cell, table + 3 * cell, 3);
        std::memcpy(cells + 8 * cell + 3, table + 3 * kCells + 3 * cell, 3);
    }
}

// A file cut short is used as far as it goes: header bytes and table bytes it lacks stay 0. Only a
// failing read and a table longer than the filter's are errors.
HRESULT CIpmColorMatching::readFile(const char* path, WORD gamma[4], BYTE* table) {
    std::unique_ptr<FILE, FileCloser> file(plat::fopen(path, "rb"));
    if (!file)
        return HFILE_ERROR;
    BYTE header[kHeaderBytes] = {};
    const size_t headerRead = std::fread(header, 1, kHeaderBytes, file.get());
    if (std::ferror(file.get())) {
        traceParam("***** ERROR ***** the header cannot be read");
        return E_FAIL;
    }
    if (headerRead < kHeaderBytes)
        traceParam("the header is cut short: %d bytes", static_cast<int>(headerRead));
    for (size_t i = 0; i < 4; ++i)
        gamma[i] = static_cast<WORD>(littleEndian(header + kGammaOffset + 2 * i, 2));
    const uint32_t length = littleEndian(header + kLengthOffset, 4);
    if (length > kTableBytes) {
        traceParam("***** ERROR ***** a table of %u bytes is longer than %u",
                   static_cast<unsigned>(length), static_cast<unsigned>(kTableBytes));
        return E_FAIL;
    }
    const size_t tableRead = std::fread(table, 1, length, file.get());
    if (std::ferror(file.get())) {
        traceParam("***** ERROR ***** the table cannot be read");
        return E_FAIL;
    }
    if (tableRead < length)
        traceParam("the table is cut short: %d of %d bytes", static_cast<int>(tableRead),
                   static_cast<int>(length));
    return S_OK;
}

HRESULT CIpmColorMatching::initialize() {
    traceCall("initialize");
    m_kernel = chooseColorMatchRowKernel();
    const HRESULT hr = initializeFromSource();
    if (hr == S_OK)
        registerDump(kDumpColorMatching);
    return traceResult(hr);
}

HRESULT CIpmColorMatching::uninitialize() {
    m_cells.release();
    return CIpmTransformStage::uninitialize();
}

HRESULT CIpmColorMatching::getLinesData(DWORD nLine, BYTE* pImageBuffer, DWORD* lpdwResult) {
    const HRESULT hr = readLinesInPlace(nLine, pImageBuffer, lpdwResult);
    if (hr != S_OK)
        return traceResult(hr);
    if (!m_cells)
        return traceResult(E_POINTER);
    correctLines(pImageBuffer, nLine);
    appendDump(pImageBuffer, linesBytes(nLine, m_lineSize));
    return traceResult(S_OK);
}

// All three channels from the pixel as it came, then written.
void CIpmColorMatching::correctLines(BYTE* lines, DWORD nLine) const {
    const BYTE* cells = m_cells.data();
    const DWORD pixels = std::min<DWORD>(m_width, m_lineSize / 3);
    const auto corrected = [](int v, const int8_t* cell, int c) {
        return static_cast<BYTE>(std::clamp(v + cell[c] + ((v & 7) * cell[3 + c] >> 3), 0, 255));
    };
    for (DWORD y = 0; y < nLine; ++y) {
        BYTE* p = lines + linesBytes(y, m_lineSize);
        const DWORD done = m_kernel ? m_kernel(p, pixels, cells) : 0;
        p += 3 * size_t{done};
        for (DWORD x = done; x < pixels; ++x, p += 3) {
            const int r = p[0], g = p[1], b = p[2];
            int8_t cell[8];
            std::memcpy(cell,
                        cells + 8 * static_cast<size_t>((r >> 3) << 10 | (g >> 3) << 5 | b >> 3),
                        sizeof cell);
            p[0] = corrected(r, cell, 0);
            p[1] = corrected(g, cell, 1);
            p[2] = corrected(b, cell, 2);
        }
    }
}

}  // namespace kvarn::ipm
