// A fuzz input read as a stream of choices. Past the end every read gives zeros, so any input,
// the empty one included, is a complete run of a target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace kvarn::fuzz {

class FuzzInput {
  public:
    FuzzInput(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    bool empty() const { return m_pos >= m_size; }
    size_t remaining() const { return m_size - m_pos; }

    uint8_t byte() { return empty() ? 0 : m_data[m_pos++]; }
    bool flag() { return (byte() & 1) != 0; }
    // Little-endian.
    uint16_t u16() {
        const uint8_t low = byte();
        return static_cast<uint16_t>(low | byte() << 8);
    }
    uint32_t u32() {
        const uint32_t low = u16();
        return low | static_cast<uint32_t>(u16()) << 16;
    }

    // One of `choices`, or (when the selector byte has its top bit set) a raw 32-bit value, so
    // that the usual values are easy to hit and every value can be.
    int32_t choose(std::initializer_list<int32_t> choices) {
        const uint8_t selector = byte();
        if (selector & 0x80)
            return static_cast<int32_t>(u32());
        return choices.begin()[selector % choices.size()];
    }
    template <class T>
    const T& pick(std::initializer_list<T> choices) {
        return choices.begin()[byte() % choices.size()];
    }

    // `count` bytes, zeros past the end.
    std::vector<uint8_t> bytes(size_t count) {
        std::vector<uint8_t> out(count, 0);
        for (size_t i = 0; i < count && !empty(); ++i)
            out[i] = m_data[m_pos++];
        return out;
    }
    // Everything not read yet.
    std::string_view rest() {
        std::string_view out(reinterpret_cast<const char*>(m_data + m_pos), remaining());
        m_pos = m_size;
        return out;
    }

  private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// A small deterministic generator for choices a target makes from the input as a whole (the
// nLine splits of a file that is the whole input).
class SplitMix {
  public:
    explicit SplitMix(uint64_t seed) : m_state(seed) {}
    static SplitMix fromBytes(const uint8_t* data, size_t size) {
        uint64_t hash = 1469598103934665603ull;  // FNV-1a
        for (size_t i = 0; i < size; ++i)
            hash = (hash ^ data[i]) * 1099511628211ull;
        return SplitMix(hash);
    }
    uint64_t next() {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // 0 to bound - 1; 0 when bound is 0.
    uint64_t below(uint64_t bound) { return bound == 0 ? 0 : next() % bound; }

  private:
    uint64_t m_state;
};

}  // namespace kvarn::fuzz
