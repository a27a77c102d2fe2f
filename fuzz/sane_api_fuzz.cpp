// The SANE backend's entry points as a front end calls them, in an order and with arguments the
// input chooses: init and exit, the device list, open (known, unknown and empty names) and close,
// option descriptors and option values (any option number, action and value, strings without a
// NUL, words of any size in a buffer of the option's size), parameters, start, reads of any
// length, blocking or not, the select descriptor, and cancel, against the built-in simulator.
//
// Besides the sanitizers, each run checks what the SANE standard asks of a backend:
// - a descriptor's size, type and constraint agree (a string list ends, a range has min <= max);
// - a get after a good set of a word option gives a value inside the option's range;
// - a read answers no more bytes than asked, and EOF only after the page's bytes_per_line x lines;
// - every call on a handle answers a known status; nothing is left open after exit.
//
// Input: operations of one byte each followed by their own bytes; at most kMaxOperations.
#include <sane/sane.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kit/fuzz_env.h"
#include "kit/fuzz_input.h"
#include "kit/sim_session.h"

extern "C" {
SANE_Status sane_kvarn_init(SANE_Int* versionCode, SANE_Auth_Callback authorize);
void sane_kvarn_exit(void);
SANE_Status sane_kvarn_get_devices(const SANE_Device*** deviceList, SANE_Bool localOnly);
SANE_Status sane_kvarn_open(SANE_String_Const name, SANE_Handle* handle);
void sane_kvarn_close(SANE_Handle handle);
const SANE_Option_Descriptor* sane_kvarn_get_option_descriptor(SANE_Handle handle, SANE_Int option);
SANE_Status sane_kvarn_control_option(SANE_Handle handle, SANE_Int option, SANE_Action action,
                                      void* value, SANE_Int* info);
SANE_Status sane_kvarn_get_parameters(SANE_Handle handle, SANE_Parameters* params);
SANE_Status sane_kvarn_start(SANE_Handle handle);
SANE_Status sane_kvarn_read(SANE_Handle handle, SANE_Byte* data, SANE_Int maxLength,
                            SANE_Int* length);
void sane_kvarn_cancel(SANE_Handle handle);
SANE_Status sane_kvarn_set_io_mode(SANE_Handle handle, SANE_Bool nonBlocking);
SANE_Status sane_kvarn_get_select_fd(SANE_Handle handle, SANE_Int* fd);
}

