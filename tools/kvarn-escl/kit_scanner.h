// The server's scanner on the caller kit: the library and the simulator as this program links
// them, one session for the server's life, and each page through the kit's page reader.
#pragma once

#include <memory>
#include <string>

#include "kvarn/client/kit.h"
#include "scanner.h"

namespace kvarn::escl {

class KitScanner : public Scanner {
  public:
    // Opens the device (empty: the simulator, with `profile` or the registry's) and reads its
    // identity and capabilities; null with `error`.
    static std::unique_ptr<KitScanner> open(const std::string& device, const std::string& profile,
                                            std::string& error);
    ~KitScanner() override;

    const ScannerInfo& info() const override { return m_info; }
    FeederState feederState() override;
    ScanResult startJob(const JobSettings& settings) override;
    ScanResult startPage(PageGeometry& geometry, unsigned waitMs) override;
    ScanResult readLines(uint8_t* buffer, uint32_t maxLines, uint32_t& lines) override;
    void endJob() override;

  private:
    KitScanner() = default;
    void describe();
    ScanResult fault(const std::string& error) const;
    bool newSheet() const;

    std::unique_ptr<client::Library> m_library;
    std::unique_ptr<client::Simulator> m_simulator;
    client::RegistryCopy m_registry;
    std::unique_ptr<client::Session> m_session;
    std::unique_ptr<client::PageReader> m_reader;
    std::string m_device;
    ScannerInfo m_info;
    client::ScanSettings m_settings;
    bool m_inJob = false;
    uint32_t m_pages = 0;  // pages started in this job
};

}  // namespace kvarn::escl
