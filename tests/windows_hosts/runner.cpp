#include "runner.h"

#include "host_library.h"
#include "host_stdio.h"
#include "system.h"

#include <exception>
#include <new>

namespace host {

namespace {

constexpr int kThreads = 8;
constexpr int kThreadRounds = 2;
constexpr int kMaxCases = 256;
constexpr int kMaxWords = 4;

struct Case {
    char line[160];   // its words, each ended by a null byte
    const char* kind;
    const char* name;
    const char* words[kMaxWords];
    int wordCount;
    Bytes input;
    Bytes output;
    Bytes lengths;    // inventor-prefixes: the bytes each prefix writes, one number a line
};

// The table of cases, in one block of the process heap.
class CaseTable {
public:
    CaseTable()
        : cases_(static_cast<Case*>(HeapAlloc(GetProcessHeap(), win::kHeapZeroMemory, sizeof(Case) * kMaxCases)))
    {
    }
    ~CaseTable()
    {
        for (int i = 0; i < count_; ++i)
            cases_[i].~Case();
        if (cases_ != nullptr)
            HeapFree(GetProcessHeap(), 0, cases_);
    }
    CaseTable(const CaseTable&) = delete;
    CaseTable& operator=(const CaseTable&) = delete;

    Case* add()
    {
        if (cases_ == nullptr || count_ == kMaxCases)
            return nullptr;
        return new (&cases_[count_++]) Case{};
    }
    int count() const { return count_; }
    Case& operator[](int i) const { return cases_[i]; }

private:
    Case* cases_;
    int count_ = 0;
};

// The kinds of case in the table, each with the number of words that follow
// a case's name (write_conformance_cases.cpp says what they mean).
struct Kind {
    const char* name;
    int words;
};

constexpr Kind kKinds[] = {
    {"inventor", 1}, {"inventor-no-input", 2}, {"inventor-prefixes", 1},
    {"torvane", 4},  {"output-failure", 2},    {"oversized", 0},
};

bool ofAKnownKind(const Case& c)
{
    for (const Kind& kind : kKinds) {
        if (sameText(kind.name, c.kind))
            return c.wordCount == kind.words;
    }
    return false;
}

// Splits a line of the table into its words.
bool parseLine(const char* text, std::size_t n, Case& c)
{
    if (n + 1 > sizeof c.line)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        c.line[i] = text[i] == ' ' ? '\0' : text[i];
    c.line[n] = '\0';
    const char* fields[2 + kMaxWords];
    int count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (c.line[i] != '\0' && (i == 0 || c.line[i - 1] == '\0')) {
            if (count == 2 + kMaxWords)
                return false;
            fields[count++] = &c.line[i];
        }
    }
    if (count < 2)
        return false;
    c.kind = fields[0];
    c.name = fields[1];
    c.wordCount = count - 2;
    for (int i = 0; i < c.wordCount; ++i)
        c.words[i] = fields[2 + i];
    return true;
}

long long numberOf(const char* word)
{
    bool negative = *word == '-';
    if (negative)
        ++word;
    long long value = 0;
    for (; *word >= '0' && *word <= '9'; ++word)
        value = value * 10 + (*word - '0');
    return negative ? -value : value;
}

Path caseFile(const wchar_t* folder, const Case& c, const char* extension)
{
    Path path(folder);
    path << "\\" << c.kind << "-" << c.name << extension;
    return path;
}

// Reads the table and every case's files.
bool loadCases(const crt::Stdio& io, const wchar_t* folder, CaseTable& table)
{
    Bytes text;
    Path tablePath(folder);
    tablePath << "\\cases.txt";
    if (!readWhole(io, tablePath.text(), text)) {
        print("cannot read the table of cases\n");
        return false;
    }
    const char* at = reinterpret_cast<const char*>(text.data());
    const char* end = at + text.size();
    while (at < end) {
        const char* lineEnd = at;
        while (lineEnd < end && *lineEnd != '\n')
            ++lineEnd;
        Case* c = table.add();
        if (c == nullptr || !parseLine(at, static_cast<std::size_t>(lineEnd - at), *c) || !ofAKnownKind(*c)) {
            print("a line of the table cannot be read, or is of a kind this host does not know\n");
            return false;
        }
        const bool prefixes = sameText(c->kind, "inventor-prefixes");
        if (!readWhole(io, caseFile(folder, *c, ".in").text(), c->input) ||
            !readWhole(io, caseFile(folder, *c, ".out").text(), c->output) ||
            (prefixes && !readWhole(io, caseFile(folder, *c, ".lengths").text(), c->lengths))) {
            Message m;
            m << "cannot read the files of " << c->kind << " " << c->name << "\n";
            print(m.text());
            return false;
        }
        at = lineEnd + 1;
    }
    if (table.count() == 0) {
        print("the table holds no case\n");
        return false;
    }
    return true;
}

// What a worker needs: the module, the host's stdio, the folder of the cases, and the
// number of the file that its calls write to in the current folder.
struct Worker {
    const Exports* exports;
    const crt::Stdio* io;
    const char* badAllocWhat;
    const wchar_t* cases;
    int number;
};

Path outputOf(const Worker& worker)
{
    Path path(L"output-");
    path << static_cast<unsigned long long>(worker.number) << ".bin";
    return path;
}

// Moves past the end of the line at `at`.
const char* nextLine(const char* at, const char* end)
{
    while (at < end && *at != '\n')
        ++at;
    return at < end ? at + 1 : end;
}

// Bytes that a call wrote against those it must have; describes a
// difference in m.
bool expectBytes(const unsigned char* got, std::size_t gotSize, const unsigned char* want, std::size_t wantSize,
                 Message& m)
{
    if (sameBytes(got, gotSize, want, wantSize))
        return true;
    std::size_t first = 0;
    while (first < gotSize && first < wantSize && got[first] == want[first])
        ++first;
    m << static_cast<unsigned long long>(gotSize) << " bytes written, wanted "
      << static_cast<unsigned long long>(wantSize) << ", first difference at " << static_cast<unsigned long long>(first);
    return false;
}

// The bytes in the worker's output file against those wanted.
bool expectOutput(const Worker& worker, const unsigned char* want, std::size_t wantSize, Message& m)
{
    Bytes got;
    if (!readWhole(*worker.io, outputOf(worker).text(), got)) {
        m << "the output cannot be read back";
        return false;
    }
    return expectBytes(got.data(), got.size(), want, wantSize, m);
}

bool expectResult(bool got, bool want, Message& m)
{
    if (got == want)
        return true;
    m << "returned " << got << ", wanted " << want << "; ";
    return false;
}

// decompressInventor() over data[0, length) (null when data is), into the
// worker's output; false, with m saying why, when a set-up step failed.
bool callInventor(const Worker& worker, const unsigned char* data, std::size_t size, std::size_t length,
                  bool& result, Message& m)
{
    const GuardedBytes copy(data == nullptr ? 0 : size);
    Stream output(*worker.io, outputOf(worker).text(), L"wb");
    if (!copy.made() || output.get() == nullptr) {
        m << "no memory or no output file for the call";
        return false;
    }
    result = worker.exports->inventor(data == nullptr ? nullptr : copy.place(data, size),
                                      static_cast<QVXzlibIntfLength>(length), output.get());
    if (!output.close()) {
        m << "closing the output failed";
        return false;
    }
    return true;
}

bool runInventor(const Worker& worker, const Case& c, Message& m)
{
    bool result = false;
    if (!callInventor(worker, c.input.data(), c.input.size(), c.input.size(), result, m))
        return false;
    const bool resultAsWanted = expectResult(result, numberOf(c.words[0]) != 0, m);
    return expectOutput(worker, c.output.data(), c.output.size(), m) && resultAsWanted;
}

bool runInventorNoInput(const Worker& worker, const Case& c, Message& m)
{
    const bool nullData = numberOf(c.words[0]) != 0;
    bool result = true;
    if (!callInventor(worker, nullData ? nullptr : c.input.data(), c.input.size(),
                      static_cast<std::size_t>(numberOf(c.words[1])), result, m))
        return false;
    const bool resultAsWanted = expectResult(result, false, m);
    return expectOutput(worker, nullptr, 0, m) && resultAsWanted;
}

// Every stride-th prefix: false, and the first lengths[i] bytes of the
// payload written.  One output stream takes every call's bytes from its
// start, read back up to where the call left it.
bool runInventorPrefixes(const Worker& worker, const Case& c, Message& m)
{
    const crt::Stdio& io = *worker.io;
    const std::size_t stride = static_cast<std::size_t>(numberOf(c.words[0]));
    const GuardedBytes data(c.input.size());
    Stream output(io, outputOf(worker).text(), L"w+b");
    Bytes got;
    if (!data.made() || output.get() == nullptr || !got.reserveMore(c.output.size())) {
        m << "no memory or no output file for the calls";
        return false;
    }
    const char* at = reinterpret_cast<const char*>(c.lengths.data());
    const char* end = at + c.lengths.size();
    std::size_t tried = 0;
    for (std::size_t n = 1; n < c.input.size(); n += stride, ++tried) {
        if (at >= end) {
            m << "no length for the prefix of " << static_cast<unsigned long long>(n) << " bytes";
            return false;
        }
        const std::size_t want = static_cast<std::size_t>(numberOf(at));
        at = nextLine(at, end);
        io.fseek(output.get(), 0, crt::kSeekSet);
        const bool result = worker.exports->inventor(data.place(c.input.data(), n),
                                                     static_cast<QVXzlibIntfLength>(n), output.get());
        const long long written = io.ftell(output.get());
        io.fseek(output.get(), 0, crt::kSeekSet);
        const std::size_t read = written < 0 || static_cast<std::size_t>(written) > c.output.size()
                                     ? 0
                                     : io.fread(got.data(), 1, static_cast<std::size_t>(written), output.get());
        const bool resultAsWanted = expectResult(result, false, m);
        if (static_cast<long long>(read) != written) {
            m << static_cast<unsigned long long>(written) << " bytes written, more than the payload";
            return false;
        }
        if (!expectBytes(got.data(), read, c.output.data(), want, m) || !resultAsWanted) {
            m << " (the prefix of " << static_cast<unsigned long long>(n) << " bytes)";
            return false;
        }
    }
    if (tried == 0) {
        m << "no prefix tried";
        return false;
    }
    return true;
}

// decompressTorvane2006() over the case's input file; the position where the
// input is left goes to position.
bool callTorvane(const Worker& worker, const wchar_t* input, bool prefixAbsent, bool setInputError, bool& result,
                 long long& position, Message& m)
{
    const crt::Stdio& io = *worker.io;
    Stream in(io, input, L"rb");
    Stream output(io, outputOf(worker).text(), L"wb");
    if (in.get() == nullptr || output.get() == nullptr) {
        m << "cannot open the input or the output";
        return false;
    }
    if (setInputError) {
        // A write to a stream opened for reading fails and sets the
        // indicator; the position does not move.
        const unsigned char byte = 0;
        io.fwrite(&byte, 1, 1, in.get());
        if (io.ferror(in.get()) == 0) {
            m << "the input's error indicator cannot be set";
            return false;
        }
    }
    result = worker.exports->torvane(in.get(), output.get(), prefixAbsent);
    position = io.ftell(in.get());
    if (!output.close()) {
        m << "closing the output failed";
        return false;
    }
    return true;
}

bool runTorvane(const Worker& worker, const Case& c, bool& skipped, Message& m)
{
    const bool prefixAbsent = numberOf(c.words[0]) != 0;
    const bool want = numberOf(c.words[1]) != 0;
    const long long wantPosition = numberOf(c.words[2]);
    const bool gigabytes = sameText(c.words[3], "gigabytes");
    bool result = false;
    long long position = -1;
    try {
        if (!callTorvane(worker, caseFile(worker.cases, c, ".in").text(), prefixAbsent,
                         sameText(c.words[3], "input-error"), result, position, m))
            return false;
    } catch (const std::bad_alloc&) {
        // The process may not have two buffers of 4 GiB - 1.
        skipped = gigabytes;
        if (!gigabytes)
            m << "std::bad_alloc";
        return gigabytes;
    }
    const bool resultAsWanted = expectResult(result, want, m);
    const bool outputAsWanted = expectOutput(worker, c.output.data(), c.output.size(), m);
    if (position != wantPosition)
        m << "; the input left at " << position << ", wanted " << wantPosition;
    return resultAsWanted && outputAsWanted && position == wantPosition;
}

// An output on which writes fail, as the sink word says; the call must fail.
bool runOutputFailure(const Worker& worker, const Case& c, Message& m)
{
    const bool container = sameText(c.words[0], "torvane");
    const char* sink = c.words[1];
    const bool errorSet = sameText(sink, "error-already-set");
    // A file opened only for reading takes no write; one that is empty and
    // stays so shows that nothing reached it.
    const crt::Stdio& io = *worker.io;
    const Path outputPath = outputOf(worker);
    if (!makeEmpty(io, outputPath.text())) {
        m << "cannot empty the output";
        return false;
    }
    Stream output(io, outputPath.text(), errorSet ? L"wb" : L"rb");
    if (output.get() == nullptr) {
        m << "cannot open the output";
        return false;
    }
    if (!sameText(sink, "buffered-full") && io.setvbuf(output.get(), nullptr, crt::kUnbuffered, 0) != 0) {
        m << "cannot make the output unbuffered";
        return false;
    }
    if (errorSet && !setErrorIndicator(io, output.get(), outputPath.text())) {
        m << "the output's error indicator cannot be set";
        return false;
    }
    bool result = true;
    if (container) {
        Stream in(io, caseFile(worker.cases, c, ".in").text(), L"rb");
        if (in.get() == nullptr) {
            m << "cannot open the input";
            return false;
        }
        result = worker.exports->torvane(in.get(), output.get(), true);
    } else {
        const GuardedBytes copy(c.input.size());
        if (!copy.made()) {
            m << "no memory for the input";
            return false;
        }
        result = worker.exports->inventor(copy.place(c.input.data(), c.input.size()),
                                          static_cast<QVXzlibIntfLength>(c.input.size()), output.get());
    }
    output.close();
    bool ok = expectResult(result, false, m);
    if (sameText(sink, "fails-at-write-1"))
        ok = expectOutput(worker, nullptr, 0, m) && ok;
    return ok;
}

enum class Verdict { passed, failed, skipped, notThisRun };

// The line for a case that went wrong, m saying how.
void reportFailure(const Case& c, const Message& m)
{
    Message line;
    line << "FAIL " << c.kind << " " << c.name << ": " << m.text() << "\n";
    print(line.text());
}

// Runs one case of the kinds that the conformance run takes.
Verdict runCase(const Worker& worker, const Case& c, bool withGigabytes)
{
    Message m;
    bool ok = false;
    bool skipped = false;
    if (sameText(c.kind, "inventor")) {
        ok = runInventor(worker, c, m);
    } else if (sameText(c.kind, "inventor-no-input")) {
        ok = runInventorNoInput(worker, c, m);
    } else if (sameText(c.kind, "inventor-prefixes")) {
        ok = runInventorPrefixes(worker, c, m);
    } else if (sameText(c.kind, "torvane")) {
        if (!withGigabytes && sameText(c.words[3], "gigabytes"))
            return Verdict::notThisRun;
        ok = runTorvane(worker, c, skipped, m);
    } else if (sameText(c.kind, "output-failure")) {
        ok = runOutputFailure(worker, c, m);
    } else {
        return Verdict::notThisRun;  // oversized: for the out-of-memory run
    }
    if (ok)
        return skipped ? Verdict::skipped : Verdict::passed;
    reportFailure(c, m);
    return Verdict::failed;
}

struct Tally {
    int passed = 0;
    int failed = 0;
    int skipped = 0;

