// Scanned pages written to a file line by line as they arrive: PNM, PNG and TIFF (which holds
// several pages). Where the bytes go (a part file renamed when complete, or straight into a
// device, FIFO or standard output) is the output target's matter.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "output_target.h"

namespace kvarn::scan_tool {

enum class ColourMode { kLineart, kGray, kColor };

enum class FileFormat { kPnm, kPng, kTiff };

// The PNG writer's zlib level unless --png-level says otherwise. Measured on the simulator's
// letter pages (photo and text, 300 dpi): with the UP filter, levels 1 to 3 take the same time
// and 3 gives the smallest of them; adaptive filters double the time for a file 3 % smaller.
constexpr int kDefaultPngLevel = 3;

struct PageFormat {
    ColourMode mode = ColourMode::kGray;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t dpiX = 0;
    uint32_t dpiY = 0;
};

// The format an output name asks for; false with `error` for an unknown extension or a PNM kind
// that does not hold `mode` (.pbm lineart, .pgm gray, .ppm colour; .pnm any).
bool formatFromName(const std::string& path, ColourMode mode, FileFormat& format,
                    std::string& error);
// False with `error` when this build cannot write `format`.
bool formatSupported(FileFormat format, std::string& error);

// Whether this build writes PNG (libpng was found) and TIFF (libtiff was found).
bool pngSupported();
bool tiffSupported();

class ImageWriter {
  public:
    virtual ~ImageWriter() = default;
    // Rows as the library delivers them: lineart packed with a set bit dark, gray a byte a
    // pixel, colour RGB.
    virtual bool writeRows(const uint8_t* rows, uint32_t count, uint32_t rowBytes) = 0;
    // Completes the page's image in the file.
    virtual bool finishPage() = 0;
    // Starts another page in the same file; formats of one page answer false.
    virtual bool addPage(const PageFormat&) { return false; }
    // Flushes and closes what the writer opened itself.
    virtual bool close() { return true; }
};

// One output file of one page, or of several in a format that holds them.
class PageFile {
  public:
    PageFile(std::string path, FileFormat format, int pngLevel = kDefaultPngLevel);
    ~PageFile();  // removes the part file unless commit() succeeded
    PageFile(const PageFile&) = delete;
    PageFile& operator=(const PageFile&) = delete;

    // Starts a page: the first creates the file.
    bool begin(const PageFormat& page, std::string& error);
    bool writeRows(const uint8_t* rows, uint32_t count, uint32_t rowBytes, std::string& error);
    bool endPage(std::string& error);
    // Closes the file and gives it its final name.
    bool commit(std::string& error);
    const std::string& path() const { return m_path; }
    // The name the file has until commit(); empty when written straight into its target.
    const std::string& temporaryPath() const { return m_target.partPath(); }

  private:
    std::string writeError() const;

    std::string m_path;
    FileFormat m_format;
    int m_pngLevel;
    OutputTarget m_target;
    std::FILE* m_file = nullptr;
    std::unique_ptr<ImageWriter> m_writer;
};

std::unique_ptr<ImageWriter> makePnmWriter(std::FILE* file, const PageFormat& page);
// Null with `error` when libpng cannot start the file. `level`: zlib's, 0 to 9.
std::unique_ptr<ImageWriter> makePngWriter(std::FILE* file, const PageFormat& page, int level,
                                           std::string& error);
// Takes over the descriptor `fd` of the file at `path` (libtiff writes and closes it).
std::unique_ptr<ImageWriter> makeTiffWriter(int fd, const std::string& path, const PageFormat& page,
                                            std::string& error);

}  // namespace kvarn::scan_tool
