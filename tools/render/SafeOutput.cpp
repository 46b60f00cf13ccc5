#include "SafeOutput.h"

#include "Errors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace render
{
namespace
{
char pendingPath[PATH_MAX + 16] = {};
volatile std::sig_atomic_t progressOnScreen = 0;

extern "C" void removePendingAndExit(int signal);
extern "C" void removePendingAndExit(int signal)
{
    if (pendingPath[0] != 0)
        ::unlink(pendingPath);
    if (progressOnScreen != 0)
    {
        const auto ignored = ::write(STDERR_FILENO, "\n", 1); // leaving anyway
        (void) ignored;
    }
    ::_exit(128 + signal);
}

std::string folderOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISFIFO(mode))
        return "a pipe";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

bool endsInFolderName(const std::string& path)
{
    const auto endsWith = [&path](const char* end)
    {
        const std::string tail(end);
        return path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0;
    };
    return path == "." || path == ".." || endsWith("/") || endsWith("/.") || endsWith("/..");
}
} // namespace

void checkInputPath(const std::string& path)
{
    if (path == "-")
        throw Refusal("'-': the renderer reads files, not standard input; name the input file");
    struct stat info
    {};
    if (::stat(path.c_str(), &info) != 0)
    {
        if (errno == ENOENT && ::lstat(path.c_str(), &info) == 0)
            throw Refusal(inQuotes(path) + ": no such file (a link to a file that does not exist)");
        throw Refusal(inQuotes(path) + (errno == ENOENT ? std::string(": no such file") : ": " + std::string(std::strerror(errno))));
    }
    if (S_ISDIR(info.st_mode))
        throw Refusal(inQuotes(path) + " is a folder, not an audio file");
    if (::access(path.c_str(), R_OK) != 0)
        throw Refusal(inQuotes(path) + ": " + std::strerror(errno));
}

OutputTarget checkOutputPath(const std::string& output, const std::string& input, bool force)
{
    const auto quoted = inQuotes(output);
    if (output == "-")
        throw Refusal("'-': the renderer writes files, not standard output; name the output file (./- for a file named '-')");
    if (output.empty() || endsInFolderName(output))
        throw Refusal(quoted + " is a folder; name the output file");

    OutputTarget target { output, std::nullopt };
    struct stat link
    {};
    if (::lstat(output.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
    {
        // Replace the file the link names and keep the link.
        char resolved[PATH_MAX];
        if (::realpath(output.c_str(), resolved) == nullptr)
            throw Refusal(quoted + " is a link to a file that does not exist");
        target.path = resolved;
    }

    struct stat existing
    {};
    if (::stat(target.path.c_str(), &existing) == 0)
    {
        if (! S_ISREG(existing.st_mode))
            throw Refusal(quoted + " is " + kindOf(existing.st_mode)
                          + (S_ISDIR(existing.st_mode) ? "; name the output file"
                                                       : ": the renderer writes regular files only and never replaces one"));
        struct stat in
        {};
        if (::stat(input.c_str(), &in) == 0 && in.st_dev == existing.st_dev && in.st_ino == existing.st_ino)
            throw Refusal(quoted + " is the input file" + (output == input ? "" : " " + inQuotes(input) + " by another name")
                          + ": writing it would destroy the input; name another output file");
        // Write permission bits, not access(): root may write anything, and a
        // file marked read-only is still meant to stay.
        const bool readOnly = (existing.st_mode & 0222) == 0 || ::access(target.path.c_str(), W_OK) != 0;
        if (readOnly && ! force)
            throw Refusal(quoted + " is read-only; --force replaces it");
        target.existing = existing;
    }

    const auto folder = folderOf(target.path);
    struct stat folderInfo
    {};
    if (::stat(folder.c_str(), &folderInfo) != 0 || ! S_ISDIR(folderInfo.st_mode))
        throw Refusal("cannot write " + quoted + ": the folder " + inQuotes(folder) + " does not exist");
    if (::access(folder.c_str(), W_OK | X_OK) != 0)
        throw Refusal("cannot write " + quoted + ": the folder " + inQuotes(folder) + " is not writable");
    return target;
}

void checkNotTheRoom(const std::string& output, const std::string& room)
{
    if (room.empty())
        return;
    struct stat written
    {};
    struct stat played
    {};
    if (::stat(output.c_str(), &written) == 0 && ::stat(room.c_str(), &played) == 0 && written.st_dev == played.st_dev
        && written.st_ino == played.st_ino)
        throw Refusal(inQuotes(output) + " is the --ir room: writing it would destroy the room; name another output file");
}

PendingOutput::PendingOutput(const OutputTarget& outputTarget, const std::string& shownName)
    : target(outputTarget.path),
      shown(shownName)
{
    const auto slash = target.find_last_of('/');
    const auto folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const auto name = slash == std::string::npos ? target : target.substr(slash + 1);
    const auto pattern = folder + "." + name + ".XXXXXX";
    if (pattern.size() >= sizeof(pendingPath))
        throw Refusal("cannot write " + inQuotes(shown) + ": the path is too long");
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);

    fd = ::mkstemp(buffer.data());
    if (fd < 0)
        throw RenderError("cannot write " + inQuotes(shown) + ": " + std::strerror(errno));
    path = buffer.data();
    std::strcpy(pendingPath, path.c_str());

    if (outputTarget.existing)
    {
        const auto& existing = *outputTarget.existing;
        if (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid())
        {
            const auto ignored = ::fchown(fd, existing.st_uid, existing.st_gid); // only root can give a file away
            (void) ignored;
        }
        ::fchmod(fd, existing.st_mode & 07777);
    }
    else
    {
        // mkstemp creates the file for the owner only; give it the usual permissions.
        const auto mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd, 0666 & ~mask);
    }
}

PendingOutput::~PendingOutput()
{
    if (! committed)
    {
        if (fd >= 0)
            ::close(fd);
        ::unlink(path.c_str());
    }
    pendingPath[0] = 0;
}

int PendingOutput::releaseDescriptor()
{
    const auto released = fd;
    fd = -1;
    return released;
}

void PendingOutput::commit()
{
    if (::rename(path.c_str(), target.c_str()) != 0)
        throw RenderError("cannot write " + inQuotes(shown) + ": " + std::strerror(errno));
    committed = true;
}

void removePendingOutputOnSignals()
{
    std::signal(SIGINT, removePendingAndExit);
    std::signal(SIGTERM, removePendingAndExit);
    std::signal(SIGHUP, removePendingAndExit);
}

void setProgressOnScreen(bool onScreen)
{
    progressOnScreen = onScreen ? 1 : 0;
}
} // namespace render
