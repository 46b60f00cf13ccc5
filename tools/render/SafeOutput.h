#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

namespace render
{
// Refuses an input path that names no readable file: "-", a missing file, a folder.
// Whether the file holds audio is for libsndfile to say.
void checkInputPath(const std::string& path);

// Where the output really goes: the file itself, or the file a link names.
struct OutputTarget
{
    std::string path;
    std::optional<struct stat> existing; // the file being replaced, if any
};

// Refuses an output that is the input (the same file on the same device, also
// through links), a folder, a device, a pipe or standard output ("-"), a
// read-only file without `force`, or a file in a folder that does not exist.
OutputTarget checkOutputPath(const std::string& output, const std::string& input, bool force);

// Refuses an output that is the user room's file (--ir), also through links.
void checkNotTheRoom(const std::string& output, const std::string& room);

// The output is written to a hidden file beside its target and renamed over it
// only when the whole render succeeded, so a failed or interrupted render never
// leaves a partial or changed file. A replaced file's permissions and owner are kept.
class PendingOutput
{
public:
    PendingOutput(const OutputTarget& target, const std::string& shownName);
    ~PendingOutput();
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;

    // Ownership of the descriptor passes to the caller (libsndfile closes it).
    int releaseDescriptor();
    void commit();

private:
    std::string target, shown, path;
    int fd = -1;
    bool committed = false;
};

// SIGINT, SIGTERM and SIGHUP remove the pending file before the program ends.
void removePendingOutputOnSignals();

// Called while a progress line is on the terminal, so an interrupt ends the line.
void setProgressOnScreen(bool onScreen);
} // namespace render
