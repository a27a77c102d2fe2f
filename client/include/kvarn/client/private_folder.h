// A folder of the caller's own in the temporary folder ($TMPDIR, else /tmp; %TEMP% on Windows):
// made with mode 0700 under a fresh name, removed with everything in it when the object goes or
// remove() is called. One thread at a time per object.
#pragma once

#include <string>

namespace kvarn::client {

class PrivateFolder {
  public:
    PrivateFolder() = default;
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    // Makes "<temporary folder>/<stem>XXXXXX"; false with `error` when it cannot.
    bool create(const std::string& stem, std::string& error);
    // Removes the folder and its contents (nothing when there is none); create may follow.
    void remove();
    // Empty before create and after remove.
    const std::string& path() const { return m_path; }

  private:
    std::string m_path;
};

// The temporary folder new private folders go in.
std::string temporaryFolder();

}  // namespace kvarn::client
