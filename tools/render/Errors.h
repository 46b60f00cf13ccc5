#pragma once

#include <stdexcept>
#include <string>

namespace render
{
// A bad command line: the message, one usage line, exit status 2.
struct UsageError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// A file refused before anything was rendered (no such input, the output is the
// input, a read-only output, a format that cannot hold the audio): exit status 2.
struct Refusal : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// A failure while reading, rendering or writing: exit status 1.
struct RenderError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

inline std::string inQuotes(const std::string& text)
{
    return "'" + text + "'";
}
} // namespace render
