// JUCE's module sources are added to this library by its module targets.
