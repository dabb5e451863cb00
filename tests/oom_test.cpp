// Out of memory: every allocation of a call made to fail in turn, from the
// first on.  zlib's state failing ends the call with false, a chunk buffer
// failing leaves as std::bad_alloc, and either way everything allocated is
// released.
//
// This program replaces malloc and its family through glibc's own entry
// points, so it is built only on Linux (glibc), and not with sanitizers,
// which replace them too.

#include "QVXzlibIntf.h"
#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#if !defined(__GLIBC__)
#error "replacing malloc needs glibc's __libc_malloc"
#endif

extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void __libc_free(void*);

namespace {

std::atomic<long> liveBlocks{0};
std::atomic<bool> armed{false};
std::atomic<long> allowance{0}; // allocations that still succeed while armed

bool allocationFails()
{
    return armed.load() && allowance.fetch_sub(1) <= 0;
}

void* counted(void* p)
{
    if (p != nullptr)
        ++liveBlocks;
    return p;
}

} // namespace

extern "C" void* malloc(std::size_t n)
{
    return allocationFails() ? nullptr : counted(__libc_malloc(n));
}

extern "C" void* calloc(std::size_t count, std::size_t n)
{
    return allocationFails() ? nullptr : counted(__libc_calloc(count, n));
}

extern "C" void* realloc(void* p, std::size_t n)
{
    if (p == nullptr)
        return malloc(n);
    return allocationFails() ? nullptr : __libc_realloc(p, n);
}

extern "C" void free(void* p)
{
    if (p != nullptr)
        --liveBlocks;
    __libc_free(p);
}

using namespace qvxtest;

namespace {

// A file stream with a buffer of the test's own, so that reading and writing
// it allocates nothing.
class QuietFile {
public:
    explicit QuietFile(const Bytes& content) : stream_(std::tmpfile())
    {
        if (stream_ == nullptr)
            throw std::runtime_error("tmpfile failed");
        std::setvbuf(stream_, buffer_, _IOFBF, sizeof buffer_);
        std::fwrite(content.data(), 1, content.size(), stream_);
        std::rewind(stream_);
    }
    ~QuietFile() { std::fclose(stream_); }
    QuietFile(const QuietFile&) = delete;
    QuietFile& operator=(const QuietFile&) = delete;

    std::FILE* stream() const { return stream_; }

    Bytes contents() const
    {
        std::fflush(stream_);
        std::rewind(stream_);
        Bytes out;
        int ch;
        while ((ch = std::fgetc(stream_)) != EOF)
            out.push_back(static_cast<unsigned char>(ch));
        return out;
    }

private:
    std::FILE* stream_;
    char buffer_[8192];
};

enum class Outcome { True, False, BadAlloc };

const char* describe(Outcome o)
{
    return o == Outcome::True ? "true" : o == Outcome::False ? "false" : "bad_alloc";
}

struct OomCase {
    const char* name;
    bool container;
    std::vector<Outcome> failureOutcomes; // each must be seen at least once
    friend void PrintTo(const OomCase& c, std::ostream* os) { *os << c.name; }
};

class OomTest : public testing::TestWithParam<OomCase> {};

TEST_P(OomTest, EveryAllocationFailingReleasesEverything)
{
    const OomCase& c = GetParam();
    const Bytes first = textPayload(70000, 1);
    const Bytes second = textPayload(3000, 2);
    Bytes stream = zlibCompress(first);
    Bytes container = containerLead(true);
    appendRecord(container, static_cast<std::uint32_t>(first.size()),
                 static_cast<std::uint32_t>(stream.size()), stream);
    const Bytes secondStream = zlibCompress(second);
    appendRecord(container, static_cast<std::uint32_t>(second.size()),
                 static_cast<std::uint32_t>(secondStream.size()), secondStream);
    const Bytes whole = c.container ? concat({first, second}) : first;

    std::vector<bool> seen(3, false);
    for (long allowed = 0;; ++allowed) {
        SCOPED_TRACE("allocations allowed: " + std::to_string(allowed));
        QuietFile in(container);
        QuietFile out({});
        const long liveBefore = liveBlocks.load();
        Outcome outcome;
        allowance = allowed;
        armed = true;
        try {
            const bool ok = c.container
                ? decompressTorvane2006(in.stream(), out.stream(), false)
                : decompressInventor(stream.data(),
                                     static_cast<std::uint32_t>(stream.size()),
                                     out.stream());
            outcome = ok ? Outcome::True : Outcome::False;
        } catch (const std::bad_alloc&) {
            outcome = Outcome::BadAlloc;
        }
        armed = false;
        const bool injected = allowance.load() < 0;
        const long leaked = liveBlocks.load() - liveBefore;
        ASSERT_EQ(leaked, 0) << "blocks left allocated after " << describe(outcome);

        const Bytes written = out.contents();
        if (!injected) {
            ASSERT_EQ(outcome, Outcome::True);
            ASSERT_TRUE(written == whole) << describeDifference(written, whole);
            break;
        }
        ASSERT_NE(outcome, Outcome::True) << "an allocation failed unnoticed";
        seen[static_cast<std::size_t>(outcome)] = true;
        // What was written is the output of whole chunks (or passes) before
        // the failure, and nothing else.
        const Bytes want(whole.begin(),
                         whole.begin() + static_cast<std::ptrdiff_t>(written.size()));
        ASSERT_TRUE(written == want) << describeDifference(written, want);
        if (c.container) {
            ASSERT_TRUE(written.empty() || written.size() == first.size());
        }
    }
    for (Outcome o : c.failureOutcomes) {
        EXPECT_TRUE(seen[static_cast<std::size_t>(o)]) << "never saw " << describe(o);
    }
    if (!c.container) {
        EXPECT_FALSE(seen[static_cast<std::size_t>(Outcome::BadAlloc)]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OomTest,
    testing::Values(OomCase{"Inventor", false, {Outcome::False}},
                    OomCase{"Container", true, {Outcome::False, Outcome::BadAlloc}}),
    CaseName());

} // namespace
