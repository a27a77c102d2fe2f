// Where the pages of a scan go: one file, one numbered file a page (-o 'page-%03d.png'), or one
// multi-page TIFF. Each file is written under a temporary name and renamed when complete.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "image_writer.h"

namespace kvarn::scan_tool {

// Whether `name` holds one page-number conversion (%d, %3d, %03d; %% is a percent sign).
// False with `error` for a name with more than one, or with another % conversion.
bool findNumberPattern(const std::string& name, bool& numbered, std::string& error);

// `pattern` with its page-number conversion replaced by `page`.
std::string numberedName(const std::string& pattern, uint32_t page);

class PageOutput {
  public:
    // `numbered`: one file a page named by the pattern; else every page goes to `name` (more
    // than one only in TIFF).
    PageOutput(std::string name, FileFormat format, bool numbered, int pngLevel = kDefaultPngLevel);
    ~PageOutput();
    PageOutput(const PageOutput&) = delete;
    PageOutput& operator=(const PageOutput&) = delete;

    bool beginPage(const PageFormat& page, std::string& error);
    bool writeRows(const uint8_t* rows, uint32_t count, uint32_t rowBytes, std::string& error);
    bool endPage(std::string& error);
    // Gives the last file its name; a file not finished is removed when the output goes.
    bool finish(std::string& error);

    uint32_t pages() const { return m_pages; }
    // Whether a file is open that finish() or the next endPage() still has to complete.
    bool pending() const { return m_file != nullptr; }
    // The file the current or last page went to.
    const std::string& path() const;
    // The name the current page's file has until it is complete; empty: none open.
    std::string temporaryPath() const;

  private:
    std::string m_name;
    FileFormat m_format;
    bool m_numbered;
    int m_pngLevel;
    uint32_t m_pages = 0;
    std::unique_ptr<PageFile> m_file;
    std::string m_last;  // the last numbered file written
};

}  // namespace kvarn::scan_tool
