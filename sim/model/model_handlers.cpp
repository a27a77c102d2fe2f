// The device model behind the transport: one model per built-in profile, and "scanner", which
// plugs in the profile that the Stub key names (SimProfile, SimFeederPages) and follows it. Every
// model takes its scan settings (SimImage, SimImageDpi, SimReadDelay, SimRepeatLines,
// SimResolution) from the Stub key at each SET WINDOW and SCAN.
#include <optional>
#include <string>
#include <utility>

#include "command_handler.h"
#include "model/scanner_model.h"
#include "platform/platform.h"
#include "protocol/commands.h"

namespace kvarn::sim {

namespace {

constexpr const char* kStubKey = "Software\\Tarsk\\ScannerDriver\\Kvar\\Stub";

// Declared ahead because ProfileHandler calls it before its definition further down.
ScanSettings readScanSettings();

// Keeps no state of its own: the calls go to the one process-wide ScannerModel, so two handlers
// act on the same window, feeder and page.
class ProfileHandler : public ICommandHandler {
  public:
    StatusReply onCommand(const Command& command) override {
        // The settings go in before the model sees the command, because SCAN builds its page from
        // them at once and the descriptor that follows SET WINDOW takes its resolution from them.
        // READ does not look them up again, so a registry change in mid-page waits for the next of
        // these two commands.
        if (command.opcode == protocol::kOpScan || command.opcode == protocol::kOpSetWindow)
            model().useScanSettings(readScanSettings());
        return model().command(command);
    }
    uint32_t dataDelayMs(const Command& command) override {
        return command.opcode == protocol::kOpRead ? model().readDelayMs() : 0;
    }
    std::vector<uint8_t> onDataIn(const Command& command) override {
        return model().dataIn(command);
    }
    void onDataOut(const Command& command, const uint8_t* data, size_t size) override {
        model().dataOut(command, data, size);
    }
    void onClose(OpenerId opener) override { model().closed(opener); }

  protected:
    static ScannerModel& model() { return ScannerModel::instance(); }
};

// A scanner of one profile, plugged in when the model is selected.
class FixedProfileHandler final : public ProfileHandler {
  public:
    // Plugging in resets the shared device, so making this handler drops any reservation, window
    // and page it held.
    explicit FixedProfileHandler(const Profile& profile) { model().plugIn(profile); }
};

struct StubSettings {
    std::string profile;
    // Empty means the value is missing and the profile's own count applies; a stored 0 means an
    // empty feeder.
    std::optional<uint32_t> feederPages;
    CapabilityOverrides overrides;
    bool operator==(const StubSettings&) const = default;
};

std::optional<std::string> readString(HKEY key, const char* name) {
    char text[MAX_PATH + 1] = {};
    DWORD type = 0;
    // One byte is held back so that the text stays zero-terminated, as a registry string may be
    // stored without its terminator. A value longer than the 260 bytes offered fails and counts as
    // missing.
    DWORD size = sizeof text - 1;
    if (plat::RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ) {
        return std::nullopt;
    }
    return std::string(text);
}

std::optional<uint32_t> readDword(HKEY key, const char* name) {
    DWORD value = 0;
    DWORD type = 0;
    DWORD size = sizeof value;
    if (plat::RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof value) {
        return std::nullopt;
    }
    return value;
}

std::optional<uint8_t> readByte(HKEY key, const char* name) {
    const auto value = readDword(key, name);
    if (!value)
        return std::nullopt;
    // Only the low eight bits are kept, so 0x103 reads as 3.
    return static_cast<uint8_t>(*value);
}

CapabilityOverrides readOverrides(HKEY key) {
    CapabilityOverrides o;
    o.lineGap = readByte(key, "SimLineGap");
    o.boundaryType = readByte(key, "SimBoundaryType");
    o.boundary = readByte(key, "SimBoundary");
    o.gammaType = readByte(key, "SimGammaType");
    o.windowOption = readByte(key, "SimWindowOption");
    return o;
}

// Without the key the profile name stays empty. No built-in profile has that name, so follow()
// falls back to the default one.
StubSettings readStubSettings() {
    StubSettings settings;
    HKEY key = nullptr;
    if (plat::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kStubKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return settings;
    settings.profile = readString(key, "SimProfile").value_or("");
    settings.feederPages = readDword(key, "SimFeederPages");
    settings.overrides = readOverrides(key);
    plat::RegCloseKey(key);
    return settings;
}

ScanSettings readScanSettings() {
    ScanSettings settings;
    HKEY key = nullptr;
    if (plat::RegOpenKeyExA(HKEY_LOCAL_MACHINE, kStubKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return settings;
    settings.image = readString(key, "SimImage").value_or("");
    settings.imageDpi = readDword(key, "SimImageDpi").value_or(settings.imageDpi);
    settings.readDelayMs = readDword(key, "SimReadDelay").value_or(0);
    settings.repeatLines = readDword(key, "SimRepeatLines").value_or(0);
    // With 0 the window keeps the resolution it asked for; another value replaces it in
    // takeWindow().
    settings.resolution = static_cast<uint16_t>(readDword(key, "SimResolution").value_or(0));
    plat::RegCloseKey(key);
    return settings;
}

// The scanner the registry describes. A change of SimProfile or of a capability value plugs in a
// new scanner; a change of SimFeederPages reloads the feeder.
class RegistryProfileHandler final : public ProfileHandler {
  public:
    // Forced, because the settings of a missing key equal the empty m_seen and would otherwise
    // plug in nothing.
    RegistryProfileHandler() { follow(true); }
    StatusReply onCommand(const Command& command) override {
        // Runs first so that a command sent after a registry change is already answered by the new
        // scanner.
        follow(false);
        return ProfileHandler::onCommand(command);
    }

  private:
    void follow(bool force) {
        StubSettings now = readStubSettings();
        if (!force && now == m_seen)
            return;
        const Profile* profile = findProfile(now.profile);
        if (!profile)
            profile = &defaultProfile();
        // Names are compared exactly here although findProfile() ignores case, so changing
        // "duplex" to "Duplex" plugs the scanner in anew.
        if (force || now.profile != m_seen.profile || !(now.overrides == m_seen.overrides)) {
            model().plugIn(*profile, now.feederPages, now.overrides);
        } else if (now.feederPages) {
            // Setting the count keeps the window and the current page, unlike plugIn(). Writing
            // the number already seen does not refill a feeder that has run empty, and removing
            // the value leaves the sheets as they are.
            model().setFeederPages(*now.feederPages);
        }
        m_seen = std::move(now);
    }
    StubSettings m_seen;
};

template <size_t kIndex>
std::unique_ptr<ICommandHandler> createFixed() {
    return std::make_unique<FixedProfileHandler>(builtInProfiles().at(kIndex));
}

template <size_t... kIndex>
bool registerProfiles(std::index_sequence<kIndex...>) {
    // The fold stops at the first registration that fails. The names point into the static profile
    // list, so they outlast this call.
    return (registerModel(builtInProfiles().at(kIndex).name.c_str(), createFixed<kIndex>) && ...);
}

bool registerAll() {
    // Registered ahead of the profiles so that a failure among them cannot keep "scanner" out.
    const bool follower = registerModel(
        "scanner", [] { return std::unique_ptr<ICommandHandler>(new RegistryProfileHandler); });
    return registerProfiles(std::make_index_sequence<kBuiltInProfileCount>()) && follower;
}

// The initializer does the registering, during static initialization. builtInProfiles() builds its
// list on first call, so it is ready however early this runs.
const bool kRegistered = registerAll();

}  // namespace

}  // namespace kvarn::sim
