// The library's result words (status, sense key, code and qualifier) in words a person reads.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "kvarn/scanlib.h"

namespace kvarn::client {

// The library's name of a status value ("STATUS_CHECKCONDITION"), or "unknown status".
const char* statusName(uint16_t status);
// What a status means, or null for a value the library does not give.
const char* statusMeaning(uint16_t status);
// The SCSI name of a sense key ("MEDIUM ERROR"), or "unknown key".
const char* senseKeyName(uint16_t key);
// What a key, code and qualifier say for the conditions this scanner reports, or null.
const char* senseMeaning(uint16_t key, uint16_t code, uint16_t qualifier);

// One line: the status name, value and meaning; with a check condition also the sense key, code
// and qualifier and what they mean.
std::string describeResult(const SCANLIBParam& param);
// Short, for logs: "STATUS_CHECKCONDITION(2) sense 3/3Ah/00h".
std::string briefResult(const SCANLIBParam& param);

// The sense of an empty feeder (medium error, medium not present).
bool isNoPaper(const SCANLIBParam& param);

// Sense keys and codes the callers tell apart.
inline constexpr uint16_t kSenseNotReady = 2;
inline constexpr uint16_t kSenseMediumError = 3;
inline constexpr uint16_t kSenseIllegalRequest = 5;
inline constexpr uint16_t kCodeBecomingReady = 0x04;
inline constexpr uint16_t kCodeNoPaper = 0x3A;

}  // namespace kvarn::client
