// What the first stages that read a file by name share: the name, given by setParameters, and
// the open file, closed by uninitialize and by the destructor.
#pragma once

#include <cstdio>

#include "ipm/stage.h"
#include "kvarn/ipm.h"
#include "platform/platform.h"

namespace kvarn::ipm {

// A file source's data. `nameLabel` is how its setParameters traces the name.
class FileSourceCore : public StageCore {
  public:
    static constexpr size_t kFileNameSize = 256;  // with the terminator

  protected:
    FileSourceCore(const char* className, const char* nameLabel)
        : StageCore(className), m_nameLabel(nameLabel) {}
    ~FileSourceCore() { closeFile(); }

    // The named file opened for reading as m_file; false when it cannot be.
    bool openFile() {
        m_file = plat::fopen(m_filename, "rb");
        return m_file != nullptr;
    }
    void closeFile() {
        if (m_file)
            std::fclose(m_file);
        m_file = nullptr;
    }

    // setParameters: the name traced and copied (see copyFileName).
    HRESULT storeFileName(const char* filename) {
        traceCall("setParameters");
        return traceResult(copyFileName(m_nameLabel, filename, m_filename));
    }

    FILE* m_file = nullptr;
    char m_filename[kFileNameSize] = {};

  private:
    const char* m_nameLabel;
};

// A first stage that reads a file: setParameters takes its name, uninitialize closes it.
template <class Interface, class Core = FileSourceCore>
class CIpmFileSourceStage : public CIpmSourceStage<Interface, Core> {
  public:
    HRESULT uninitialize() override {
        this->traceCall("uninitialize");
        this->closeFile();
        return traceResult(S_OK);
    }
    // A name of kFileNameSize characters or more is refused (E_INVALIDARG) and leaves none.
    HRESULT setParameters(const char* filename) override { return this->storeFileName(filename); }

  protected:
    CIpmFileSourceStage(const char* className, const char* nameLabel)
        : CIpmSourceStage<Interface, Core>(className, nameLabel) {}
};

}  // namespace kvarn::ipm
