// A baseline JPEG stream encoded one line at a time with libjpeg-turbo, its bytes appended to
// the caller's buffer as the encoder emits them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace kvarn::sim {

class JpegLineEncoder {
  public:
    // `components` 1 (gray) or 3 (RGB); `quality` 1-100.
    JpegLineEncoder(uint32_t width, uint32_t height, uint32_t components, int quality);
    ~JpegLineEncoder();
    JpegLineEncoder(const JpegLineEncoder&) = delete;
    JpegLineEncoder& operator=(const JpegLineEncoder&) = delete;

    void writeLine(const uint8_t* line, std::vector<uint8_t>& out);
    // Ends the stream after the last line.
    void finish(std::vector<uint8_t>& out);
    bool finished() const { return m_finished; }

  private:
    struct State;
    std::unique_ptr<State> m_state;
    bool m_finished = false;
};

}  // namespace kvarn::sim