namespace {

using kvarn::fuzz::FuzzInput;
using kvarn::fuzz::SimSession;

constexpr size_t kMaxOperations = 48;
constexpr size_t kMaxHandles = 3;
constexpr int kMaxReadBytes = 1 << 16;
constexpr int kReadsPerOperation = 8;

const char* const kNames[] = {"sim",          "",           "sim-flatbed", "sim-feeder",
                              "sim-legacy",   "sim-duplex", "sim-linegap", "sim-nosuch",
                              "/nonexistent", "SIM"};

// Statuses a backend may answer.
bool known(SANE_Status s) {
    return s >= SANE_STATUS_GOOD && s <= SANE_STATUS_ACCESS_DENIED;
}

struct Handle {
    SANE_Handle handle = nullptr;
    bool started = false;
    size_t pageBytes = 0;  // of the started page, from its parameters
    size_t read = 0;
};

struct Run {
    std::vector<Handle> handles;
    bool initialized = false;
};

void checkDescriptor(const SANE_Option_Descriptor& d, SANE_Int option) {
    KVARN_FUZZ_CHECK(d.type >= SANE_TYPE_BOOL && d.type <= SANE_TYPE_GROUP, "option %d type %d",
                     option, d.type);
    if (d.type == SANE_TYPE_STRING)
        KVARN_FUZZ_CHECK(d.size > 0, "string option %d of size %d", option, d.size);
    if (d.type == SANE_TYPE_INT || d.type == SANE_TYPE_FIXED || d.type == SANE_TYPE_BOOL)
        KVARN_FUZZ_CHECK(d.size > 0 && d.size % static_cast<SANE_Int>(sizeof(SANE_Word)) == 0,
                         "word option %d of size %d", option, d.size);
    if (d.constraint_type == SANE_CONSTRAINT_RANGE)
        KVARN_FUZZ_CHECK(d.constraint.range && d.constraint.range->min <= d.constraint.range->max,
                         "option %d range", option);
    if (d.constraint_type == SANE_CONSTRAINT_STRING_LIST) {
        size_t n = 0;
        while (d.constraint.string_list[n]) {
            KVARN_FUZZ_CHECK(std::strlen(d.constraint.string_list[n]) < static_cast<size_t>(d.size),
                             "option %d value longer than its size", option);
            ++n;
        }
    }
}

void controlOption(FuzzInput& in, Handle& h) {
    const SANE_Int option = static_cast<SANE_Int>(
        in.choose({1, 2, 3, 4, 5, 7, 8, 9, 10, 12, 13, 14, 16, 18, 0, -1, 19, 20}));
    const SANE_Option_Descriptor* d = sane_kvarn_get_option_descriptor(h.handle, option);
    if (d)
        checkDescriptor(*d, option);
    const SANE_Action action = static_cast<SANE_Action>(
        in.choose({SANE_ACTION_GET_VALUE, SANE_ACTION_SET_VALUE, SANE_ACTION_SET_AUTO}));
    // The buffer is the option's size, as the standard says; its bytes are the input's.
    const size_t size = d ? static_cast<size_t>(std::max<SANE_Int>(d->size, 1)) : 64;
    std::vector<uint8_t> value = in.bytes(size);
    if (d && d->type != SANE_TYPE_STRING && d->constraint_type == SANE_CONSTRAINT_RANGE &&
        in.flag()) {
        // A word near the range, so that valid values are common.
        SANE_Word word = d->constraint.range->min +
                         static_cast<SANE_Word>(in.u16()) %
                             (d->constraint.range->max - d->constraint.range->min + 2);
        std::memcpy(value.data(), &word, std::min(sizeof word, value.size()));
    }
    if (d && d->type == SANE_TYPE_STRING && d->constraint_type == SANE_CONSTRAINT_STRING_LIST &&
        in.flag()) {
        const SANE_String_Const* list = d->constraint.string_list;
        size_t n = 0;
        while (list[n])
            ++n;
        if (n > 0) {
            std::fill(value.begin(), value.end(), 0);
            const char* text = list[in.byte() % n];
            std::memcpy(value.data(), text, std::min(std::strlen(text), value.size()));
        }
    }
    SANE_Int info = 0;
    const SANE_Status s = sane_kvarn_control_option(h.handle, option, action, value.data(),
                                                    in.flag() ? &info : nullptr);
    KVARN_FUZZ_CHECK(known(s), "control_option answered %d", s);
    if (s != SANE_STATUS_GOOD || !d || action != SANE_ACTION_SET_VALUE ||
        d->constraint_type != SANE_CONSTRAINT_RANGE || d->type == SANE_TYPE_STRING ||
        d->size != static_cast<SANE_Int>(sizeof(SANE_Word)))
        return;
    SANE_Word back = 0;
    if (sane_kvarn_control_option(h.handle, option, SANE_ACTION_GET_VALUE, &back, nullptr) ==
        SANE_STATUS_GOOD) {
        const SANE_Option_Descriptor* now = sane_kvarn_get_option_descriptor(h.handle, option);
        KVARN_FUZZ_CHECK(back >= now->constraint.range->min && back <= now->constraint.range->max,
                         "option %d holds %d outside its range", option, back);
    }
}

void startPage(Handle& h) {
    const SANE_Status s = sane_kvarn_start(h.handle);
    KVARN_FUZZ_CHECK(known(s), "start answered %d", s);
    if (s != SANE_STATUS_GOOD)
        return;
    SANE_Parameters p{};
    KVARN_FUZZ_CHECK(sane_kvarn_get_parameters(h.handle, &p) == SANE_STATUS_GOOD,
                     "no parameters after a start");
    KVARN_FUZZ_CHECK(p.bytes_per_line > 0 && p.lines > 0, "an empty page was started");
    h.started = true;
    h.pageBytes = size_t(p.bytes_per_line) * size_t(p.lines);
    h.read = 0;
}

void readPage(FuzzInput& in, Handle& h) {
    std::vector<SANE_Byte> buffer(kMaxReadBytes);
    const int reads = 1 + in.byte() % kReadsPerOperation;
    for (int i = 0; i < reads; ++i) {
        const SANE_Int asked = static_cast<SANE_Int>(in.choose({1, 7, 4096, kMaxReadBytes, 0, -1}));
        const SANE_Int max = std::min<SANE_Int>(asked, kMaxReadBytes);
        SANE_Int length = -1;
        const SANE_Status s = sane_kvarn_read(h.handle, buffer.data(), max, &length);
        KVARN_FUZZ_CHECK(known(s), "read answered %d", s);
        KVARN_FUZZ_CHECK(length >= 0 && length <= std::max(max, 0), "read %d of %d bytes", length,
                         max);
        if (!h.started)
            continue;
        h.read += static_cast<size_t>(length);
        KVARN_FUZZ_CHECK(h.read <= h.pageBytes, "read %zu bytes of a %zu-byte page", h.read,
                         h.pageBytes);
        if (s == SANE_STATUS_EOF)
            KVARN_FUZZ_CHECK(h.read == h.pageBytes, "EOF after %zu of %zu bytes", h.read,
                             h.pageBytes);
        if (s != SANE_STATUS_GOOD) {
            h.started = false;
            break;
        }
    }
}

void listDevices() {
    const SANE_Device** devices = nullptr;
    const SANE_Status s = sane_kvarn_get_devices(&devices, SANE_FALSE);
    KVARN_FUZZ_CHECK(known(s), "get_devices answered %d", s);
    for (size_t i = 0; s == SANE_STATUS_GOOD && devices[i]; ++i)
        KVARN_FUZZ_CHECK(devices[i]->name && devices[i]->type, "device %zu without names", i);
}

void openHandle(FuzzInput& in, Run& run) {
    if (run.handles.size() >= kMaxHandles)
        return;
    SANE_Handle handle = nullptr;
    const char* name = kNames[in.byte() % std::size(kNames)];
    const SANE_Status s = sane_kvarn_open(name, &handle);
    KVARN_FUZZ_CHECK(known(s), "open answered %d", s);
    KVARN_FUZZ_CHECK((s == SANE_STATUS_GOOD) == (handle != nullptr), "open of %s: %d, handle %p",
                     name, s, handle);
    if (handle)
        run.handles.push_back({handle});
}

void closeAll(Run& run) {
    for (const Handle& h : run.handles)
        sane_kvarn_close(h.handle);
    run.handles.clear();
}

void runOperation(FuzzInput& in, Run& run) {
    const uint8_t op = in.byte() % 12;
    if (!run.initialized && op != 0)
        return;
    Handle* h = run.handles.empty() ? nullptr : &run.handles[in.byte() % run.handles.size()];
    switch (op) {
        case 0:
            KVARN_FUZZ_CHECK(sane_kvarn_init(nullptr, nullptr) == SANE_STATUS_GOOD, "init failed");
            run.initialized = true;
            break;
        case 1:
            listDevices();
            break;
        case 2:
            openHandle(in, run);
            break;
        case 3:
            if (h) {
                sane_kvarn_close(h->handle);
                run.handles.erase(run.handles.begin() + (h - run.handles.data()));
            }
            break;
        case 4:
        case 5:
            if (h)
                controlOption(in, *h);
            break;
        case 6:
            if (h)
                startPage(*h);
            break;
        case 7:
        case 8:
            if (h)
                readPage(in, *h);
            break;
        case 9:
            if (h) {
                sane_kvarn_cancel(h->handle);
                h->started = false;
            }
            break;
        case 10:
            if (h) {
                SANE_Int fd = -1;
                KVARN_FUZZ_CHECK(known(sane_kvarn_set_io_mode(h->handle, in.flag())), "io mode");
                KVARN_FUZZ_CHECK(known(sane_kvarn_get_select_fd(h->handle, &fd)), "select fd");
                SANE_Parameters p{};
                sane_kvarn_get_parameters(h->handle, &p);
            }
            break;
        default:
            // Exit ends every handle.
            run.handles.clear();
            sane_kvarn_exit();
            run.initialized = false;
            break;
    }
}

void prepare() {
    static const bool kPrepared = [] {
        SimSession::instance();
        // No kvarn.conf: the simulator's devices.
        setenv("SANE_CONFIG_DIR", kvarn::fuzz::processFolder().c_str(), 1);
        setenv("TMPDIR", kvarn::fuzz::processFolder().c_str(), 1);
        return true;
    }();
    (void)kPrepared;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    prepare();
    const size_t descriptors = kvarn::fuzz::openDescriptorCount();
    FuzzInput in(data, size);
    Run run;
    KVARN_FUZZ_CHECK(sane_kvarn_init(nullptr, nullptr) == SANE_STATUS_GOOD, "init failed");
    run.initialized = true;
    for (size_t i = 0; i < kMaxOperations && !in.empty(); ++i)
        runOperation(in, run);
    closeAll(run);
    sane_kvarn_exit();
    // A second exit, as a front end's exit handler may make it, finds nothing to do.
    sane_kvarn_exit();
    KVARN_FUZZ_CHECK(kvarn::fuzz::openDescriptorCount() == descriptors,
                     "%zu descriptors open after exit, %zu before",
                     kvarn::fuzz::openDescriptorCount(), descriptors);
    return 0;
}
