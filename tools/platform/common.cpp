// The parts of the platform layer that do not differ between the systems
// (platform.h), written over the primitives of internal.h.
#include "platform/platform.h"

#include <atomic>
#include <vector>

#include "platform/internal.h"

namespace qvxinflate::platform {

namespace {

// What the termination handler reads, on whichever thread it runs.
std::atomic<const char*> fileToRemove{nullptr};
std::atomic<std::size_t> progressWidth{0};
static_assert(std::atomic<const char*>::is_always_lock_free);
static_assert(std::atomic<std::size_t>::is_always_lock_free);

// The one mapping that the page-fault handler may repair, and the start of
// the one whose pages it replaced (0 for none): a mapping guarded later, at
// the same place or not, has lost nothing.
std::atomic<std::uintptr_t> guardedBegin{0};
std::atomic<std::uintptr_t> guardedEnd{0};
std::atomic<std::uintptr_t> lostMapping{0};
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free);

} // namespace

std::string randomLetters(std::size_t n)
{
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::vector<unsigned char> noise(n);
    fillRandomBytes(noise.data(), n);
    std::string letters;
    for (const unsigned char b : noise)
        letters += kLetters[b % (sizeof kLetters - 1)];
    return letters;
}

void setFileToRemoveOnSignal(const char* path)
{
    fileToRemove.store(path);
}

const char* takeFileToRemoveOnSignal()
{
    return fileToRemove.exchange(nullptr);
}

void setProgressWidthOnScreen(std::size_t width)
{
    progressWidth.store(width);
}

void clearProgressLine(ScreenWrite write)
{
    std::size_t width = progressWidth.load();
    if (width == 0)
        return;
    static constexpr char kBlanks[] = "                                                                ";
    write("\r", 1);
    while (width > 0) {
        const std::size_t n = width < sizeof kBlanks - 1 ? width : sizeof kBlanks - 1;
        write(kBlanks, n);
        width -= n;
    }
    write("\r", 1);
}

void TerminationSignalsHeld::keepForGood()
{
    keptForGood_ = true;
}

void guardMapping(const Pages& pages)
{
    const auto begin = reinterpret_cast<std::uintptr_t>(pages.begin);
    lostMapping.store(0);
    guardedBegin.store(begin);
    guardedEnd.store(begin + pages.size);
    installLostPageHandler();
}

void unguardMapping()
{
    removeLostPageHandler();
    guardedBegin.store(0);
    guardedEnd.store(0);
}

bool guardedMappingLost(const Pages& pages)
{
    return pages.begin != nullptr && lostMapping.load() == reinterpret_cast<std::uintptr_t>(pages.begin);
}

GuardedRange guardedRange()
{
    GuardedRange range;
    range.begin = guardedBegin.load();
    range.end = guardedEnd.load();
    range.lost = range.begin != 0 && lostMapping.load() == range.begin;
    return range;
}

void markGuardedMappingLost(std::uintptr_t begin)
{
    lostMapping.store(begin);
}

} // namespace qvxinflate::platform
