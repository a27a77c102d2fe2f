// The filter factory: one new, unconnected, unparameterised filter for an exact name.
#pragma once

#include "kvarn/ipm.h"

namespace kvarn::ipm {

// Null for a null or unknown name, a class not built into the library, or no memory. The caller
// owns the object and deletes it through IIpmImageSource.
IIpmImageSource* createFilter(const char* name);

}  // namespace kvarn::ipm
