// Reading filter trace files in tests.
#pragma once

#include <string>
#include <vector>

namespace kvarn::test {

// The rule line around every header and end marker.
inline const std::string kTraceRule =
    "_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/_/";

// The lines of a text, without their line ends.
std::vector<std::string> lines(const std::string& text);

// A time-stamp line: 25 blanks, ideographic spaces, date, time and tick count.
bool isTimeStamp(const std::string& line);

// `text` equals `pattern`, where each '?' of the pattern stands for one hexadecimal digit (for
// addresses the test cannot know).
bool matchesWithHoles(const std::string& text, const std::string& pattern);

// "0x%08x" of an address's low 32 bits, as the trace writes it.
std::string traceHex(const void* p);

}  // namespace kvarn::test
