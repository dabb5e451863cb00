#include "output.h"

#include <cerrno>
#include <utility>

#include "failure.h"
#include "print.h"
#include "quote.h"

namespace qvxinflate {

namespace {

// Room for the temporary file's prefix and suffix within a name's limit.
constexpr std::size_t kLongestBaseKept = 200;
constexpr int kTemporaryNameAttempts = 100;

// Writing to output would overwrite the input as it is read.  Only regular
// files: a device (/dev/null) may be both.
bool isTheInput(const platform::FileStatus& output, const platform::FileStatus& input)
{
    return output.regular() && input.regular() && platform::sameFile(output, input);
}

// The path that the name of an existing file (existing, from statusOf())
// finally resolves to, through every symbolic link.  The path found must
// name that same file.
std::string resolvedPath(const std::string& path, const platform::FileStatus& existing)
{
    std::string result;
    if (const int error = platform::resolvePath(path, result))
        failToOpen(shownName(path), error);
    platform::FileStatus found;
    if (platform::statusOf(result, found) != 0 || !platform::sameFile(found, existing))
        throw Failure(kExitTrouble, shownName(path) + ": changed while it was opened");
    return result;
}

// An OUT that is there already, and what it is.
[[noreturn]] void failExists(const std::string& name, const char* what)
{
    throw Failure(kExitTrouble, name + ": already exists" + what + "; use -f to overwrite it");
}

} // namespace

FileDescriptor::~FileDescriptor()
{
    close();
}

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept
{
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

int FileDescriptor::close()
{
    if (fd_ < 0)
        return 0;
    return platform::closeFile(std::exchange(fd_, -1));
}

ReplacementFile::ReplacementFile(std::string target, std::string name, bool replaceExisting,
                                 const platform::FileStatus* replaced)
    : target_(std::move(target)), name_(std::move(name)), replaceExisting_(replaceExisting)
{
    const auto [folder, base] = platform::splitPath(target_);
    const std::string stem = platform::joinPath(folder, "." + base.substr(0, kLongestBaseKept) + "." + kProgramName + "-");
    int error = EEXIST;
    for (int attempt = 0; attempt < kTemporaryNameAttempts && error == EEXIST; ++attempt) {
        std::string candidate = stem + platform::randomLetters(6);
        // Created and registered for removal with the signals held back,
        // so that no signal leaves it behind.
        const platform::TerminationSignalsHeld held;
        int fd = -1;
        error = platform::createExclusive(candidate, replaced, target_, fd);
        if (error == 0) {
            fd_ = FileDescriptor(fd);
            temporary_ = std::move(candidate);
            platform::setFileToRemoveOnSignal(temporary_.c_str());
            return;
        }
    }
    failWithError(name_ + ": cannot create a temporary file in " + shownName(folder), error);
}

ReplacementFile::~ReplacementFile()
{
    if (committed_)
        return;
    fd_.close();
    const platform::TerminationSignalsHeld held;
    platform::removeFile(temporary_);
    platform::setFileToRemoveOnSignal(nullptr);
}

void ReplacementFile::commit(bool sync)
{
    if (sync) {
        if (const int error = platform::syncFile(fd_.get()))
            failToWrite(name_, error);
    }
    if (const int error = fd_.close())
        failToWrite(name_, error);
    int renamed;
    {
        platform::TerminationSignalsHeld held;
        renamed = platform::moveIntoPlace(temporary_, target_, replaceExisting_, sync);
        if (renamed == 0) {
            committed_ = true;
            platform::setFileToRemoveOnSignal(nullptr);
            held.keepForGood();
        }
    }
    if (renamed == EEXIST)
        failExists(name_, "");
    if (renamed != 0)
        failWithError(name_ + ": cannot rename the finished output into place", renamed);
    if (sync) {
        if (const int error = platform::syncFolder(platform::splitPath(target_).folder))
            failWithError(name_ + ": cannot sync its folder", error);
    }
}

Output::Output(const OutputChoice& choice, const platform::FileStatus& input)
    : sync_(choice.sync)
{
    switch (choice.kind) {
    case OutputChoice::Kind::discard:
        name_ = "(test)";
        break;
    case OutputChoice::Kind::standardOutput:
        openStandardOutput(input);
        break;
    case OutputChoice::Kind::namedFile:
        openNamedFile(choice, input);
        break;
    }
    if (fd_ >= 0)
        platform::enlargePipe(fd_);
    writer_.emplace(fd_, written_);
}

void Output::openStandardOutput(const platform::FileStatus& input)
{
    name_ = "stdout";
    platform::FileStatus out;
    if (platform::statusOf(platform::kStandardOutput, out) == 0)
        destination_ = out;
    refuseInput(input);
    fd_ = platform::kStandardOutput;
}

void Output::openNamedFile(const OutputChoice& choice, const platform::FileStatus& input)
{
    const std::string& path = choice.path;
    name_ = shownName(path);
    // statusOf() follows symbolic links as any open does, with the kernel's
    // protections: a link that another user planted in a shared sticky
    // folder (/tmp) is refused here, as it is to a shell's "> OUT".
    platform::FileStatus existing;
    const int statusError = platform::statusOf(path, existing);
    if (statusError == 0) {
        // A name of what standard output is open on (/dev/stdout, /dev/fd/1;
        // a file, a pipe, a socket, a terminal) is standard output: written
        // through the descriptor, a file the shell opened with ">>" is
        // appended to rather than replaced.
        platform::FileStatus out;
        if (platform::statusOf(platform::kStandardOutput, out) == 0 && platform::sameFile(existing, out)) {
            openStandardOutput(input);
            return;
        }
        if (!existing.regular()) {
            // A device, a FIFO and the like: written in place.
            int fd = -1;
            if (const int error = platform::openForWriting(path, fd))
                failToOpen(name_, error);
            ownedFd_ = FileDescriptor(fd);
            fd_ = ownedFd_.get();
            return;
        }
        destination_ = existing;
        refuseInput(input);
        if (!choice.force)
            failExists(name_, "");
        // Through a symbolic link, the link stays and its target is replaced.
        replacement_.emplace(resolvedPath(path, existing), name_, true, &existing);
    } else {
        if (statusError != ENOENT)
            failToOpen(name_, statusError);
        // A symbolic link to nothing is a name taken: with -f the link
        // itself is replaced, as gzip -f replaces it; the rename never
        // follows it to create a file where it points.
        if (platform::nameTaken(path) && !choice.force)
            failExists(name_, " (a symbolic link to nothing)");
        replacement_.emplace(path, name_, choice.force, nullptr);
    }
    fd_ = replacement_->fd();
}

void Output::refuseInput(const platform::FileStatus& input) const
{
    if (destination_ && isTheInput(*destination_, input))
        throw Failure(kExitTrouble, name_ + ": is the input file; choose another output");
}

Output::~Output()
{
    // What was queued for a file written in place is written out; a
    // temporary file is dropped and then removed by its own destructor.
    if (writer_ && !replacement_)
        writer_->finish();
    writer_.reset();
}

// An exception that failed the writer is the run's to end with, as it
// would be had it been thrown here: "out of memory" for std::bad_alloc.
void Output::failWrite(int error) const
{
    writer_->rethrowFailure();
    failToWrite(name_, error);
}

void Output::finish()
{
    if (const int error = writer_->finish())
        failWrite(error);
    if (replacement_) {
        replacement_->commit(sync_);
    } else if (fd_ >= 0) {
        platform::FileStatus out;
        if (sync_ && platform::statusOf(fd_, out) == 0 && out.regular()) {
            if (const int error = platform::syncFile(fd_))
                failWrite(error);
        }
        // Standard output too: a late error (NFS, a full quota) shows here.
        const int error = fd_ == ownedFd_.get() ? ownedFd_.close() : FileDescriptor(fd_).close();
        if (error != 0)
            failWrite(error);
    }
    fd_ = -1;
}

} // namespace qvxinflate
