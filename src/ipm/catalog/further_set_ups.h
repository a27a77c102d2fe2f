// kvarn-ipm's set-ups of the filters that only the factory hands out: each reads the filter's
// command-line arguments, connects it to its source and sets its parameters.
#pragma once

#include "filter_catalog.h"

namespace kvarn::ipm {

// "sharpen | blur | K0,...,K8": 3 x 3 coefficients in 256ths; colour also takes 27 (3m + channel).
SetUpResult setUpMatrix3C(ToolStep& step);
SetUpResult setUpMatrix3G(ToolStep& step);
// "DEST,SOURCE[,OTHER]": the profile names.
SetUpResult setUpIcm(ToolStep& step);
// "BRIGHTNESS,CONTRAST".
SetUpResult setUpBrightnessContrastC(ToolStep& step);
SetUpResult setUpBrightnessContrastG(ToolStep& step);
// "[W0,W1,W2]", "[F0,F1,F2]", "[CLEAR,SET]": without arguments the filters' defaults.
SetUpResult setUpColorToGray(ToolStep& step);
SetUpResult setUpGrayToColor(ToolStep& step);
SetUpResult setUpBitonalToGray(ToolStep& step);
// "", "[K0,K1,K2,K3]".
SetUpResult setUpErrorDiffusion1G(ToolStep& step);
SetUpResult setUpErrorDiffusion2G(ToolStep& step);
// "WIDTH,HEIGHT".
SetUpResult setUpTileC(ToolStep& step);
SetUpResult setUpTileG(ToolStep& step);
// "TOP,BOTTOM,LEFT,RIGHT[,REVERSE]": the colour mode is that of the source's lines.
SetUpResult setUpVoid(ToolStep& step);
// "WIDTH,HEIGHT[,ROWBYTES]".
SetUpResult setUpBitScale(ToolStep& step);
// "FILE": a colour-matching file.
SetUpResult setUpColorMatching(ToolStep& step);
// "CHAN": 1 (gray) or 3 (colour) samples a pixel.
SetUpResult setUpLossLessJpeg(ToolStep& step);

}  // namespace kvarn::ipm
