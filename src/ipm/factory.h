// The filter factory: one new, unconnected, unparameterised filter for an exact name.
#pragma once

#include <vector>

#include "kvarn/ipm.h"

namespace kvarn::ipm {

// Null for a null or unknown name, a class not built into the library, or no memory. The caller
// owns the object and deletes it through IIpmImageSource.
IIpmImageSource* createFilter(const char* name);

// The first name of every catalog row that the factory binds to a class, in binding order.
std::vector<const char*> boundFilterNames();

}  // namespace kvarn::ipm
