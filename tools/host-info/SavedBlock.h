// The window size a saved block carries. The plug-in keeps its settings as a tree of
// named nodes and properties (type, properties, children, written depth first); the
// size choice is the "sizeMenu" property of the root's "Variables" child, a whole
// number from 1 (75 %) to 4 (150 %). Read and rewritten here without the framework,
// so that a host-side tool can open a project at a chosen size as a host would.
#pragma once

#include <optional>
#include <vector>

namespace tinderhall::host
{
// The size choice (1..4) the block holds; empty when it holds none or is damaged.
std::optional<int> sizeChoiceIn(const std::vector<char>& block);

// The block with its size choice replaced; false, and the block untouched, when the
// block has no size choice to replace.
bool replaceSizeChoice(std::vector<char>& block, int choice);

// The size menu's percentages (75, 100, 125, 150) and choices (1..4) both ways;
// empty for anything else.
std::optional<int> sizeChoiceForPercent(int percent);
int percentForSizeChoice(int choice);
} // namespace tinderhall::host