    void count(Verdict verdict)
    {
        passed += verdict == Verdict::passed;
        failed += verdict == Verdict::failed;
        skipped += verdict == Verdict::skipped;
    }
    void add(const Tally& other)
    {
        passed += other.passed;
        failed += other.failed;
        skipped += other.skipped;
    }
    void report(const char* what) const
    {
        Message m;
        m << what << ": " << static_cast<unsigned long long>(passed) << " passed, "
          << static_cast<unsigned long long>(failed) << " failed, " << static_cast<unsigned long long>(skipped)
          << " skipped\n";
        print(m.text());
    }
};

// Every case of the tables, one after another.
Tally runAll(const Worker& worker, const CaseTable& table, bool withGigabytes)
{
    Tally tally;
    for (int i = 0; i < table.count(); ++i)
        tally.count(runCase(worker, table[i], withGigabytes));
    return tally;
}

// The cases that allocate gigabytes, alone: a process may touch 2 GiB for
// them, so that they are run apart from the rest, and not many at once.
bool runGigabytes(const Worker& worker, const CaseTable& table)
{
    Tally tally;
    for (int i = 0; i < table.count(); ++i) {
        const Case& c = table[i];
        if (sameText(c.kind, "torvane") && sameText(c.words[3], "gigabytes"))
            tally.count(runCase(worker, c, true));
    }
    tally.report("cases that allocate gigabytes");
    return tally.failed == 0 && tally.passed + tally.skipped > 0;
}

struct ThreadJob {
    Worker worker;
    const CaseTable* table;
    int first;  // each thread starts elsewhere in the table
    Tally tally;
};

win::DWORD __stdcall runThread(void* parameter)
{
    ThreadJob& job = *static_cast<ThreadJob*>(parameter);
    const int n = job.table->count();
    for (int round = 0; round < kThreadRounds; ++round) {
        for (int i = 0; i < n; ++i) {
            const Case& c = (*job.table)[(job.first + i) % n];
            // The sweeps of every prefix are long; the threads take the
            // cases that each make one call.
            if (!sameText(c.kind, "inventor-prefixes"))
                job.tally.count(runCase(job.worker, c, false));
        }
    }
    return 0;
}

// The same cases on kThreads threads at once, each writing a file of its own.
bool runThreads(const Worker& main, const CaseTable& table)
{
    ThreadJob jobs[kThreads] = {};
    win::HANDLE threads[kThreads] = {};
    int started = 0;
    for (int t = 0; t < kThreads; ++t) {
        jobs[t].worker = main;
        jobs[t].worker.number = main.number + 1 + t;
        jobs[t].table = &table;
        jobs[t].first = t * table.count() / kThreads;
        threads[t] = CreateThread(nullptr, 0, runThread, &jobs[t], 0, nullptr);
        if (threads[t] == nullptr)
            break;
        ++started;
    }
    const bool waited = started == 0 ||
                        WaitForMultipleObjects(static_cast<win::DWORD>(started), threads, 1, win::kInfinite) !=
                            win::kWaitFailed;
    Tally all;
    for (int t = 0; t < started; ++t) {
        CloseHandle(threads[t]);
        all.add(jobs[t].tally);
    }
    all.report("8 threads");
    if (started < kThreads || !waited) {
        print("FAIL the threads could not be started or waited for\n");
        return false;
    }
    return all.failed == 0 && all.passed > 0;
}

// What a caught exception was: its what(), and whether it is a std::bad_alloc.
struct Caught {
    bool caught = false;
    bool badAlloc = false;
    Message what;
};

void takeNote(const std::exception& e, Caught& caught)
{
    caught.caught = true;
    caught.badAlloc = dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
    caught.what << e.what();
}

// The oversized container: the call must leave as the host's std::bad_alloc,
// caught as that or as std::exception, after writing the chunks before it.
bool runOversized(const Worker& worker, const Case& c, bool asBadAlloc)
{
    const Path input = caseFile(worker.cases, c, ".in");
    Message m;
    Caught caught;
    bool result = false;
    long long position = 0;
    bool called = false;
    if (asBadAlloc) {
        try {
            called = callTorvane(worker, input.text(), false, false, result, position, m);
        } catch (const std::bad_alloc& e) {
            takeNote(e, caught);
        }
    } else {
        try {
            called = callTorvane(worker, input.text(), false, false, result, position, m);
        } catch (const std::exception& e) {
            takeNote(e, caught);
        }
    }
    const char* as = asBadAlloc ? "std::bad_alloc" : "std::exception";
    Message line;
    bool ok = false;
    if (!caught.caught) {
        line << "FAIL oversized " << c.name << ": " << (called ? "the call returned" : m.text()) << ", no " << as
             << " caught\n";
    } else if (!sameText(caught.what.text(), worker.badAllocWhat) || !caught.badAlloc) {
        line << "FAIL oversized " << c.name << ": caught as " << as << ", what() \"" << caught.what.text()
             << "\", wanted \"" << worker.badAllocWhat << "\"" << (caught.badAlloc ? "" : ", not a std::bad_alloc")
             << "\n";
    } else if (!expectOutput(worker, c.output.data(), c.output.size(), m)) {
        line << "FAIL oversized " << c.name << ": " << m.text() << "\n";
    } else {
        line << "oversized " << c.name << ": caught as " << as << ", what() \"" << caught.what.text() << "\"\n";
        ok = true;
    }
    print(line.text());
    return ok;
}

bool runOutOfMemory(const Worker& worker, const CaseTable& table)
{
    bool ok = true;
    int oversized = 0;
    for (int i = 0; i < table.count(); ++i) {
        if (sameText(table[i].kind, "oversized")) {
            ++oversized;
            const bool asBadAlloc = runOversized(worker, table[i], true);
            const bool asException = runOversized(worker, table[i], false);
            ok = ok && asBadAlloc && asException;
        }
    }
    if (oversized == 0) {
        print("FAIL no oversized container in the table\n");
        return false;
    }
    // Nothing is left behind: the calls that follow work as ever.
    const Tally after = runAll(worker, table, false);
    after.report("the cases after it");
    return ok && after.failed == 0 && after.passed > 0;
}

// A call on a host whose runtime the module cannot tell: false, the output
// untouched, and the input where it was.
bool refusedUntouched(const Worker& worker, const Case& c, Message& m)
{
    const bool container = sameText(c.kind, "torvane") || sameText(c.kind, "oversized");
    bool result = true;
    long long position = 0;
    if (container) {
        if (!callTorvane(worker, caseFile(worker.cases, c, ".in").text(), false, false, result, position, m))
            return false;
    } else if (!callInventor(worker, c.input.data(), c.input.size(), c.input.size(), result, m)) {
        return false;
    }
    const bool resultAsWanted = expectResult(result, false, m);
    const bool outputAsWanted = expectOutput(worker, nullptr, 0, m);
    if (position != 0)
        m << "; the input moved to " << position;
    return resultAsWanted && outputAsWanted && position == 0;
}

bool runRefused(const Worker& worker, const CaseTable& table)
{
    Tally tally;
    for (int i = 0; i < table.count(); ++i) {
        const Case& c = table[i];
        if (!sameText(c.kind, "inventor") && !sameText(c.kind, "torvane") && !sameText(c.kind, "oversized"))
            continue;
        Message m;
        if (refusedUntouched(worker, c, m)) {
            tally.count(Verdict::passed);
            continue;
        }
        tally.count(Verdict::failed);
        reportFailure(c, m);
    }
    tally.report("refused calls");
    return tally.failed == 0 && tally.passed > 0;
}

// Nanoseconds per round of `calls` calls of what `once` does, the least of
// kTimingRounds, as the machine is shared.
constexpr int kTimingRounds = 7;
constexpr int kTimedCalls = 100000;

template <class Once>
long long nanosecondsPerCall(Once once, bool& allAsExpected)
{
    long long frequency = 0;
    QueryPerformanceFrequency(&frequency);
    long long least = -1;
    for (int round = 0; round < kTimingRounds; ++round) {
        long long start = 0;
        long long end = 0;
        QueryPerformanceCounter(&start);
        for (int i = 0; i < kTimedCalls; ++i)
            allAsExpected = once() && allAsExpected;
        QueryPerformanceCounter(&end);
        const long long ticks = end - start;
        if (least < 0 || ticks < least)
            least = ticks;
    }
    return frequency <= 0 ? -1 : least * 1000000000LL / frequency / kTimedCalls;
}

// The whole cost of a tiny call, decompressTorvane2006() on an empty
// container: finding the caller's runtime, one fread() that gets nothing,
// and true.  Beside it, that fread() made by the host itself and a call of
// the marker, which finds nothing: what is left is the cost of finding the
// runtime.  Each is checked before it is timed, and as it is.
bool runTiming(const Worker& worker)
{
    const crt::Stdio& io = *worker.io;
    const Path emptyPath(L"timing-empty.bin");
    if (!makeEmpty(io, emptyPath.text())) {
        print("FAIL cannot make the empty container\n");
        return false;
    }
    Stream empty(io, emptyPath.text(), L"rb");
    Stream output(io, outputOf(worker).text(), L"wb");
    if (empty.get() == nullptr || output.get() == nullptr) {
        print("FAIL cannot open the empty container or the output\n");
        return false;
    }
    const Exports& exports = *worker.exports;
    unsigned char lead[16];
    bool ok = exports.torvane(empty.get(), output.get(), true);
    const long long call =
        nanosecondsPerCall([&] { return exports.torvane(empty.get(), output.get(), true); }, ok);
    const long long read =
        nanosecondsPerCall([&] { return io.fread(lead, 1, sizeof lead, empty.get()) == 0; }, ok);
    const long long marker = nanosecondsPerCall([&] { return exports.marker() == 1; }, ok);
    if (!output.close()) {
        print("FAIL closing the output failed\n");
        return false;
    }
    Message m;
    if (!ok || !expectOutput(worker, nullptr, 0, m)) {
        Message line;
        line << "FAIL the timed calls did not all return as expected " << m.text() << "\n";
        print(line.text());
        return false;
    }
    Message line;
    line << "timing: call " << call << " ns, read " << read << " ns, marker " << marker << " ns, finding the runtime "
         << (call - read - marker) << " ns\n";
    print(line.text());
    return call >= 0;
}

bool markerAnswers(const Exports& exports)
{
    if (exports.marker() == 1)
        return true;
    print("FAIL the marker does not answer 1\n");
    return false;
}

} // namespace

