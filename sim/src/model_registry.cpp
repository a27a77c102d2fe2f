/*
 * Maps model names to the factories that build their command handlers.
 */
#include <map>

#include "command_handler.h"

namespace kvarn::sim {

namespace {

// A function-local static, so a registration during static initialization finds the map already
// built.
std::map<std::string, HandlerFactory>& models() {
    static std::map<std::string, HandlerFactory> table;
    return table;
}

}  // namespace

bool registerModel(const char* name, HandlerFactory factory) {
    // A duplicate name keeps the first factory and returns false.
    return models().emplace(name, factory).second;
}

std::unique_ptr<ICommandHandler> createModel(const std::string& name) {
    auto it = models().find(name);
    return it == models().end() ? nullptr : it->second();
}

const char* defaultModelName() {
    return "scanner";
}

}  // namespace kvarn::sim
