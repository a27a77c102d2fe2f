// CScanner: the device side of the scanner object. It owns the device port and runs the
// scanner's command protocol (command phase, 2-byte status phase, data phase after good status,
// REQUEST SENSE after CHECK CONDITION, busy retry), keeping the result of the last command.
//
// The result words are shared by the caller's thread and the acquisition thread without a lock:
// each is a relaxed atomic word of its own, so a reader sees whole words, not necessarily one
// command's set. The port serialises single transfers, not whole commands.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "device/port.h"
#include "kvarn/scanlib.h"
#include "platform/platform.h"

namespace kvarn {

// Data phase of a command: none, data in (device to host) or data out.
enum class CommandDirection { kNoData, kDataIn, kDataOut };

// Status and sense words of the last device command, as one read of them gives them.
struct CommandResult {
    uint16_t status = 0;
    uint16_t senseKey = 0;
    uint16_t senseCode = 0;
    uint16_t senseQualifier = 0;
    uint16_t reserved[2] = {0, 0};
    uint8_t statusFlags = 0;  // high four bits of the second status byte, in place
    uint32_t paperFlag = 1;   // bit 6 of the second status byte: paper in the feeder
};

class CScanner {
  public:
    // Pause between busy retries, and how many retries follow the first send.
    static constexpr DWORD kBusyPauseMs = 1000;
    static constexpr int kMaxBusyRetries = 61;
    // The sense key of the failures the library detects itself.
    static constexpr uint16_t kLibrarySenseKey = 4;

    CScanner();
    virtual ~CScanner();
    CScanner(const CScanner&) = delete;
    CScanner& operator=(const CScanner&) = delete;

    // Device port.
    BOOL Scanner_Open(const char* devicePath, HANDLE* handle);
    BOOL Scanner_Close();
    BOOL waitOnDeviceEvent(HANDLE abortEvent, void* buffer, DWORD bufferSize, DWORD* transferred);

    // One command with its phases, no retry. With `lpdwTransferred` the data count is stored
    // there unchecked (never above `dwLength`); without it a short data phase is a failure.
    void Scanner_Command2(uint8_t opcode, CommandDirection direction, void* pData, DWORD dwLength,
                          DWORD* lpdwTransferred = nullptr);
    // REQUEST SENSE into the result: always ends with status 2, with the device's sense words
    // or, when REQUEST SENSE itself fails, 4/0/0.
    void RequestSense();

    // Commands. Each runs REQUEST SENSE after a device CHECK CONDITION; the result stays in this
    // object (see the accessors).
    // Retries while the device is busy (status 8 or 9), at most 61 times a second apart.
    void CommandWithBusyRetry(uint8_t opcode, CommandDirection direction, void* data, DWORD length,
                              DWORD* transferred = nullptr);
    // Retries only while the device is busy scanning (status 9).
    void CommandWithScanBusyRetry(uint8_t opcode, CommandDirection direction, void* data,
                                  DWORD length, DWORD* transferred = nullptr);
    // No retry.
    void CommandOnce(uint8_t opcode, CommandDirection direction, void* data, DWORD length,
                     DWORD* transferred = nullptr);

    // Result accessors; any thread.
    uint16_t getStatus() const { return m_result.status.load(std::memory_order_relaxed); }
    CommandResult getResult() const;
    // Copies status and the five sense words into the caller's block.
    void copyResultTo(SCANLIBParam* block) const;
    uint32_t getPaperFlag() const { return m_result.paperFlag.load(std::memory_order_relaxed); }

    // The clock of the port's waits and of the busy pauses (tests); null is the system clock.
    void setDeviceTime(IDeviceTime* time) { m_port.setTime(time); }

    // Sets the result words to a failure the library detected (or clears them); no log line.
    void setResultWords(uint16_t status, uint16_t key = 0, uint16_t code = 0,
                        uint16_t qualifier = 0) {
        setResult(status, key, code, qualifier);
    }
    // Sets CHECK CONDITION with the library's own sense words (4/0/0 unless told otherwise) and
    // writes the error line that names `reason`, for a failure the library detected. The line
    // carries the indentation of its writer: 4 blanks for commands, kSourceIndent for the image
    // source.
    static constexpr const char* kCommandIndent = "    ";
    static constexpr const char* kSourceIndent = "      ";
    void setLibraryCheckCondition(const std::string& reason, uint16_t key = kLibrarySenseKey,
                                  uint16_t code = 0, const char* indent = kCommandIndent);

    // Image data: READ of `dwBufferBytes` bytes into `buffer` with busy retry; the count received
    // goes to `*lpReadBytes`. A short count is followed by STATUS CHECK but is no failure here.
    // Appends what came to the raw-data file when RawFlagKvarn is set, and counts both figures.
    // The thread that owns the scan (the caller's, or the acquisition thread while it runs).
    void ReadDataFromFirm(BYTE* buffer, DWORD dwBufferBytes, DWORD* lpReadBytes);
    // Scan start: the totals to 0 and the raw-data file path from the current log folder. False
    // (and no raw-data file) when that path would not fit its kRawDataPathBuffer characters.
    static constexpr size_t kRawDataPathBuffer = 256;
    bool startReadCounters();
    DWORD requestedTotal() const { return m_requestedTotal; }
    DWORD readTotal() const { return m_readTotal; }
    // Deletes the raw-data file if its path was made (destruction of the scanner object).
    void deleteRawDataFile();

  protected:
    using BusyTest = bool (*)(uint16_t status);
    void sendWithRetry(BusyTest isBusy, uint8_t opcode, CommandDirection direction, void* data,
                       DWORD length, DWORD* transferred);
    // Reads the two status bytes into the result; false (status 241) when they do not come.
    bool readStatusPhase();

    CDevicePort m_port;

  private:
    // The words of CommandResult, each written and read on its own.
    struct SharedResult {
        std::atomic<uint16_t> status{0};
        std::atomic<uint16_t> senseKey{0};
        std::atomic<uint16_t> senseCode{0};
        std::atomic<uint16_t> senseQualifier{0};
        std::atomic<uint8_t> statusFlags{0};
        std::atomic<uint32_t> paperFlag{1};
    };

    void setResult(uint16_t status, uint16_t key, uint16_t code, uint16_t qualifier);

    // One device command at a time: its command, status and data transfers (and its busy
    // retries and sense request) never interleave with another thread's, such as the acquisition
    // thread's READs while the caller sends INQUIRY. Recursive: a retry sends the command again.
    std::recursive_mutex m_commandMutex;
    SharedResult m_result;
    DWORD m_requestedTotal = 0;
    DWORD m_readTotal = 0;
    std::string m_rawDataPath;  // empty until the first scan start
};

}  // namespace kvarn
