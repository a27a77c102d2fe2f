// The plane conversions' loops on Highway, one source for every target: a vector of each of the
// three planes interleaved into pixels, or pixels split into a vector of each plane. The last
// step of a line is placed to end on its last pixel (rewriting a few bytes with the same
// values), so there is no tail loop; lines narrower than a vector take the portable loop.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "ipm/simd/plane_kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "ipm/filters/line_to_dot.h"

HWY_BEFORE_NAMESPACE();
namespace kvarn::simd::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using Bytes = hn::ScalableTag<uint8_t>;

void PlanesToPixels(const BYTE* planes, BYTE* pixels, size_t width) {
    const Bytes d;
    const size_t n = hn::Lanes(d);
    if (width < n)
        return ipm::planesToPixelsPortable(planes, pixels, width);
    const BYTE* second = planes + width;
    const BYTE* third = planes + 2 * width;
    const auto interleave = [&](size_t j) {
        hn::StoreInterleaved3(hn::LoadU(d, planes + j), hn::LoadU(d, second + j),
                              hn::LoadU(d, third + j), d, pixels + 3 * j);
    };
    size_t j = 0;
    for (; j + n <= width; j += n)
        interleave(j);
    if (j < width)
        interleave(width - n);
}

void PixelsToPlanes(const BYTE* pixels, BYTE* planes, size_t width) {
    const Bytes d;
    const size_t n = hn::Lanes(d);
    if (width < n)
        return ipm::pixelsToPlanesPortable(pixels, planes, width);
    BYTE* second = planes + width;
    BYTE* third = planes + 2 * width;
    const auto split = [&](size_t j) {
        hn::Vec<Bytes> a, b, c;
        hn::LoadInterleaved3(d, pixels + 3 * j, a, b, c);
        hn::StoreU(a, d, planes + j);
        hn::StoreU(b, d, second + j);
        hn::StoreU(c, d, third + j);
    };
    size_t j = 0;
    for (; j + n <= width; j += n)
        split(j);
    if (j < width)
        split(width - n);
}

}  // namespace kvarn::simd::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "ipm/simd/hwy_levels.h"

namespace kvarn::simd {
namespace {
HWY_EXPORT(PlanesToPixels);
HWY_EXPORT(PixelsToPlanes);
}  // namespace
}  // namespace kvarn::simd

namespace kvarn::ipm {

ConvertLine selectPlanesToPixels() {
    using namespace simd;
    const ConvertLine kernel = KVARN_HWY_KERNEL(PlanesToPixels, activeCpuLevel());
    return kernel ? kernel : planesToPixelsPortable;
}

ConvertLine selectPixelsToPlanes() {
    using namespace simd;
    const ConvertLine kernel = KVARN_HWY_KERNEL(PixelsToPlanes, activeCpuLevel());
    return kernel ? kernel : pixelsToPlanesPortable;
}

}  // namespace kvarn::ipm
#endif  // HWY_ONCE