int run(const Exports& exports, const wchar_t* command, const wchar_t* cases, const char* badAllocWhat)
{
    const bool conformance = sameText(command, L"conformance");
    const bool refused = sameText(command, L"refused");
    const bool gigabytes = sameText(command, L"gigabytes");
    const bool timing = sameText(command, L"timing");
    if (!conformance && !gigabytes && !refused && !timing && !sameText(command, L"out-of-memory"))
        return usage("the command is conformance, gigabytes, out-of-memory, refused or timing\n");
    const crt::Stdio io = crt::stdio();
    if (!crt::complete(io))
        return usage("the host's C runtime lacks a stdio function\n");
    CaseTable table;
    if (!loadCases(io, cases, table))
        return 2;
    const Worker worker{&exports, &io, badAllocWhat, cases, 0};
    bool ok = markerAnswers(exports);
    if (conformance) {
        const Tally tally = runAll(worker, table, false);
        tally.report("cases");
        ok = tally.failed == 0 && tally.passed > 0 && ok;
        ok = runThreads(worker, table) && ok;
    } else if (gigabytes) {
        ok = runGigabytes(worker, table) && ok;
    } else if (refused) {
        ok = runRefused(worker, table) && ok;
    } else if (timing) {
        ok = runTiming(worker) && ok;
    } else {
        ok = runOutOfMemory(worker, table) && ok;
    }
    ok = markerAnswers(exports) && ok;
    print(ok ? "all as expected\n" : "something went wrong\n");
    return ok ? 0 : 1;
}

} // namespace host
