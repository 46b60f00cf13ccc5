// The host-info modes beyond the listing and the render. Each takes the arguments
// after its option and throws UsageError when they do not fit.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tinderhall::host
{
// --save-state BUNDLE OUT [--size 75|100|125|150] [Title=value ...]
void saveState(const std::vector<std::string>& arguments);
// --load-state BUNDLE IN [OUT]
void loadState(const std::vector<std::string>& arguments);
// --snapshot BUNDLE OUT.png [--size 75|100|125|150] [--reopen COUNT] [Title=value ...]
void snapshot(const std::vector<std::string>& arguments);
// --time BUNDLE
void timeStartup(const std::vector<std::string>& arguments);

class PluginInstance;

// Shared by the modes: the size choice (1..4) of a "--size 75|100|125|150" among the
// arguments, taken out of them; and a window size loaded through a saved block, as a
// host opens a project saved at that size.
std::optional<int> takeSizeOption(std::vector<std::string>& arguments);
void loadSizeChoice(PluginInstance& plugin, int choice);

// A saved block from a file, as --save-state or another host wrote it; and the block
// named by a "--state FILE" among the arguments, taken out of them.
std::vector<char> readBlockFile(const std::string& path);
std::optional<std::vector<char>> takeStateOption(std::vector<std::string>& arguments);
} // namespace tinderhall::host
