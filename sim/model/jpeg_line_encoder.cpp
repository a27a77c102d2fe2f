/*
 * Drives libjpeg's compressor line by line and collects its output in memory. The constructor sets
 * up the parameters, the first writeLine starts the stream, and finish writes its end. Compressed
 * bytes gather in a fixed chunk that is appended to the caller's vector when full, so a writeLine
 * call may append nothing. A libjpeg error jumps back into the method that made the call, which
 * destroys the compressor and sets m_finished; later calls then do nothing.
 */
#include "model/jpeg_line_encoder.h"

#include <csetjmp>
#include <cstdio>
#include <stdexcept>

#include <jpeglib.h>

namespace kvarn::sim {

namespace {

constexpr size_t kChunk = 16384;

}  // namespace

// The destination manager hands every filled chunk to the vector `out` points at.
struct JpegLineEncoder::State {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr error{};
    jpeg_destination_mgr destination{};
    std::jmp_buf failed{};
    std::vector<uint8_t>* out = nullptr;
    bool started = false;
    JOCTET chunk[kChunk] = {};

    static State& of(j_compress_ptr cinfo) { return *static_cast<State*>(cinfo->client_data); }

    static void initDestination(j_compress_ptr cinfo) {
        State& s = of(cinfo);
        s.destination.next_output_byte = s.chunk;
        s.destination.free_in_buffer = kChunk;
    }
    static boolean emptyBuffer(j_compress_ptr cinfo) {
        State& s = of(cinfo);
        // Takes the whole chunk without looking at free_in_buffer, which libjpeg does not keep
        // current when it calls this.
        s.out->insert(s.out->end(), s.chunk, s.chunk + kChunk);
        initDestination(cinfo);
        return TRUE;
    }
    static void termDestination(j_compress_ptr cinfo) {
        State& s = of(cinfo);
        // Only the used part of the last chunk is appended.
        s.out->insert(s.out->end(), s.chunk, s.chunk + (kChunk - s.destination.free_in_buffer));
    }
    static void errorExit(j_common_ptr cinfo) {
        // libjpeg requires that this does not return. Each method that calls the library therefore
        // sets `failed` itself first.
        std::longjmp(static_cast<State*>(cinfo->client_data)->failed, 1);
    }
    static void silent(j_common_ptr) {}
};

JpegLineEncoder::JpegLineEncoder(uint32_t width, uint32_t height, uint32_t components, int quality)
    : m_state(std::make_unique<State>()) {
    State& s = *m_state;
    s.cinfo.err = jpeg_std_error(&s.error);
    s.error.error_exit = State::errorExit;
    s.error.output_message = State::silent;
    // Set before jpeg_create_compress, which keeps it and can already fail into errorExit.
    s.cinfo.client_data = &s;
    if (setjmp(s.failed)) {
        jpeg_destroy_compress(&s.cinfo);
        m_finished = true;
        return;
    }
    jpeg_create_compress(&s.cinfo);
    s.destination.init_destination = State::initDestination;
    s.destination.empty_output_buffer = State::emptyBuffer;
    s.destination.term_destination = State::termDestination;
    s.cinfo.dest = &s.destination;
    s.cinfo.image_width = width;
    s.cinfo.image_height = height;
    s.cinfo.input_components = static_cast<int>(components);
    s.cinfo.in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&s.cinfo);
    // TRUE limits the quantizer values to 255, as baseline JPEG needs at low quality.
    jpeg_set_quality(&s.cinfo, quality, TRUE);
    // No chroma subsampling: colour lines with a line gap have sharp colour edges.
    if (components == 3)
        s.cinfo.comp_info[0].h_samp_factor = s.cinfo.comp_info[0].v_samp_factor = 1;
}

JpegLineEncoder::~JpegLineEncoder() {
    if (!m_finished)
        jpeg_destroy_compress(&m_state->cinfo);
}

void JpegLineEncoder::writeLine(const uint8_t* line, std::vector<uint8_t>& out) {
    if (m_finished)
        return;
    State& s = *m_state;
    s.out = &out;
    if (setjmp(s.failed)) {
        jpeg_destroy_compress(&s.cinfo);
        m_finished = true;
        return;
    }
    if (!s.started) {
        // Started here because the callbacks need `out`, which the constructor does not have.
        jpeg_start_compress(&s.cinfo, TRUE);
        s.started = true;
    }
    JSAMPROW row = const_cast<JSAMPROW>(line);
    jpeg_write_scanlines(&s.cinfo, &row, 1);
}

void JpegLineEncoder::finish(std::vector<uint8_t>& out) {
    if (m_finished)
        return;
    State& s = *m_state;
    s.out = &out;
    // Ending before all `height` lines were written is an error to libjpeg and takes the jump; the
    // compressor is destroyed either way.
    if (!setjmp(s.failed))
        jpeg_finish_compress(&s.cinfo);
    jpeg_destroy_compress(&s.cinfo);
    m_finished = true;
}

}  // namespace kvarn::sim
