// The plainest scanner: every command, known or not, answers good status, and every data-in
// phase is the announced number of zero bytes.
#include "command_handler.h"

namespace kvarn::sim {

namespace {

class ZeroDataHandler final : public ICommandHandler {
  public:
    StatusReply onCommand(const Command&) override { return {}; }
    std::vector<uint8_t> onDataIn(const Command& command) override {
        return std::vector<uint8_t>(command.dataLength, 0);
    }
    void onDataOut(const Command&, const uint8_t*, size_t) override {}
};

const bool kRegistered =
    registerModel("zero", [] { return std::unique_ptr<ICommandHandler>(new ZeroDataHandler); });

}  // namespace

}  // namespace kvarn::sim
