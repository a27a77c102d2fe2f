// Lengths of the data blocks the commands move; "short" lengths are the older device
// generation's. The layout inside each block belongs to its encoder and decoder.
#pragma once

#include <cstdint>

namespace kvarn::protocol {

inline constexpr uint32_t kInquiryLength = 36;
inline constexpr uint32_t kModeSenseLength = 77;
inline constexpr uint32_t kModeSenseShortLength = 51;
// MODE SELECT pages: the scan source (flatbed or feeder) and the measurement unit.
inline constexpr uint32_t kSourcePageLength = 65;
inline constexpr uint32_t kSourcePageShortLength = 39;
inline constexpr uint32_t kUnitPageLength = 8;
inline constexpr uint32_t kSetWindowLength = 58;
inline constexpr uint32_t kGetWindowLength = 58;
inline constexpr uint32_t kGetWindowShortLength = 51;
inline constexpr uint32_t kReadImageSizeLength = 20;
inline constexpr uint32_t kReadImageSizeShortLength = 18;

}  // namespace kvarn::protocol
