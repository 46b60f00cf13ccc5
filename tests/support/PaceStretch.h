#pragma once

#include <cstdlib>

// Tests whose host plays in real time assume the machine keeps up with it. Under an
// emulator our code runs many times slower, so "real time" there is the emulated
// machine's: TINDERHALL_PACE_STRETCH (1 or more) times slower than the clock.
inline double paceStretch()
{
    const char* text = std::getenv("TINDERHALL_PACE_STRETCH");
    const double stretch = text != nullptr ? std::atof(text) : 1.0;
    return stretch > 1.0 ? stretch : 1.0;
}
