// Where one output file's bytes go. A regular file, or a name not there yet, is written under a
// part name of its own beside it (created exclusively, so two runs never share one) and renamed
// over it when complete: a failed scan leaves the old file as it was. A symbolic link's final
// target is replaced, the link stays. What is not a regular file (a device, a FIFO, a terminal)
// is written straight into, and "-" is standard output.
#pragma once

#include <string>

namespace kvarn::scan_tool {

class OutputTarget {
  public:
    OutputTarget() = default;
    ~OutputTarget();  // removes the part file unless commit() succeeded
    OutputTarget(const OutputTarget&) = delete;
    OutputTarget& operator=(const OutputTarget&) = delete;

    // Opens where the bytes of `name` go. `seekable`: the writer seeks (TIFF), so what cannot
    // seek is refused. False with `error`.
    bool open(const std::string& name, bool seekable, std::string& error);
    // The descriptor to write to; the caller closes it (a stream or libtiff takes it over).
    int takeDescriptor();
    // Gives a part file its final name; nothing to do for a direct target.
    bool commit(std::string& error);

    // The part file's name until commit(); empty when written straight into the target.
    const std::string& partPath() const { return m_part; }
    // The file the bytes go to in the end (a symbolic link's target), for messages.
    const std::string& finalPath() const { return m_final; }

  private:
    bool openDirect(const std::string& path, bool seekable, std::string& error);
    bool createPart(std::string& error);

    std::string m_name;   // as given
    std::string m_final;  // the file replaced, or the one written straight into
    std::string m_part;
    int m_fd = -1;
    bool m_committed = false;
};

// Whether `name` can take the output before anything is scanned: a folder cannot, nor can what
// cannot seek take TIFF (`seekable`). False with `error`.
bool outputUsable(const std::string& name, bool seekable, std::string& error);

// The name shown for an output: "standard output" for "-", else the name.
std::string shownName(const std::string& name);

}  // namespace kvarn::scan_tool
