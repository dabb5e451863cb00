// qvxinflate's command line: the command, its options and its files.
#ifndef QVXINFLATE_OPTIONS_H
#define QVXINFLATE_OPTIONS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvxinflate {

enum class CommandName { inventor, torvane };

struct Options {
    CommandName command = CommandName::inventor;
    std::vector<std::string> inputs{"-"};
    std::optional<std::string> output;
    bool toStandardOutput = false;  // -c
    bool force = false;
    bool test = false;
    bool list = false;
    bool robot = false;
    bool quiet = false;
    bool noPrefix = false;
    bool sync = false;
    std::uint64_t memoryLimit = 0;  // 0: none
    unsigned threads = 0;           // 0: one per processor, less one
};

enum class Parsed { run, exitEarly };

// Fills options from the command line.  --help and --version print their
// text and give exitEarly.  Throws Failure (status 2) for a usage error,
// with the "Try" line.
Parsed parseOptions(int argc, char** argv, Options& options);

} // namespace qvxinflate

#endif
