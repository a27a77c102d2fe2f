// The filter chain of the command line: a first stage and "NAME[:ARG[,ARG...]]" per filter, each
// made by the library's factory and set up by its catalog row.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "filter_catalog.h"
#include "kvarn/ipm.h"

namespace kvarn::ipmtool {

using ipm::PixelFormat;

struct FilterStep {
    std::string name;
    std::vector<std::string> args;
};

// "NAME:A,B" gives NAME and {A, B}; no colon, no arguments.
FilterStep parseStep(const std::string& text);

// How a step failed: the command line is wrong (exit 2), or the run failed (exit 1).
enum class Failure { kNone, kUsage, kRun };

// Owns every stage. The stages are deleted from the last to the first on every path, so that no
// stage outlives the source it still points at.
class Chain {
  public:
    Chain() = default;
    ~Chain();
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;

    // A first stage of the caller's own (an image in memory).
    void addOwnSource(std::unique_ptr<IIpmImageSource> stage, PixelFormat format);
    // A factory stage: a first stage when the chain is empty, else a filter after the last one.
    // On failure the chain is unchanged and `error` says why, beginning with the step's name.
    Failure add(const FilterStep& step, std::string& error);

    bool empty() const { return m_stages.empty(); }
    IIpmImageSource& last() const { return *m_stages.back(); }
    PixelFormat format() const { return m_format; }

  private:
    std::vector<std::unique_ptr<IIpmImageSource>> m_stages;
    PixelFormat m_format = PixelFormat::kGray;
};

// One line per filter the tool can set up: names and arguments.
std::string filterList();

}  // namespace kvarn::ipmtool
