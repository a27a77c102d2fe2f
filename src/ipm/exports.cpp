// The filter exports: the factory and the switches of the filter trace.
#include "api/export.h"
#include "ipm/factory.h"
#include "ipm/trace.h"
#include "kvarn/ipm.h"

extern "C" {

KVARN_EXPORT IIpmImageSource* GetFactoryObject(const char* name) {
    return kvarn::ipm::createFilter(name);
}

KVARN_EXPORT int IPMLogStart(const char* fileName, const char* subKey) {
    return kvarn::ipm::logStart(fileName, subKey);
}

KVARN_EXPORT int IPMRawStart(const char* fileName, const char* subKey) {
    return kvarn::ipm::rawStart(fileName, subKey);
}

}  // extern "C"
