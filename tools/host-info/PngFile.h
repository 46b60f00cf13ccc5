// Writes a captured window as an 8-bit RGB PNG.
#pragma once

#include "HostWindow.h"

#include <string>

namespace tinderhall::host
{
void writePng(const std::string& path, const Pixels& pixels);
} // namespace tinderhall::host
