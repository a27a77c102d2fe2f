#include "further_set_ups.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "tool_arguments.h"

namespace kvarn::ipm {

namespace {

// Arguments first ... first + count - 1, as numbers named PREFIX0, PREFIX1 ...
bool readIntegers(ToolStep& step, size_t first, size_t count, const char* prefix, int32_t low,
                  int32_t high, std::vector<LONG>& values) {
    values.assign(count, 0);
    for (size_t i = 0; i < count; ++i) {
        const std::string field = prefix + std::to_string(i);
        int32_t v = 0;
        if (!readNumber(step, first + i, field.c_str(), low, high, v))
            return false;
        values[i] = v;
    }
    return true;
}

// Set-up that connects the filter and then calls `parameterise` with the interface.
template <class Interface, class Parameterise>
SetUpResult connectAnd(ToolStep& step, Parameterise parameterise) {
    SetUpResult result = connect<Interface>(step);
    if (result == SetUpResult::kDone)
        result = checked(step, parameterise(*step.as<Interface>()), "setParameters");
    return result;
}

// Presets of the matrix, in 256ths for one channel.
bool matrixPreset(const std::string& name, std::vector<LONG>& k) {
    if (name == "sharpen") {
        k = {0, -64, 0, -64, 512, -64, 0, -64, 0};
    } else if (name == "blur") {
        k = {16, 32, 16, 32, 64, 32, 16, 32, 16};
    } else {
        return false;
    }
    return true;
}

template <class Interface, size_t kChannels>
SetUpResult setUpMatrix(ToolStep& step) {
    std::vector<LONG> one;
    const size_t n = step.args.size();
    if (n == 1 && matrixPreset(step.args[0], one)) {
        // ready
    } else if (n == 9 || (kChannels == 3 && n == 27)) {
        if (!readIntegers(step, 0, n, "K", INT32_MIN, INT32_MAX, one))
            return SetUpResult::kBadArguments;
    } else {
        step.error = kChannels == 3 ? "takes sharpen, blur, 9 or 27 coefficients"
                                    : "takes sharpen, blur or 9 coefficients";
        return SetUpResult::kBadArguments;
    }
    // Nine coefficients serve every channel: position m of channel c is 3m + c.
    std::vector<LONG> k(9 * kChannels);
    for (size_t i = 0; i < k.size(); ++i)
        k[i] = one.size() == k.size() ? one[i] : one[i / kChannels];
    return connectAnd<Interface>(step, [&](Interface& f) { return f.setParameters(k.data()); });
}

template <class Interface>
SetUpResult setUpBrightnessContrast(ToolStep& step) {
    std::vector<LONG> v;
    if (!argumentCount(step, 2, 2) || !readIntegers(step, 0, 2, "BC", INT32_MIN, INT32_MAX, v))
        return SetUpResult::kBadArguments;
    return connectAnd<Interface>(step, [&](Interface& f) { return f.setParameters(v[0], v[1]); });
}

// No arguments for the filter's defaults, or kCount numbers named PREFIX0 ... PREFIXn; any other
// count is refused with `usage`.
template <class Interface, size_t kCount>
SetUpResult setUpDefaultsOr(ToolStep& step, const char* prefix, const char* usage) {
    std::vector<LONG> v;
    if (!argumentCount(step, 0, kCount) || (!step.args.empty() && step.args.size() != kCount)) {
        step.error = usage;
        return SetUpResult::kBadArguments;
    }
    if (!step.args.empty() && !readIntegers(step, 0, kCount, prefix, INT32_MIN, INT32_MAX, v))
        return SetUpResult::kBadArguments;
    return connectAnd<Interface>(step, [&](Interface& f) {
        return v.empty() ? f.setParameters() : f.setParameters(v.data());
    });
}

template <class Interface>
SetUpResult setUpWeights(ToolStep& step) {
    return setUpDefaultsOr<Interface, 3>(step, "W", "takes no arguments or three weights");
}

template <class Interface>
SetUpResult setUpTile(ToolStep& step) {
    uint32_t width = 0, height = 0;
    if (!argumentCount(step, 2, 2) || !readNumber(step, 0, "WIDTH", 1u, 1u << 20, width) ||
        !readNumber(step, 1, "HEIGHT", 1u, 1u << 20, height)) {
        return SetUpResult::kBadArguments;
    }
    return connectAnd<Interface>(step,
                                 [&](Interface& f) { return f.setParameters(width, height); });
}

}  // namespace

SetUpResult setUpMatrix3C(ToolStep& step) {
    return setUpMatrix<IIpmMatrix3C, 3>(step);
}

SetUpResult setUpMatrix3G(ToolStep& step) {
    return setUpMatrix<IIpmMatrix3G, 1>(step);
}

SetUpResult setUpIcm(ToolStep& step) {
    if (!argumentCount(step, 2, 3))
        return SetUpResult::kBadArguments;
    const std::string other = step.args.size() == 3 ? step.args[2] : "";
    return connectAnd<IIpmIcm>(step, [&](IIpmIcm& f) {
        return f.setParameters(step.args[0].c_str(), step.args[1].c_str(), other.c_str());
    });
}

SetUpResult setUpBrightnessContrastC(ToolStep& step) {
    return setUpBrightnessContrast<IIpmBrightnessContrastC>(step);
}

SetUpResult setUpBrightnessContrastG(ToolStep& step) {
    return setUpBrightnessContrast<IIpmBrightnessContrastG>(step);
}

SetUpResult setUpColorToGray(ToolStep& step) {
    return setUpWeights<IIpmColorToGray>(step);
}

SetUpResult setUpGrayToColor(ToolStep& step) {
    return setUpWeights<IIpmGrayToColor>(step);
}

SetUpResult setUpBitonalToGray(ToolStep& step) {
    uint32_t clear = 0, set = 0;
    if (!argumentCount(step, 0, 2) || step.args.size() == 1) {
        step.error = "takes no arguments or the gray values of a clear and a set bit";
        return SetUpResult::kBadArguments;
    }
    if (!step.args.empty() && (!readNumber(step, 0, "CLEAR", 0u, 255u, clear) ||
                               !readNumber(step, 1, "SET", 0u, 255u, set))) {
        return SetUpResult::kBadArguments;
    }
    const BYTE values[2] = {static_cast<BYTE>(clear), static_cast<BYTE>(set)};
    return connectAnd<IIpmBitonalToGray>(step, [&](IIpmBitonalToGray& f) {
        return step.args.empty() ? f.setParameters() : f.setParameters(values);
    });
}

SetUpResult setUpErrorDiffusion1G(ToolStep& step) {
    if (!argumentCount(step, 0, 0))
        return SetUpResult::kBadArguments;
    return connectAnd<IIpmErrorDiffusion1G>(
        step, [](IIpmErrorDiffusion1G& f) { return f.setParameters(); });
}

SetUpResult setUpErrorDiffusion2G(ToolStep& step) {
    return setUpDefaultsOr<IIpmErrorDiffusion2G, 4>(step, "K",
                                                    "takes no arguments or four coefficients");
}

SetUpResult setUpTileC(ToolStep& step) {
    return setUpTile<IIpmTileC>(step);
}

SetUpResult setUpTileG(ToolStep& step) {
    return setUpTile<IIpmTileG>(step);
}

SetUpResult setUpVoid(ToolStep& step) {
    std::vector<LONG> m;
    uint32_t reverse = 0;
    if (!argumentCount(step, 4, 5) || !readIntegers(step, 0, 4, "M", INT32_MIN, INT32_MAX, m) ||
        (step.args.size() == 5 && !readNumber(step, 4, "REVERSE", 0u, 255u, reverse))) {
        return SetUpResult::kBadArguments;
    }
    const LONG mode = step.format == PixelFormat::kBitonal ? 0
                      : step.format == PixelFormat::kGray  ? 2
                                                           : 5;
    return connectAnd<IIpmVoid>(step, [&](IIpmVoid& f) {
        return f.setParameters(mode, m[0], m[1], m[2], m[3], static_cast<BYTE>(reverse));
    });
}

SetUpResult setUpBitScale(ToolStep& step) {
    uint32_t width = 0, height = 0, rowBytes = 0;
    if (!argumentCount(step, 2, 3) || !readNumber(step, 0, "WIDTH", 1u, 1u << 20, width) ||
        !readNumber(step, 1, "HEIGHT", 1u, 1u << 20, height) ||
        (step.args.size() == 3 &&
         !readNumber(step, 2, "ROWBYTES", (width + 7) / 8, 1u << 20, rowBytes))) {
        return SetUpResult::kBadArguments;
    }
    if (step.args.size() == 2)
        rowBytes = (width + 7) / 8;
    return connectAnd<IIpmBitScale>(step, [&](IIpmBitScale& f) {
        return f.setParameters(static_cast<LONG>(width), static_cast<LONG>(height),
                               static_cast<LONG>(rowBytes));
    });
}

// Only a regular file reaches the filter: no directory, device or pipe.
SetUpResult setUpColorMatching(ToolStep& step) {
    if (!argumentCount(step, 1, 1))
        return SetUpResult::kBadArguments;
    const std::string& path = step.args[0];
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        step.error = "cannot read " + path + ": not a regular file";
        return SetUpResult::kFailed;
    }
    return connectAnd<IIpmColorMatching>(step, [&](IIpmColorMatching& f) {
        WORD gamma[4] = {};
        return f.setParameters(path.c_str(), gamma);
    });
}

SetUpResult setUpLossLessJpeg(ToolStep& step) {
    uint32_t chan = 0;
    if (!argumentCount(step, 1, 1) || !readNumber(step, 0, "CHAN", 1u, 3u, chan))
        return SetUpResult::kBadArguments;
    if (chan == 2) {
        step.error = "CHAN must be 1 (gray) or 3 (colour), not 2";
        return SetUpResult::kBadArguments;
    }
    step.format = chan == 1 ? PixelFormat::kGray : PixelFormat::kColor;
    return connectAnd<IIpmLossLessJpeg>(step, [&](IIpmLossLessJpeg& f) {
        return f.setParameters(static_cast<LONG>(chan), static_cast<LONG>(8 * chan));
    });
}

}  // namespace kvarn::ipm
