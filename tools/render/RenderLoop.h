#pragma once

#include "Options.h"

namespace render
{
// Renders the request's input through the processor into its output, or refuses it
// (Refusal) or fails (RenderError) with nothing written.
void render(const Request& request, PluginProcessor& processor);

// Writes the block a host saves for the request's settings and user room into its
// --save-state file, or refuses (Refusal) or fails (RenderError) with nothing written.
void saveState(const Request& request, PluginProcessor& processor);
} // namespace render
