// qvxinflate driven as a user drives it: arguments, standard streams, files,
// exit status and messages.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>  // rlim_t
#include <unistd.h>
#endif

#include <gtest/gtest.h>
#include <zlib.h>

#include "support.h"

namespace {

using qvxtest::Bytes;

// Where a standard stream of the tool's goes: a file by name, or one of
// these.
const std::string kClosedPipe = "closed-pipe";
const std::string kClosed = "closed";
const std::string kTerminal = "terminal";

struct ToolRun {
    int status = -1;
    Bytes out;
    std::string err;
    long long stdinOffset = -1;  // where the run left standard input's offset
};

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Bytes readBytes(const std::string& path)
{
    const std::string text = readFile(path);
    return {text.begin(), text.end()};
}

void writeFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

Bytes bytesOf(const std::string& text)
{
    return {text.begin(), text.end()};
}

// The blank-separated words of text.
std::vector<std::string> wordsOf(const std::string& text)
{
    std::istringstream words(text);
    return {std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
}

// Whether this build's programs run under an emulator (qemu-user, for
// another processor), which then starts the tool too.
constexpr bool kEmulated = sizeof(QVX_EMULATOR) > 1;

#if defined(__s390x__)
constexpr bool kS390x = true;
#else
constexpr bool kS390x = false;
#endif

// The words that start the tool: the emulator's, if any, then its path.
std::vector<std::string> toolCommand()
{
    std::vector<std::string> words = wordsOf(QVX_EMULATOR);
    words.emplace_back(QVXINFLATE_PATH);
    return words;
}

#ifndef _WIN32
int openOrDie(const std::string& path, int flags)
{
    const int fd = open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0)
        ADD_FAILURE() << "cannot open " << path << ": " << std::strerror(errno);
    return fd;
}

std::string drain(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(got));
    return text;
}

// Starts the tool with the given descriptors as its standard streams (in or
// out -1: closed) and returns its pid.  SIGPIPE starts at its default action
// whatever this process does with it, or ignored with pipeSignalIgnored.
pid_t spawnTool(const std::vector<std::string>& args, int in, int out, int err,
                const std::vector<std::string>& extraEnvironment, bool pipeSignalIgnored = false)
{
    std::vector<std::string> words = toolCommand();
    words.insert(words.end(), args.begin(), args.end());
    return qvxtest::spawnProgram(words, in, out, err, extraEnvironment, pipeSignalIgnored);
}

int waitForExit(pid_t pid)
{
    return qvxtest::waitForProgram(pid);
}
#endif

// What a stream showed holds wanted, or is empty when wanted is "".
void expectToHold(const char* stream, const std::string& shown, const std::string& wanted)
{
    if (wanted.empty())
        EXPECT_EQ(shown, "") << stream << " should be empty";
    else
        EXPECT_NE(shown.find(wanted), std::string::npos)
            << stream << " shows \"" << shown << "\", wanted it to hold \"" << wanted << "\"";
}

// Fixtures shared by every case, made once per test program in a fresh
// folder; "@name" in a case stands for the path of fixture name.
class ToolFixtures {
public:
    ToolFixtures()
    {
        dir_ = qvxtest::makeTemporaryFolder("qvxinflate-test");

        const Bytes text = qvxtest::textPayload(5000, 3);
        const Bytes stream = qvxtest::zlibCompress(text);
        add("text", text);
        add("good.zz", stream);
        Bytes corrupt = stream;
        corrupt[corrupt.size() / 2] ^= 0x55;
        corrupt[corrupt.size() / 2 + 1] ^= 0xAA;
        add("corrupt.zz", corrupt);
        add("cut.zz", Bytes(stream.begin(), stream.begin() + static_cast<long>(stream.size() / 2)));

        const Bytes parts[] = {qvxtest::textPayload(300, 4), qvxtest::textPayload(2000, 5),
                               qvxtest::textPayload(700, 6)};
        add("chunks", qvxtest::concat({parts[0], parts[1], parts[2]}));
        add("first-chunk", parts[0]);
        add("container.tvc", container(parts, true, false));
        add("no-prefix.tvc", container(parts, false, false));
        add("corrupt.tvc", container(parts, true, true));
        const Bytes whole = container(parts, true, false);
        add("cut.tvc", Bytes(whole.begin(), whole.end() - 10));
        add("existing", bytesOf("keep me\n"));
        add("appended-to", bytesOf("keep me\n"));
        add("appended-to-fd", bytesOf("keep me\n"));
        add("keep-fsize", bytesOf("keep me\n"));
        add("private", bytesOf("keep me\n"));
        qvxtest::setMode(path("private"), 0600);
        add("existing-then-text", qvxtest::concat({bytesOf("keep me\n"), text}));
        add("empty", {});
        add("self.tvc", whole);
        // Bytes that text mode would change: line ends of both kinds and
        // the DOS end-of-file mark, as a stream and as a container.
        const Bytes binary = qvxtest::concat({bytesOf("one\ntwo\r\nthree\r\r\n"), Bytes{0x1a, 0x0a, 0x1a, 0x00, 0x0d},
                                              qvxtest::randomPayload(3000, 9), bytesOf("\n\r\n\x1a")});
        add("binary", binary);
        add("binary.zz", qvxtest::zlibCompress(binary));
        const Bytes binaryParts[] = {Bytes(binary.begin(), binary.begin() + 1000), Bytes(binary.begin() + 1000, binary.end()),
                                     bytesOf("\r\n")};
        add("binary-chunks", qvxtest::concat({binaryParts[0], binaryParts[1], binaryParts[2]}));
        add("binary.tvc", container(binaryParts, true, false));

        // Outputs that a forced run replaces, or must leave as they are.
        for (const char* name : {"keep-plain", "keep-link-target", "keep-hard", "link-target"})
            add(name, bytesOf("keep me\n"));
        link("keep-hard", "keep-hard-other");
        symlinkTo("keep-link-target", "keep-link");
        symlinkTo("link-target", "link");
        symlinkTo("nowhere/at-all", "dangling");
        symlinkTo("nowhere/at-all", "dangling-forced");

        // A container with a chunk that needs a preset dictionary between
        // two others, and the tables that -l prints for it and for
        // corrupt.tvc; the record offsets follow from the streams' sizes.
        const Bytes dictionary = qvxtest::textPayload(200, 7);
        const Bytes dictParts[] = {parts[0], qvxtest::textPayload(900, 8), parts[2]};
        const Bytes dictStreams[] = {qvxtest::zlibCompress(dictParts[0]),
                                     qvxtest::zlibCompress(dictParts[1], 6, &dictionary),
                                     qvxtest::zlibCompress(dictParts[2])};
        Bytes dict = qvxtest::containerLead(true);
        for (int i = 0; i < 3; ++i)
            qvxtest::appendRecord(dict, static_cast<std::uint32_t>(dictParts[i].size()),
                                  static_cast<std::uint32_t>(dictStreams[i].size()), dictStreams[i]);
        add("dict.tvc", dict);
        add("dict-output", qvxtest::concat({parts[0], parts[2]}));
        const std::uint64_t dictEnds[] = {28 + dictStreams[0].size(), 36 + dictStreams[0].size() + dictStreams[1].size(),
                                          dict.size()};
        dictSkippedRecordStart_ = dictEnds[0];
        add("dict-list", bytesOf(containerBlock("dict.tvc",
                                                {chunkRow(1, 20, dictEnds[0], 300, ""),
                                                 chunkRow(2, dictEnds[0], dictEnds[1], 0, "  skipped: needs a preset dictionary"),
                                                 chunkRow(3, dictEnds[1], dictEnds[2], 700, "")},
                                                dict.size(), 1000, "ok")));
        const Bytes streams[] = {qvxtest::zlibCompress(parts[0]), qvxtest::zlibCompress(parts[1])};
        const std::uint64_t ends[] = {28 + streams[0].size(), 36 + streams[0].size() + streams[1].size()};
        add("corrupt-list", bytesOf(containerBlock("corrupt.tvc",
                                                   {chunkRow(1, 20, ends[0], 300, ""),
                                                    chunkRow(2, ends[0], ends[1], 0, "  failed")},
                                                   ends[1], 300, "failed after 300 bytes")));
        const std::string n = std::to_string(whole.size());
        add("list-robot", bytesOf("chunk\t1\t20\t" + std::to_string(dictEnds[0]) + "\t300\tok\n"
                                  "chunk\t2\t" + std::to_string(dictEnds[0]) + "\t" + std::to_string(dictEnds[1]) + "\t0\tskipped\n"
                                  "chunk\t3\t" + std::to_string(dictEnds[1]) + "\t" + std::to_string(dict.size()) + "\t700\tok\n"
                                  "file\t" + std::to_string(dict.size()) + "\t1000\t" + ratio(dict.size(), 1000) + "\tok\t" + path("dict.tvc") + "\n"
                                  "chunk\t1\t20\t" + std::to_string(ends[0]) + "\t300\tok\n"
                                  "chunk\t2\t" + std::to_string(ends[0]) + "\t" + std::to_string(ends[1]) + "\t0\tfailed\n"
                                  "file\t" + std::to_string(ends[1]) + "\t300\t" + ratio(ends[1], 300) + "\tfailed\t" + path("corrupt.tvc") + "\n"
                                  "totals\t" + std::to_string(dict.size() + ends[1]) + "\t1300\t" + ratio(dict.size() + ends[1], 1300) + "\tfailed\t2\n"));
        const Bytes gzipLike{0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x03, 0x00};
        add("data.gz", gzipLike);
        add("inventor-list", bytesOf(streamHeader() + streamRow(stream.size(), 5000, path("good.zz") + ": ok") +
                                     streamRow(gzipLike.size(), 0, path("data.gz") + ": failed after 0 bytes") +
                                     streamRow(stream.size() + gzipLike.size(), 5000, "2 files: 1 failed")));
        // A zero-size record, and more after it.
        Bytes zeroRecord = qvxtest::containerLead(true);
        const Bytes firstStream = qvxtest::zlibCompress(parts[0]);
        qvxtest::appendRecord(zeroRecord, 300, static_cast<std::uint32_t>(firstStream.size()), firstStream);
        zeroRecordStart_ = zeroRecord.size();
        qvxtest::appendRecord(zeroRecord, 0, 0);
        zeroRecord.insert(zeroRecord.end(), {'m', 'o', 'r', 'e', ' ', 'b', 'y', 't', 'e', 's', '\n'});
        add("zero-record.tvc", zeroRecord);
        Bytes oneByteAfter(zeroRecord.begin(), zeroRecord.begin() + static_cast<long>(zeroRecordStart_ + 9));
        add("one-byte-after.tvc", oneByteAfter);

        // Two containers back to back, each ended by a zero-size record.
        Bytes twoContainers = qvxtest::concat({Bytes(zeroRecord.begin(), zeroRecord.begin() + static_cast<long>(zeroRecordStart_ + 8)),
                                               qvxtest::containerLead(true)});
        const Bytes lastStream = qvxtest::zlibCompress(parts[2]);
        qvxtest::appendRecord(twoContainers, 700, static_cast<std::uint32_t>(lastStream.size()), lastStream);
        qvxtest::appendRecord(twoContainers, 0, 0);
        add("two-containers.tvc", twoContainers);
        add("two-containers-output", qvxtest::concat({parts[0], parts[2]}));

        // A chunk that decompresses to nothing, which is not a skipped chunk.
        const Bytes nothing = qvxtest::zlibCompress({});
        Bytes emptyChunk = qvxtest::containerLead(true);
        qvxtest::appendRecord(emptyChunk, 300, static_cast<std::uint32_t>(firstStream.size()), firstStream);
        qvxtest::appendRecord(emptyChunk, 1, static_cast<std::uint32_t>(nothing.size()), nothing);
        add("empty-chunk.tvc", emptyChunk);
        // A record cut within its size fields, after a good one.
        Bytes cutSizes(emptyChunk.begin(), emptyChunk.begin() + static_cast<long>(28 + firstStream.size() + 5));
        add("cut-sizes.tvc", cutSizes);
        add("cut-sizes-list", bytesOf("chunk\t1\t20\t" + std::to_string(28 + firstStream.size()) + "\t300\tok\n"
                                      "chunk\t2\t" + std::to_string(28 + firstStream.size()) + "\t" + std::to_string(cutSizes.size()) + "\t0\tfailed\tcut\n"
                                      "file\t" + std::to_string(cutSizes.size()) + "\t300\t" + ratio(cutSizes.size(), 300) + "\tfailed\t" + path("cut-sizes.tvc") + "\n"));
        const std::string emptyStart = std::to_string(28 + firstStream.size());
        add("empty-chunk-list", bytesOf("chunk\t1\t20\t" + emptyStart + "\t300\tok\n"
                                        "chunk\t2\t" + emptyStart + "\t" + std::to_string(emptyChunk.size()) + "\t0\tok\n"
                                        "file\t" + std::to_string(emptyChunk.size()) + "\t300\t" + ratio(emptyChunk.size(), 300) + "\tok\t" + path("empty-chunk.tvc") + "\n"));
        const std::string containerEnds[] = {std::to_string(28 + firstStream.size()),
                                             std::to_string(36 + firstStream.size() + streams[1].size()),
                                             std::to_string(whole.size())};
        const std::vector<std::string> containerRows = {
            chunkRow(1, 20, std::stoull(containerEnds[0]), 300, ""),
            chunkRow(2, std::stoull(containerEnds[0]), std::stoull(containerEnds[1]), 2000, ""),
            chunkRow(3, std::stoull(containerEnds[1]), whole.size(), 700, "")};
        add("container-list", bytesOf(containerBlock("container.tvc", containerRows, whole.size(), 3000, "ok")));
        add("list-after-missing", bytesOf("chunk\t1\t20\t" + containerEnds[0] + "\t300\tok\n"
                                          "chunk\t2\t" + containerEnds[0] + "\t" + containerEnds[1] + "\t2000\tok\n"
                                          "chunk\t3\t" + containerEnds[1] + "\t" + containerEnds[2] + "\t700\tok\n"
                                          "file\t" + containerEnds[2] + "\t3000\t" + ratio(whole.size(), 3000) + "\tok\t" + path("container.tvc") + "\n"
                                          "totals\t" + containerEnds[2] + "\t3000\t" + ratio(whole.size(), 3000) + "\tfailed\t2\n"));
        add("chunks-twice", qvxtest::concat({parts[0], parts[1], parts[2], parts[0], parts[1], parts[2]}));
        add("text-twice", qvxtest::concat({text, text}));
        add("good-copy.zz", stream);
        add("seven", bytesOf("abcdefg"));

        // An empty chunk right before a record cut in its size fields: one
        // failed row, for the cut record alone.
        Bytes emptyThenCut = qvxtest::containerLead(true);
        qvxtest::appendRecord(emptyThenCut, 5, static_cast<std::uint32_t>(nothing.size()), nothing);
        const std::size_t cutRecordStart = emptyThenCut.size();
        emptyThenCut.insert(emptyThenCut.end(), {1, 2, 3});
        add("empty-then-cut.tvc", emptyThenCut);
        add("empty-then-cut-list", bytesOf("chunk\t1\t20\t" + std::to_string(cutRecordStart) + "\t0\tok\n"
                                           "chunk\t2\t" + std::to_string(cutRecordStart) + "\t" + std::to_string(emptyThenCut.size()) + "\t0\tfailed\tcut\n"
                                           "file\t" + std::to_string(emptyThenCut.size()) + "\t0\t-\tfailed\t" + path("empty-then-cut.tvc") + "\n"));
        // A last record that states 1 MiB of data but holds only a complete
        // stream: it decompresses, and the input's end ends the listing.
        const Bytes hello = qvxtest::zlibCompress(bytesOf("hello"));
        Bytes statesMore = qvxtest::containerLead(true);
        qvxtest::appendRecord(statesMore, 5, std::uint32_t{1} << 20, hello);
        add("states-more.tvc", statesMore);
        add("hello", bytesOf("hello"));
        add("states-more-list", bytesOf("chunk\t1\t20\t" + std::to_string(statesMore.size()) + "\t5\tok\tcut\n"
                                        "file\t" + std::to_string(statesMore.size()) + "\t5\t" + ratio(statesMore.size(), 5) + "\tok\t" + path("states-more.tvc") + "\n"));
        // A stream of one byte padded to 200: a ratio too large for its
        // column.
        Bytes padded = qvxtest::zlibCompress(bytesOf("x"));
        padded.resize(200, 0);
        add("padded.zz", padded);
        add("padded-list", bytesOf(streamHeader() + "           200              1    ---  " + path("padded.zz") + ": ok\n"));

        // 4 MiB of zeros in four chunks: more than the writer's buffers
        // hold, so that a failing output fails the module's later writes.
        const Bytes zeroStream = qvxtest::zlibCompress(Bytes(std::size_t{1} << 20, 0), 1);
        Bytes zeros = qvxtest::containerLead(true);
        for (int i = 0; i < 4; ++i)
            qvxtest::appendRecord(zeros, std::uint32_t{1} << 20, static_cast<std::uint32_t>(zeroStream.size()), zeroStream);
        add("zeros.tvc", zeros);

        // A chunk of 1 GiB, which -M refuses before allocating it.
        Bytes bigChunk = qvxtest::containerLead(true);
        qvxtest::appendRecord(bigChunk, std::uint32_t{1} << 30, 100, Bytes(100, 0));
        add("big-chunk.tvc", bigChunk);

        // Sparse: 600 MiB, more than a run under a 512 MiB address space
        // can map, and 4 GiB of nothing, one byte too many for a 32-bit
        // length.
        if (!qvxtest::makeFileOfSize(path("sparse-600m"), std::uint64_t{600} << 20) ||
            !qvxtest::makeFileOfSize(path("huge"), std::uint64_t{1} << 32))
            throw std::runtime_error("cannot make the sparse files");
    }

    ~ToolFixtures() { qvxtest::removeFolder(dir_); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Names in the fixtures' folder that a run left under a temporary name.
    std::vector<std::string> temporaryFiles() const
    {
        std::vector<std::string> found;
        for (const std::string& entry : qvxtest::folderEntries(dir_)) {
            if (entry.find(".qvxinflate-") != std::string::npos)
                found.push_back(entry);
        }
        return found;
    }

    // "@name", alone or after "=", becomes the fixture's path; other words
    // stay as they are.
    std::string expand(const std::string& word) const
    {
        if (!word.empty() && word[0] == '@')
            return path(word.substr(1));
        const std::size_t at = word.find("=@");
        return at == std::string::npos ? word : word.substr(0, at + 1) + path(word.substr(at + 2));
    }

    Bytes content(const std::string& name) const { return readBytes(path(name)); }

    // Where dict.tvc's skipped chunk record starts.
    std::uint64_t dictSkippedRecordStart() const { return dictSkippedRecordStart_; }
    // Where zero-record.tvc's zero-size record starts.
    std::uint64_t zeroRecordStart() const { return zeroRecordStart_; }

private:
    // The lines of -l's human form, as the tool lays them out.
    static std::string chunkRow(std::uint64_t index, std::uint64_t start, std::uint64_t end,
                                std::uint64_t decompressed, const std::string& note)
    {
        char line[128];
        std::snprintf(line, sizeof line, "  %7llu %14llu %14llu %14llu", static_cast<unsigned long long>(index),
                      static_cast<unsigned long long>(start), static_cast<unsigned long long>(end),
                      static_cast<unsigned long long>(decompressed));
        return line + note + "\n";
    }
    std::string containerBlock(const std::string& name, const std::vector<std::string>& rows, std::uint64_t read,
                               std::uint64_t decompressed, const std::string& verdict) const
    {
        char total[128];
        std::snprintf(total, sizeof total, "  %7s %14d %14llu %14llu  ", "total", 0,
                      static_cast<unsigned long long>(read), static_cast<unsigned long long>(decompressed));
        std::string block = path(name) + ":\n    chunk          start            end   decompressed\n";
        for (const std::string& row : rows)
            block += row;
        return block + total + verdict + "\n";
    }
    static std::string streamHeader() { return "    compressed   decompressed  ratio  file\n"; }
    static std::string streamRow(std::uint64_t compressed, std::uint64_t decompressed, const std::string& rest)
    {
        char line[128];
        std::snprintf(line, sizeof line, "%14llu %14llu %6s  ", static_cast<unsigned long long>(compressed),
                      static_cast<unsigned long long>(decompressed),
                      decompressed == 0 ? "---" : ratio(compressed, decompressed).c_str());
        return line + rest + "\n";
    }
public:
    static std::string ratio(std::uint64_t compressed, std::uint64_t decompressed)
    {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f", static_cast<double>(compressed) / static_cast<double>(decompressed));
        return text;
    }

private:
    static Bytes container(const Bytes (&parts)[3], bool withPrefix, bool corruptSecond)
    {
        Bytes out = qvxtest::containerLead(withPrefix);
        for (int i = 0; i < 3; ++i) {
            Bytes stream = qvxtest::zlibCompress(parts[i]);
            if (corruptSecond && i == 1)
                stream[stream.size() - 2] ^= 0xFF;  // the Adler-32 trailer
            qvxtest::appendRecord(out, static_cast<std::uint32_t>(parts[i].size()),
                                  static_cast<std::uint32_t>(stream.size()), stream);
        }
        return out;
    }

    void add(const std::string& name, const Bytes& bytes) { writeFile(path(name), bytes); }
    // Where there are no links (Windows), the cases that need them skip.
    void link(const std::string& existing, const std::string& name)
    {
        if (!qvxtest::makeHardLink(path(existing), path(name)) && qvxtest::hasLinks())
            throw std::runtime_error("cannot link " + name);
    }
    void symlinkTo(const std::string& target, const std::string& name)
    {
        if (!qvxtest::makeSymbolicLink(target, path(name)) && qvxtest::hasLinks())
            throw std::runtime_error("cannot make the symbolic link " + name);
    }

    std::string dir_;
    std::uint64_t dictSkippedRecordStart_ = 0;
    std::uint64_t zeroRecordStart_ = 0;
};

const ToolFixtures& fixtures()
{
    static const ToolFixtures instance;
    return instance;
}

// Runs the tool with stdin from a fixture or path, stdout captured (or sent
// to a fixture or path, appended to it after ">>", to a pipe whose reader is
// gone, or closed), stderr captured; with fileSizeLimit and
// addressSpaceLimit, under that RLIMIT_FSIZE (ulimit -f) and RLIMIT_AS
// (ulimit -v) in bytes.
ToolRun runTool(const std::vector<std::string>& args, const std::string& stdinFrom,
            const std::string& stdoutTo, const std::vector<std::string>& environment = {},
            rlim_t fileSizeLimit = 0, bool pipeSignalIgnored = false, rlim_t addressSpaceLimit = 0)
{
    const ToolFixtures& f = fixtures();
    std::vector<std::string> expanded;
    for (const std::string& a : args)
        expanded.push_back(f.expand(a));

    qvxtest::ProgramStreams streams;
    streams.stdinTerminal = stdinFrom == kTerminal;
    streams.stdinClosed = stdinFrom == kClosed;
    streams.stdinPath = stdinFrom == "/dev/null" ? qvxtest::nullDevice() : f.expand(stdinFrom);
    const std::string outPath = f.path("stdout-capture");
    streams.stderrPath = f.path("stderr-capture");
    if (stdoutTo == kClosedPipe) {
        streams.stdoutKind = qvxtest::ProgramStreams::Out::closedPipe;
    } else if (stdoutTo == kClosed) {
        streams.stdoutKind = qvxtest::ProgramStreams::Out::closed;
    } else if (stdoutTo.rfind(">>", 0) == 0) {
        streams.stdoutKind = qvxtest::ProgramStreams::Out::append;
        streams.stdoutPath = f.expand(stdoutTo.substr(2));
    } else {
        streams.stdoutPath = stdoutTo.empty() ? outPath : f.expand(stdoutTo);
    }
    const std::vector<std::string> command = toolCommand();
    expanded.insert(expanded.begin(), command.begin(), command.end());
    // QVX_TOOL_RUNNER, words such as "/usr/bin/valgrind -q --error-exitcode=99",
    // runs the tool under another program.
    if (const char* runner = std::getenv("QVX_TOOL_RUNNER")) {
        const std::vector<std::string> words = wordsOf(runner);
        expanded.insert(expanded.begin(), words.begin(), words.end());
    }

    ToolRun run;
    run.status = qvxtest::runProgram(expanded, streams, environment, fileSizeLimit, pipeSignalIgnored,
                                     addressSpaceLimit, &run.stdinOffset);
    if (stdoutTo.empty())
        run.out = readBytes(outPath);
    run.err = readFile(streams.stderrPath);
    // Standard error is in text mode on Windows, as a console's messages
    // are: each line ends in \r\n there.
    for (std::size_t at; qvxtest::kWindows && (at = run.err.find("\r\n")) != std::string::npos;)
        run.err.erase(at, 1);
    return run;
}

struct ToolCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    // Standard error holds this ("" means it is empty).
    std::string stderrHas;
    // Standard output equals this fixture ("" means empty; null, unchecked).
    const char* stdoutIs = "";
    std::string stdinFrom = "/dev/null";
    std::string stdoutTo;
    // After the run, fixture outputFile equals fixture outputIs, or is
    // absent when outputIs is null.
    const char* outputFile = nullptr;
    const char* outputIs = nullptr;
    std::vector<std::string> environment;
    // RLIMIT_FSIZE for the run, in bytes; 0 for none.
    rlim_t fileSizeLimit = 0;
    // The permission bits outputFile has after the run; 0, unchecked.
    mode_t outputMode = 0;
    // The tool starts with SIGPIPE ignored, as a parent may leave it.
    bool pipeSignalIgnored = false;
    // RLIMIT_AS for the run, in bytes; 0 for none.
    rlim_t addressSpaceLimit = 0;
    // Where the run leaves the offset of standard input; -1, unchecked.
    long long stdinOffset = -1;

    friend void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.name; }
};

const char* const kInvalidStream = "corrupt.zz: not a valid zlib stream, or cut short\n";
const char* const kTryHelp = "Try 'qvxinflate --help' for more information.\n";

std::vector<ToolCase> toolCases()
{
    return {
        // The in-memory stream.
        {"InventorFile", {"inventor", "@good.zz"}, 0, "", "text"},
        {"InventorStdinToStdout", {"inventor"}, 0, "", "text", "@good.zz"},
        {"InventorDashIsStdin", {"inventor", "-"}, 0, "", "text", "@good.zz"},
        {"InventorOptionsBeforeCommand", {"-q", "inventor", "@good.zz"}, 0, "", "text"},
        {"InventorCorrupt", {"inventor", "@corrupt.zz"}, 1, kInvalidStream, nullptr},
        {"InventorTruncated", {"inventor", "@cut.zz"}, 1, "cut.zz: not a valid zlib stream, or cut short\n", nullptr},
        {"InventorEmptyInput", {"inventor", "@empty"}, 1, "empty: not a valid zlib stream, or cut short\n"},
        {"InventorEmptyStdin", {"inventor"}, 1, "qvxinflate: stdin: not a valid zlib stream, or cut short\n"},
        {"InventorNotAStream", {"inventor", "@container.tvc"}, 1, "container.tvc: not a valid zlib stream"},
        {"InventorToFile", {"inventor", "-o", "@out-inventor", "@good.zz"}, 0, "", "", "/dev/null", "", "out-inventor", "text"},
        {"InventorFailureRemovesFile", {"inventor", "-o", "@out-removed", "@corrupt.zz"}, 1, kInvalidStream, "", "/dev/null", "", "out-removed", nullptr},
        {"DashOutputIsStdout", {"inventor", "-o", "-", "@good.zz"}, 0, "", "text"},
        {"DevStdoutIsStdout", {"inventor", "-f", "-o", "/dev/stdout", "@good.zz"}, 0, "", "", "/dev/null", ">>@appended-to", "appended-to", "existing-then-text"},
        {"DevFdOneIsStdout", {"inventor", "-f", "-o", "/dev/fd/1", "@good.zz"}, 0, "", "", "/dev/null", ">>@appended-to-fd", "appended-to-fd", "existing-then-text"},
        {"ForcedRunKeepsPrivateMode", {"inventor", "-f", "-o", "@private", "@good.zz"}, 0, "", "", "/dev/null", "", "private", "text", {}, 0, 0600},
        {"SyncedOutput", {"inventor", "--sync", "-o", "@out-synced", "@good.zz"}, 0, "", "", "/dev/null", "", "out-synced", "text"},
        {"InventorTestGood", {"inventor", "-t", "@good.zz"}, 0, ""},
        {"InventorTestCorrupt", {"inventor", "--test", "@corrupt.zz"}, 1, kInvalidStream},
        {"InventorTooLarge", {"inventor", "@huge"}, 2, "huge: 4294967296 bytes is too large for one in-memory stream (at most 4 GiB - 1 bytes)\n"},
        {"InventorGzipHint", {"inventor", "@data.gz"}, 1, "data.gz: not a valid zlib stream, or cut short; looks like gzip data; use gzip -d\n"},

        // The container.
        {"TorvaneFile", {"torvane", "@container.tvc"}, 0, "", "chunks"},
        {"TorvaneStdinToStdout", {"torvane"}, 0, "", "chunks", "@container.tvc"},
        {"TorvaneNoPrefix", {"torvane", "--no-prefix", "@no-prefix.tvc"}, 0, "", "chunks"},
        {"InventorBinaryBytes", {"inventor", "@binary.zz"}, 0, "", "binary"},
        {"InventorBinaryBytesFromStdinToFile", {"inventor", "-o", "@out-binary"}, 0, "", "", "@binary.zz", "", "out-binary", "binary"},
        {"TorvaneBinaryBytes", {"torvane", "@binary.tvc"}, 0, "", "binary-chunks"},
        {"TorvaneBinaryBytesFromStdinToFile", {"torvane", "-o", "@out-binary-chunks"}, 0, "", "", "@binary.tvc", "", "out-binary-chunks", "binary-chunks"},
        {"TorvaneCorruptKeepsEarlierChunks", {"torvane", "@corrupt.tvc"}, 1, "corrupt.tvc: not a valid Torvane 2006 container, or cut short\n", "first-chunk"},
        {"TorvaneTruncated", {"torvane", "@cut.tvc"}, 1, "cut.tvc: not a valid Torvane 2006 container, or cut short\n", nullptr},
        {"TorvaneEmptyIsAContainer", {"torvane", "@empty"}, 0, "empty: warning: no chunk record: the input holds 0 bytes, no more than the 20-byte prefix and header\n"},
        {"TorvaneToFile", {"torvane", "--output=@out-torvane", "@container.tvc"}, 0, "", "", "/dev/null", "", "out-torvane", "chunks"},
        {"TorvaneTest", {"torvane", "-t", "@container.tvc"}, 0, ""},
        {"TorvaneTestCorrupt", {"torvane", "-t", "@corrupt.tvc"}, 1, "not a valid Torvane 2006 container"},
        {"TorvaneDictionaryChunkSkipped", {"torvane", "@dict.tvc"}, 0, "dict.tvc: warning: chunk 2, the record at byte " + std::to_string(fixtures().dictSkippedRecordStart()) + ", was skipped: it needs a preset dictionary\n", "dict-output"},

        // Valid data that is probably not what was meant: a warning, status 0.
        {"ZeroRecordWithMoreInputWarns", {"torvane", "@zero-record.tvc"}, 0, "zero-record.tvc: warning: the container ended at a zero-size record at byte " + std::to_string(fixtures().zeroRecordStart()) + "; 11 bytes after it were left unread\n", "first-chunk"},
        {"ZeroRecordOnAStreamWarns", {"torvane", "-t"}, 0, "qvxinflate: stdin: warning: the container ended at a zero-size record at byte 20; at least 1 byte after it was left unread\n", "", "/dev/zero"},
        {"ShortInputWarns", {"torvane", "-t", "@seven"}, 0, "seven: warning: no chunk record: the input holds 7 bytes, no more than the 20-byte prefix and header\n"},
        {"QuietSilencesWarnings", {"torvane", "-q", "@zero-record.tvc"}, 0, "", "first-chunk"},
        {"OneByteLeftUnread", {"torvane", "-t", "@one-byte-after.tvc"}, 0, "one-byte-after.tvc: warning: the container ended at a zero-size record at byte " + std::to_string(fixtures().zeroRecordStart()) + "; 1 byte after it was left unread\n"},
        {"EmptyChunkIsNotSkipped", {"torvane", "-l", "--robot", "@empty-chunk.tvc"}, 0, "", "empty-chunk-list"},
        {"StdinNamedTwiceGoesOn", {"torvane", "-", "-"}, 0, "", "two-containers-output", "@two-containers.tvc"},
        {"StdinLeftAtTheReadersPosition", {"torvane", "-q", "-t"}, 0, "", "", "@zero-record.tvc", "", nullptr, nullptr, {}, 0, 0, false, 0, static_cast<long long>(fixtures().zeroRecordStart() + 8)},

        // The list mode: a table on stdout, nothing decompressed written.
        {"ListInventorWithAFailure", {"inventor", "-l", "@good.zz", "@data.gz"}, 1, "data.gz: not a valid zlib stream", "inventor-list"},
        {"ListTorvane", {"torvane", "-l", "@container.tvc"}, 0, "", "container-list"},
        {"ListTorvaneSkippedChunk", {"torvane", "--list", "@dict.tvc"}, 0, "was skipped: it needs a preset dictionary", "dict-list"},
        {"ListTorvaneFailureInTheMiddle", {"torvane", "-l", "@corrupt.tvc"}, 1, "corrupt.tvc: not a valid Torvane 2006 container, or cut short\n", "corrupt-list"},
        {"ListRecordCutInItsSizeFields", {"torvane", "-l", "--robot", "@cut-sizes.tvc"}, 1, "cut-sizes.tvc: not a valid Torvane 2006 container, or cut short\n", "cut-sizes-list"},
        {"ListEmptyChunkBeforeACutRecord", {"torvane", "-l", "--robot", "@empty-then-cut.tvc"}, 1, "empty-then-cut.tvc: not a valid Torvane 2006 container, or cut short\n", "empty-then-cut-list"},
        {"StatedDataPastTheEndWithACompleteStream", {"torvane", "@states-more.tvc"}, 0,
         "states-more.tvc: warning: chunk 1, the record at byte 20, declares 1048576 compressed bytes, but the input ends after 13 of them; its stream was complete within those\n", "hello"},
        {"ListStatedDataPastTheEnd", {"torvane", "-lq", "--robot", "@states-more.tvc"}, 0, "", "states-more-list"},
        {"ListRatioTooLargeForItsColumn", {"inventor", "-l", "@padded.zz"}, 0, "", "padded-list"},
        {"ListGoesOnAfterAMissingFile", {"torvane", "-l", "--robot", "@container.tvc", "@missing"}, 2, "missing: cannot open: No such file or directory\n", "list-after-missing"},
        {"ListRobotSeveralFiles", {"torvane", "-lq", "--robot", "@dict.tvc", "@corrupt.tvc"}, 1, "corrupt.tvc: not a valid Torvane 2006 container", "list-robot"},

        // Several files: one after another to one output; the first failure ends the run.
        {"SeveralFilesToStdout", {"torvane", "@container.tvc", "-"}, 0, "", "chunks-twice", "@container.tvc"},
        {"SeveralFilesToOneFile", {"inventor", "-o", "@out-several", "@good.zz", "@good.zz"}, 0, "", "", "/dev/null", "", "out-several", "text-twice"},
        {"SeveralFilesStopAtTheFirstFailure", {"inventor", "@good.zz", "@data.gz", "@good.zz"}, 1, "data.gz: not a valid zlib stream", "text"},
        {"LaterInputIsTheOutput", {"inventor", "-f", "-o", "@good-copy.zz", "@good.zz", "@good-copy.zz"}, 2, "good-copy.zz: is the input file; choose another output\n", "", "/dev/null", "", "good-copy.zz", "good.zz"},
        {"StdoutOptionIsTheDefault", {"inventor", "-c", "@good.zz"}, 0, "", "text"},

        // Outputs that cannot be written, and outputs that are refused.
        {"OutputDevFull", {"inventor", "-o", "/dev/full", "@good.zz"}, 2, "qvxinflate: /dev/full: write failed: No space left on device\n"},
        {"StdoutDevFullAfterTheBuffersFill", {"torvane", "@zeros.tvc"}, 2, "qvxinflate: stdout: write failed: No space left on device\n", "", "/dev/null", "/dev/full"},
        {"StdoutDevFull", {"torvane", "@container.tvc"}, 2, "qvxinflate: stdout: write failed: No space left on device\n", "", "/dev/null", "/dev/full"},
        // A reader that has gone ends the run quietly, as SIGPIPE would.
        {"StdoutClosed", {"inventor", "@good.zz"}, 2, "qvxinflate: stdout: write failed: Bad file descriptor\n", "", "/dev/null", kClosed},
        {"FileSizeLimitFailsTheWrite", {"torvane", "-f", "-o", "@keep-fsize", "@container.tvc"}, 2, "keep-fsize: write failed: File too large\n", "", "/dev/null", "", "keep-fsize", "existing", {}, 1024},
        {"StdoutClosedPipeWithSignalIgnored", {"inventor", "@good.zz"}, 2, "qvxinflate: stdout: write failed: Broken pipe\n", "", "/dev/null", kClosedPipe, nullptr, nullptr, {}, 0, 0, true},
        {"StdoutClosedPipe", {"inventor", "@good.zz"}, 128 + SIGPIPE, "", "", "/dev/null", kClosedPipe},
        {"ExistingOutputKept", {"inventor", "-o", "@existing", "@good.zz"}, 2, "existing: already exists; use -f to overwrite it\n", "", "/dev/null", "", "existing", "existing"},
        {"DanglingLinkKept", {"inventor", "-o", "@dangling", "@good.zz"}, 2, "dangling: already exists (a symbolic link to nothing); use -f to overwrite it\n"},
        {"DanglingLinkForcedIsReplaced", {"inventor", "-f", "-o", "@dangling-forced", "@good.zz"}, 0, "", "", "/dev/null", "", "dangling-forced", "text"},
        {"ExistingOutputForced", {"inventor", "-f", "-o", "@overwritten", "@good.zz"}, 0, "", "", "/dev/null", "", "overwritten", "text"},
        {"ForcedThroughSymlinkReplacesTarget", {"inventor", "-f", "-o", "@link", "@good.zz"}, 0, "", "", "/dev/null", "", "link-target", "text"},
        {"FailedForcedRunKeepsFile", {"inventor", "-f", "-o", "@keep-plain", "@corrupt.zz"}, 1, kInvalidStream, "", "/dev/null", "", "keep-plain", "existing"},
        {"FailedForcedRunKeepsSymlink", {"torvane", "-f", "-o", "@keep-link", "@corrupt.tvc"}, 1, "not a valid Torvane 2006 container", "", "/dev/null", "", "keep-link", "existing"},
        {"FailedForcedRunKeepsLinkTarget", {"torvane", "-f", "-o", "@keep-link", "@corrupt.tvc"}, 1, "not a valid Torvane 2006 container", "", "/dev/null", "", "keep-link-target", "existing"},
        {"FailedForcedRunKeepsHardLink", {"inventor", "-f", "-o", "@keep-hard", "@cut.zz"}, 1, "cut.zz: not a valid zlib stream, or cut short\n", "", "/dev/null", "", "keep-hard-other", "existing"},
        {"OutputIsInput", {"inventor", "-f", "-o", "@good.zz", "@good.zz"}, 2, "good.zz: is the input file; choose another output\n", "", "/dev/null", "", "good.zz", "good.zz"},
        {"StdoutIsInput", {"torvane", "@self.tvc"}, 2, "qvxinflate: stdout: is the input file; choose another output\n", "", "/dev/null", ">>@self.tvc", "self.tvc", "container.tvc"},
        {"DevNullInAndOut", {"torvane", "-q", "-o", "/dev/null"}, 0, ""},
        {"MemoryLimitCountsBothBuffers", {"torvane", "-M", "1", "@container.tvc"}, 2, "bytes exceeds the memory limit of 1 byte\n", ""},
        {"MemoryLimitRefusesChunk", {"torvane", "-M", "64M", "@big-chunk.tvc"}, 2, "big-chunk.tvc: chunk buffer of 1073741924 bytes exceeds the memory limit of 67108864 bytes\n"},
        {"MemoryLimitAllowsSmallChunks", {"torvane", "--memlimit=4K", "@container.tvc"}, 0, "", "chunks"},
        {"MissingInput", {"torvane", "@missing"}, 2, "missing: cannot open: No such file or directory\n"},
        {"DirectoryInput", {"inventor", "/"}, 2, "qvxinflate: /: is a directory\n"},
        {"ClosedStdin", {"torvane"}, 2, "qvxinflate: stdin: cannot read: Bad file descriptor\n", "", kClosed},
        {"C1ByteInANameIsQuoted", {"torvane", "a\x9b" "b"}, 2, R"(qvxinflate: 'a'$'\233''b': cannot open: No such file or directory)" "\n"},
        {"InventorOutOfMemoryNamesTheInput", {"inventor", "-t", "@sparse-600m"}, 2, "sparse-600m: out of memory for 629145600 bytes of input\n", "", "/dev/null", "", nullptr, nullptr, {}, 0, 0, false, 512 << 20},
        {"ControlCharactersInANameAreQuoted", {"torvane", "no\nsuch\033[2J'file"}, 2, R"(qvxinflate: 'no'$'\n''such'$'\E''[2J'\''file': cannot open: No such file or directory)" "\n"},
        {"OutOfMemoryNamesFileAndSize", {"torvane", "-t", "@big-chunk.tvc"}, 2, "big-chunk.tvc: out of memory for a chunk buffer of 1073741924 bytes\n", "", "/dev/null", "", nullptr, nullptr, {}, 0, 0, false, 512 << 20},
        {"TerminalInputRefused", {"torvane"}, 2, "qvxinflate: refusing to read binary data from a terminal; name a FILE, or use -f to force\n", "", kTerminal},

        // Usage.
        {"Help", {"--help"}, 0, "", nullptr},
        {"Version", {"-V"}, 0, "", nullptr},
        {"NoArguments", {}, 2, std::string("qvxinflate: no command given (inventor or torvane)\n") + kTryHelp},
        {"UnknownCommand", {"deflate"}, 2, "qvxinflate: unknown command 'deflate' (inventor or torvane)\n"},
        {"UnknownShortOption", {"inventor", "-x"}, 2, "qvxinflate: unknown option '-x'\n"},
        {"UnknownLongOption", {"inventor", "--fast"}, 2, "qvxinflate: unknown option '--fast'\n"},
        {"AmbiguousLongOption", {"inventor", "--s"}, 2, "qvxinflate: option '--s' is ambiguous; it may be '--stdout' '--sync'\n"},
        {"UnknownCommandIsQuotedOnce", {"\033[31m"}, 2, "qvxinflate: unknown command $'\\E''[31m' (inventor or torvane)\n"},
        {"OutputWithoutName", {"inventor", "@good.zz", "-o"}, 2, "qvxinflate: option '-o' needs an argument\n"},
        {"LongOutputWithoutName", {"inventor", "@good.zz", "--output"}, 2, "qvxinflate: option '--output' needs an argument\n"},
        {"LongOptionGivenAValue", {"inventor", "--quiet=1", "@good.zz"}, 2, "qvxinflate: option '--quiet' doesn't allow an argument\n"},
        {"LongOptionOfOurOwnGivenAValue", {"torvane", "--no-prefix=1", "@good.zz"}, 2, std::string("qvxinflate: option '--no-prefix' doesn't allow an argument\n") + kTryHelp},
        {"HelpToClosedPipe", {"--help"}, 128 + SIGPIPE, "", "", "/dev/null", kClosedPipe},
        {"BadOptionInsideAWord", {"--quiet", "-qZ", "inventor"}, 2, "qvxinflate: unknown option '-Z'\n"},
        {"EmptyOutputName", {"inventor", "-o", "", "@good.zz"}, 2, "qvxinflate: -o needs a file name, or - for standard output\n"},
        {"MemoryLimitOnInventor", {"inventor", "-M", "1M", "@good.zz"}, 2, "qvxinflate: -M applies to torvane only (inventor holds its whole input)\n"},
        {"DevStdoutWhenClosed", {"torvane", "-o", "/dev/stdout", "@container.tvc"}, 2, "qvxinflate: stdout: write failed: Bad file descriptor\n", "", "/dev/null", kClosed},
        {"ListWithOutput", {"torvane", "-l", "-o", "@out-never", "@container.tvc"}, 2, "qvxinflate: -l writes nothing; it does not take -o\n"},
        {"RobotWithoutList", {"torvane", "--robot", "@container.tvc"}, 2, "qvxinflate: --robot applies to -l only\n"},
        {"StdoutOptionAndOutput", {"inventor", "-c", "-o", "@out-never", "@good.zz"}, 2, "qvxinflate: -c and -o both name the output; give one\n"},
        {"NoPrefixOnInventor", {"inventor", "--no-prefix", "@good.zz"}, 2, "qvxinflate: --no-prefix applies to torvane only\n"},
        {"BadMemoryLimit", {"torvane", "-M", "12X"}, 2, "qvxinflate: invalid memory limit '12X' (a number of bytes, with K, M or G after it)\n"},
        {"TestWithOutput", {"inventor", "-t", "-o", "@out-never", "@good.zz"}, 2, "qvxinflate: -t writes nothing; it does not take -o\n", "", "/dev/null", "", "out-never", nullptr},

        // A module that does not answer its marker with 1 is not used.
        {"WrongModuleMarker", {"inventor", "@good.zz"}, 2, "qvxinflate: the loaded libQVXzlibIntfa.so is not the QVXzlibIntf module (its marker answered 0, not 1)\n", "", "/dev/null", "", nullptr, nullptr,
         {std::string("LD_PRELOAD=") + QVX_FAKE_MARKER_PATH, "ASAN_OPTIONS=verify_asan_link_order=0"}},
    };
}

class ToolTest : public testing::TestWithParam<ToolCase> {};

// Why a case cannot run on Windows, from what it needs; empty when it can.
std::string windowsSkipReason(const ToolCase& c)
{
    const auto uses = [&c](const std::string& text) {
        const auto holds = [&text](const std::string& word) { return word.find(text) != std::string::npos; };
        // The runner gives the null device for the default /dev/null.
        const bool fromNull = c.stdinFrom == "/dev/null";
        return std::any_of(c.args.begin(), c.args.end(), holds) || (!fromNull && holds(c.stdinFrom)) ||
               holds(c.stdoutTo);
    };
    for (const char* fixture : {"@dangling", "@link", "@keep-link", "@keep-hard"}) {
        if (uses(fixture))
            return "needs symbolic or hard links";
    }
    if (c.stdoutTo == kClosed || c.stdoutTo == kClosedPipe)
        return "needs a closed standard output or a pipe whose reader has gone (SIGPIPE)";
    if (c.stdinFrom == kTerminal)
        return "needs a pseudo-terminal";
    if (c.stdinFrom == kClosed)
        return "needs a closed standard input";
    if (c.addressSpaceLimit != 0)
        return "needs ulimit -v";
    const auto control = [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) >= 0x80; };
    for (const std::string& a : c.args) {
        if (std::any_of(a.begin(), a.end(), control))
            return "names with control characters or stray bytes cannot be made on Windows";
    }
    if (uses("/dev/"))
        return "needs a POSIX device name (/dev/...)";
    if (!c.environment.empty())
        return "needs LD_PRELOAD";
    if (c.fileSizeLimit != 0 || c.pipeSignalIgnored)
        return "needs ulimit -f or an ignored SIGPIPE";
    if (c.outputMode != 0)
        return "checks POSIX permission bits";
    return "";
}

TEST_P(ToolTest, StatusOutputAndMessages)
{
    const ToolCase& c = GetParam();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (c.addressSpaceLimit != 0)
        GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limit";
#endif
    if (qvxtest::kWindows && !windowsSkipReason(c).empty())
        GTEST_SKIP() << windowsSkipReason(c);
    // qemu-user takes a memory limit as set but applies none: it would bound
    // the emulator's own allocations too.
    if (kEmulated && c.addressSpaceLimit != 0)
        GTEST_SKIP() << "needs ulimit -v, which qemu-user does not apply to the program it runs";
    const ToolFixtures& f = fixtures();
    const ToolRun run = runTool(c.args, c.stdinFrom, c.stdoutTo, c.environment, c.fileSizeLimit,
                                c.pipeSignalIgnored, c.addressSpaceLimit);

    EXPECT_EQ(run.status, c.status) << "stderr: " << run.err;
    expectToHold("stderr", run.err, c.stderrHas);
    if (c.stdinOffset >= 0) {
        EXPECT_EQ(run.stdinOffset, c.stdinOffset) << "where standard input was left";
    }
    if (c.stdoutIs != nullptr && c.stdoutTo.empty()) {
        const Bytes want = *c.stdoutIs == '\0' ? Bytes{} : f.content(c.stdoutIs);
        EXPECT_TRUE(run.out == want) << "stdout: " << qvxtest::describeDifference(run.out, want);
    }
    if (c.outputFile != nullptr) {
        const bool exists = qvxtest::fileExists(f.path(c.outputFile));
        if (c.outputIs == nullptr) {
            EXPECT_FALSE(exists) << c.outputFile << " should not exist";
        } else {
            const Bytes got = f.content(c.outputFile);
            const Bytes want = f.content(c.outputIs);
            EXPECT_TRUE(got == want) << c.outputFile << ": " << qvxtest::describeDifference(got, want);
        }
        if (c.outputMode != 0) {
            const unsigned mode = qvxtest::fileMode(f.path(c.outputFile));
            EXPECT_EQ(mode, c.outputMode) << c.outputFile << " has mode " << std::oct << mode;
        }
    }
    EXPECT_EQ(f.temporaryFiles(), std::vector<std::string>{}) << "temporary files left behind";
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolTest, testing::ValuesIn(toolCases()), qvxtest::CaseName());

TEST(ToolUsage, HelpAndVersionGoToStdout)
{
    const ToolRun help = runTool({"-h"}, "/dev/null", "");
    const std::string helpText(help.out.begin(), help.out.end());
    for (const char* word : {"Usage: qvxinflate COMMAND [OPTIONS] [FILE...]", "inventor", "torvane", "--output",
                             "--force", "--list", "--robot", "--stdout", "--test", "--quiet", "--no-prefix",
                             "--version", "Exit status"})
        EXPECT_NE(helpText.find(word), std::string::npos) << "help lacks " << word;

    const ToolRun version = runTool({"--version"}, "/dev/null", "");
    EXPECT_EQ(std::string(version.out.begin(), version.out.end()),
              "qvxinflate " QVXINFLATE_VERSION "\nzlib " + std::string(zlibVersion()) + "\n");
}

// Sizes past 4 GiB are listed exactly, with no 32-bit wrap: 17 chunks of
// 256 MiB of zeros, 4.25 GiB in all, made only for this test.
// The end of record `count` of a container with a prefix: 20 bytes of
// prefix and header, then 8 size bytes and C data bytes a record.
std::size_t endOfRecords(const Bytes& container, int count)
{
    std::size_t at = 20;
    for (int i = 0; i < count; ++i) {
        const std::uint32_t c = container[at + 4] | container[at + 5] << 8 | container[at + 6] << 16 |
                                static_cast<std::uint32_t>(container[at + 7]) << 24;
        at += 8 + c;
    }
    return at;
}

// A container that fails leaves a standard input redirected from a file
// after the record that failed, as one call of the module over it would,
// however far the threads read ahead.
TEST(ToolStdin, FailedContainerLeavesStdinAfterTheFailingRecord)
{
    const ToolFixtures& f = fixtures();
    for (const char* threads : {"1", "4"}) {
        const ToolRun run = runTool({"torvane", "-t", "-T", threads}, "@corrupt.tvc", "");
        EXPECT_EQ(run.status, 1) << "-T " << threads << ": " << run.err;
        EXPECT_EQ(run.stdinOffset, static_cast<long long>(endOfRecords(f.content("corrupt.tvc"), 2)))
            << "-T " << threads;
    }
}

TEST(ToolList, SizesPastFourGiBAreExact)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a test of sizes, not of threads, and slow under ThreadSanitizer";
#endif
    if (kEmulated && kS390x)
        GTEST_SKIP() << "inflating 4.25 GiB takes about 90 s under qemu-user for s390x, most of the stage; "
                        "the 64-bit sums are the same as on x86_64 and aarch64, where this runs";
    constexpr std::uint32_t kChunk = std::uint32_t{256} << 20;
    constexpr int kChunks = 17;
    const Bytes zeros = qvxtest::zlibCompress(Bytes(kChunk, 0), 1);
    Bytes large = qvxtest::containerLead(true);
    for (int i = 0; i < kChunks; ++i)
        qvxtest::appendRecord(large, kChunk, static_cast<std::uint32_t>(zeros.size()), zeros);
    const std::string path = fixtures().path("large.tvc");
    writeFile(path, large);

    const ToolRun run = runTool({"torvane", "-l", "--robot", path}, "/dev/null", "");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string table(run.out.begin(), run.out.end());
    const std::uint64_t total = std::uint64_t{kChunk} * kChunks;
    const std::string lastChunk = "chunk\t17\t" + std::to_string(large.size() - 8 - zeros.size()) + "\t" +
                                  std::to_string(large.size()) + "\t" + std::to_string(kChunk) + "\tok\n";
    const std::string fileLine = "file\t" + std::to_string(large.size()) + "\t" + std::to_string(total) + "\t" +
                                 ToolFixtures::ratio(large.size(), total) + "\tok\t" + path + "\n";
    expectToHold("stdout", table, lastChunk + fileLine);
    std::remove(path.c_str());
}

// The size fields are little-endian on every host, as the tool reads them:
// the chunks of qvxtest::byteOrderContainer() are decompressed whole and
// listed at their records' offsets, and -M names each chunk's U + C.
enum class ByteOrderRun {
    decompress,       // the container named as FILE
    decompressStdin,  // the container on standard input
    list,             // -l --robot
    limitRefuses,     // -M of one byte less than chunk's U + C
    limitAllows,      // -M of the largest U + C
};

struct ByteOrderToolCase {
    const char* name;
    ByteOrderRun run;
    std::size_t chunk = 0;  // for limitRefuses, counted from 0

    friend void PrintTo(const ByteOrderToolCase& c, std::ostream* os) { *os << c.name; }
};

class ToolByteOrderTest : public testing::TestWithParam<ByteOrderToolCase> {};

TEST_P(ToolByteOrderTest, SizesAreLittleEndian)
{
    const ByteOrderToolCase& c = GetParam();
    const qvxtest::ByteOrderContainer& container = qvxtest::byteOrderContainer();
    const ToolFixtures& f = fixtures();
    const std::string path = f.path("byte-order.tvc");
    writeFile(path, container.bytes);
    const auto chunkBuffers = [](const qvxtest::ByteOrderChunk& chunk) { return std::uint64_t{chunk.u} + chunk.c; };

    std::vector<std::string> args{"torvane"};
    std::string stdinFrom = "/dev/null";
    int status = 0;
    std::string stderrHas;
    Bytes out = container.output;
    switch (c.run) {
    case ByteOrderRun::decompress:
        args.push_back(path);
        break;
    case ByteOrderRun::decompressStdin:
        stdinFrom = path;
        break;
    case ByteOrderRun::list: {
        args.insert(args.end(), {"-l", "--robot", path});
        std::string table;
        for (std::size_t i = 0; i < container.chunks.size(); ++i) {
            const qvxtest::ByteOrderChunk& chunk = container.chunks[i];
            table += "chunk\t" + std::to_string(i + 1) + "\t" + std::to_string(chunk.start) + "\t" +
                     std::to_string(chunk.end) + "\t" + std::to_string(chunk.payload.size()) + "\tok\n";
        }
        table += "file\t" + std::to_string(container.bytes.size()) + "\t" + std::to_string(container.output.size()) +
                 "\t" + ToolFixtures::ratio(container.bytes.size(), container.output.size()) + "\tok\t" + path + "\n";
        out = bytesOf(table);
        break;
    }
    case ByteOrderRun::limitRefuses: {
        const std::uint64_t needed = chunkBuffers(container.chunks.at(c.chunk));
        args.insert(args.end(), {"-M", std::to_string(needed - 1), path});
        status = 2;
        stderrHas = "byte-order.tvc: chunk buffer of " + std::to_string(needed) + " bytes exceeds the memory limit of " +
                    std::to_string(needed - 1) + " bytes\n";
        out.clear();
        for (std::size_t i = 0; i < c.chunk; ++i)
            out.insert(out.end(), container.chunks[i].payload.begin(), container.chunks[i].payload.end());
        break;
    }
    case ByteOrderRun::limitAllows: {
        std::uint64_t largest = 0;
        for (const qvxtest::ByteOrderChunk& chunk : container.chunks)
            largest = std::max(largest, chunkBuffers(chunk));
        args.insert(args.end(), {"-M", std::to_string(largest), path});
        break;
    }
    }

    const ToolRun run = runTool(args, stdinFrom, "");
    EXPECT_EQ(run.status, status) << "stderr: " << run.err;
    expectToHold("stderr", run.err, stderrHas);
    EXPECT_TRUE(run.out == out) << "stdout: " << qvxtest::describeDifference(run.out, out)
                                << (c.run == ByteOrderRun::list ? "\n" + std::string(run.out.begin(), run.out.end()) : "");
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolByteOrderTest,
    testing::ValuesIn(std::vector<ByteOrderToolCase>{
        {"Decompresses", ByteOrderRun::decompress},
        {"DecompressesStandardInput", ByteOrderRun::decompressStdin},
        {"ListsEachChunkAtItsRecord", ByteOrderRun::list},
        // The first three records' U + C grow, so each of these limits lets
        // the chunks before through.
        {"LimitNamesTheFirstChunksSizes", ByteOrderRun::limitRefuses, 0},
        {"LimitNamesTheSecondChunksSizes", ByteOrderRun::limitRefuses, 1},
        {"LimitNamesTheThirdChunksSizes", ByteOrderRun::limitRefuses, 2},
        {"LimitOfTheLargestChunkAllowsAll", ByteOrderRun::limitAllows},
    }),
    qvxtest::CaseName());

// The suites below drive the tool through pipes, signals and
// pseudo-terminals, which only POSIX systems have.
#ifndef _WIN32

// Runs refused before any byte of standard input is read: the shared file
// offset has not moved, so a pipe's bytes would not have been lost.
struct UnreadStdinCase {
    const char* name;
    std::vector<std::string> args;
    const char* stdinFixture;
    std::string stderrHas;

    friend void PrintTo(const UnreadStdinCase& c, std::ostream* os) { *os << c.name; }
};

class UnreadStdinTest : public testing::TestWithParam<UnreadStdinCase> {};

TEST_P(UnreadStdinTest, RefusedBeforeReading)
{
    const UnreadStdinCase& c = GetParam();
    const ToolFixtures& f = fixtures();
    std::vector<std::string> args;
    for (const std::string& a : c.args)
        args.push_back(f.expand(a));
    const std::string errPath = f.path(std::string("stderr-") + c.name);
    const int in = openOrDie(f.path(c.stdinFixture), O_RDONLY);
    const int out = openOrDie("/dev/null", O_WRONLY);
    const int err = openOrDie(errPath, O_WRONLY | O_CREAT | O_TRUNC);
    const int status = waitForExit(spawnTool(args, in, out, err, {}));
    EXPECT_EQ(status, 2);
    EXPECT_EQ(lseek(in, 0, SEEK_CUR), 0) << "the tool read its standard input";
    const std::string stderrText = readFile(errPath);
    expectToHold("stderr", stderrText, c.stderrHas);
    close(in);
    close(out);
    close(err);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadStdinTest,
    testing::ValuesIn(std::vector<UnreadStdinCase>{
        // 4 GiB is refused from its size.
        {"TooLarge", {"inventor"}, "huge",
         "qvxinflate: stdin: 4294967296 bytes is too large for one in-memory stream (at most 4 GiB - 1 bytes)\n"},
        // The output is refused before the input is loaded.
        {"ExistingOutput", {"inventor", "-o", "@existing"}, "good.zz",
         "existing: already exists; use -f to overwrite it\n"},
    }),
    qvxtest::CaseName());

// Runs disturbed in their middle.  A run is held up either by its input, a
// pipe that gets the container's first record and then nothing, or by its
// output, a pipe that is not read; then it is disturbed, and the pipe is
// drained.
enum class Disturbance { signal, shrinkInput, readTenBytesAndClose };

struct DisturbedCase {
    const char* name;
    std::vector<std::string> args;  // "@big" is a fresh 16 MiB stream made for the run
    bool heldByInput;
    Disturbance disturbance;
    int signal;
    int status;
    std::string stderrHas;  // "" means empty
    // A fixture that must keep its bytes ("existing") through the run.
    const char* keptFile = nullptr;

    friend void PrintTo(const DisturbedCase& c, std::ostream* os) { *os << c.name; }
};

class DisturbedRunTest : public testing::TestWithParam<DisturbedCase> {};

// Waits, up to about ten seconds, until ready() holds.
template <typename Condition>
bool waitUntil(Condition ready)
{
    for (int i = 0; i < 1000; ++i) {
        if (ready())
            return true;
        usleep(10'000);
    }
    return ready();
}

TEST_P(DisturbedRunTest, EndsCleanly)
{
    const DisturbedCase& c = GetParam();
    if (kEmulated && kS390x && c.disturbance == Disturbance::shrinkInput)
        GTEST_SKIP() << "qemu-user hands an s390x program's SIGBUS a fault address with its two 32-bit halves "
                        "swapped, so the tool cannot tell its shrunk input's pages from another fault";
    const ToolFixtures& f = fixtures();
    // Incompressible and stored: the tool consumes its input as fast as it
    // writes, so a run held up by its output has read at most a few MiB.
    const std::string big = f.path(std::string("big-") + c.name + ".zz");
    const Bytes payload = qvxtest::randomPayload(std::size_t{16} << 20, 7);
    writeFile(big, qvxtest::zlibCompress(payload, 0));
    if (c.keptFile != nullptr)
        writeFile(f.path(c.keptFile), f.content("existing"));
    std::vector<std::string> args;
    for (const std::string& a : c.args)
        args.push_back(a == "@big" ? big : f.expand(a));

    int inPipe[2];
    int outPipe[2];
    ASSERT_EQ(pipe2(inPipe, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(outPipe, O_CLOEXEC), 0);
    const int err = openOrDie(f.path(std::string("stderr-") + c.name), O_WRONLY | O_CREAT | O_TRUNC);
    const pid_t pid = spawnTool(args, inPipe[0], outPipe[1], err, {});
    close(inPipe[0]);
    close(outPipe[1]);
    close(err);

    if (c.heldByInput) {
        const Bytes input = f.content("container.tvc");
        const std::size_t firstRecordEnd = 20 + 8 + qvxtest::zlibCompress(f.content("first-chunk")).size();
        ASSERT_EQ(write(inPipe[1], input.data(), firstRecordEnd), static_cast<ssize_t>(firstRecordEnd));
        // The output file is open once its temporary file exists.
        EXPECT_TRUE(waitUntil([&] { return !f.temporaryFiles().empty(); })) << "no temporary file appeared";
    } else {
        int unread = 0;
        EXPECT_TRUE(waitUntil([&] { return ioctl(outPipe[0], FIONREAD, &unread) == 0 && unread > 0; }))
            << "the tool wrote nothing";
    }

    Bytes out;
    switch (c.disturbance) {
    case Disturbance::signal:
        kill(pid, c.signal);
        break;
    case Disturbance::shrinkInput:
        ASSERT_EQ(truncate(big.c_str(), off_t{8} << 20), 0);
        break;
    case Disturbance::readTenBytesAndClose: {
        unsigned char ten[10];
        ASSERT_EQ(read(outPipe[0], ten, sizeof ten), static_cast<ssize_t>(sizeof ten));
        out.assign(ten, ten + sizeof ten);
        close(std::exchange(outPipe[0], -1));
        break;
    }
    }
    close(inPipe[1]);
    if (outPipe[0] >= 0) {
        out = bytesOf(drain(outPipe[0]));
        close(outPipe[0]);
    }
    const int status = waitForExit(pid);
    const std::string stderrText = readFile(f.path(std::string("stderr-") + c.name));

    EXPECT_EQ(status, c.status) << "stderr: " << stderrText;
    expectToHold("stderr", stderrText, c.stderrHas);
    if (!c.heldByInput) {
        // Whatever reached the pipe is the payload's beginning, never bytes
        // made up after the input was lost.
        EXPECT_LE(out.size(), payload.size());
        EXPECT_TRUE(std::equal(out.begin(), out.end(), payload.begin())) << "the output is not the payload's start";
    }
    if (c.keptFile != nullptr) {
        const Bytes kept = f.content(c.keptFile);
        EXPECT_TRUE(kept == f.content("existing")) << c.keptFile << ": " << qvxtest::describeDifference(kept, f.content("existing"));
    }
    EXPECT_EQ(f.temporaryFiles(), std::vector<std::string>{}) << "temporary files left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DisturbedRunTest,
    testing::ValuesIn(std::vector<DisturbedCase>{
        {"TermKeepsOldOutput", {"torvane", "-f", "-o", "@kept-term"}, true, Disturbance::signal, SIGTERM, 128 + SIGTERM, "", "kept-term"},
        {"IntKeepsOldOutput", {"torvane", "-f", "-o", "@kept-int"}, true, Disturbance::signal, SIGINT, 128 + SIGINT, "", "kept-int"},
        {"HupKeepsOldOutput", {"torvane", "-f", "-o", "@kept-hup"}, true, Disturbance::signal, SIGHUP, 128 + SIGHUP, "", "kept-hup"},
        {"TermWhileOutputPipeIsFull", {"inventor", "@big"}, false, Disturbance::signal, SIGTERM, 128 + SIGTERM, ""},
        {"InputShrinksWhileMapped", {"inventor", "@big"}, false, Disturbance::shrinkInput, 0, 1, "not a valid zlib stream, or cut short\n"},
        {"ReaderLeavesAfterTenBytes", {"inventor", "@big"}, false, Disturbance::readTenBytesAndClose, 0, 128 + SIGPIPE, ""},
    }),
    qvxtest::CaseName());

// Behaviour on terminals: the tool's stderr, and its stdout when asked, is a
// pseudo-terminal.
struct TerminalCase {
    const char* name;
    std::vector<std::string> args;
    bool stdoutIsTerminal;  // else stdout goes to a pipe
    int status;
    // What the terminal shows must hold this ("" means nothing at all).
    std::string terminalHas;
    // Whether the job runs longer than the progress line's quiet second.
    bool slowInput;
    // The terminal's width in columns; 0 leaves the pseudo-terminal's own.
    unsigned short columns = 0;

    friend void PrintTo(const TerminalCase& c, std::ostream* os) { *os << c.name; }
};

class TerminalTest : public testing::TestWithParam<TerminalCase> {};

// The container arrives through a pipe in two parts; for a slow input the
// second comes more than a second after the tool has taken the first.
TEST_P(TerminalTest, WhatTheTerminalShows)
{
    const TerminalCase& c = GetParam();
    const ToolFixtures& f = fixtures();
    const Bytes input = f.content("container.tvc");
    const std::size_t firstRecordEnd = 20 + 8 + qvxtest::zlibCompress(f.content("first-chunk")).size();

    int terminal = -1;
    int terminalPeer = -1;
    ASSERT_EQ(openpty(&terminal, &terminalPeer, nullptr, nullptr, nullptr), 0);
    if (c.columns != 0) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = c.columns;
        ASSERT_EQ(ioctl(terminal, TIOCSWINSZ, &size), 0);
    }
    int inPipe[2];
    int outPipe[2];
    ASSERT_EQ(pipe2(inPipe, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(outPipe, O_CLOEXEC), 0);

    const pid_t pid = spawnTool(c.args, inPipe[0], c.stdoutIsTerminal ? terminalPeer : outPipe[1],
                                terminalPeer, {});
    close(outPipe[1]);
    close(terminalPeer);
    // Read the terminal as the tool writes, so that it never blocks on it;
    // the read ends when the tool, the last holder of the peer, exits.
    std::string shown;
    std::thread terminalReader([&] { shown = drain(terminal); });

    ASSERT_EQ(write(inPipe[1], input.data(), firstRecordEnd), static_cast<ssize_t>(firstRecordEnd));
    if (c.slowInput) {
        int unread = 1;
        while (ioctl(inPipe[0], FIONREAD, &unread) == 0 && unread > 0)
            usleep(10'000);
        usleep(1'600'000);
    }
    close(inPipe[0]);
    // The tool may have stopped reading already; a closed pipe is fine here.
    std::signal(SIGPIPE, SIG_IGN);
    [[maybe_unused]] const ssize_t rest =
        write(inPipe[1], input.data() + firstRecordEnd, input.size() - firstRecordEnd);
    close(inPipe[1]);
    const std::string captured = drain(outPipe[0]);
    close(outPipe[0]);
    const int status = waitForExit(pid);
    terminalReader.join();
    close(terminal);

    EXPECT_EQ(status, c.status) << "terminal: " << shown;
    expectToHold("the terminal", shown, c.terminalHas);
    if (!c.stdoutIsTerminal) {
        const Bytes whole = f.content("chunks");
        EXPECT_TRUE(bytesOf(captured) == whole) << qvxtest::describeDifference(bytesOf(captured), whole);
    }
    if (c.slowInput && !c.terminalHas.empty()) {
        // The line is cleared at the end: blanks, then a carriage return.
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown.substr(shown.size() - 2), " \r") << "terminal shows \"" << shown << "\"";
    }
    if (c.columns != 0) {
        // Each line drawn, from one carriage return to the next, leaves the
        // last column free, so that the terminal never wraps it.
        std::size_t begin = 0;
        while (begin < shown.size()) {
            const std::size_t end = std::min(shown.find_first_of("\r\n", begin), shown.size());
            EXPECT_LT(end - begin, c.columns) << "a line of " << (end - begin) << " columns: \""
                                              << shown.substr(begin, end - begin) << "\"";
            begin = end + 1;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalTest,
    testing::ValuesIn(std::vector<TerminalCase>{
        {"ProgressShownAndCleared", {"torvane"}, false, 0, " written, ", true},
        {"QuietShowsNoProgress", {"torvane", "-q"}, false, 0, "", true},
        {"QuickJobShowsNoProgress", {"torvane"}, false, 0, "", false},
        // Decompressed output may go to a terminal, as zcat's does.
        {"DecompressedToTerminal", {"torvane", "-q"}, true, 0, "zlib ", false},
        {"DevStdoutIsTheTerminal", {"torvane", "-q", "-o", "/dev/stdout"}, true, 0, "zlib ", false},
        // -t writes nothing, and the line says so.
        {"TestShowsChecked", {"torvane", "-t"}, true, 0, " checked, ", true},
        // The line is cut to the terminal's width.
        {"NarrowTerminalLineFits", {"torvane"}, false, 0, "qvxinflate: ", true, 20},
    }),
    qvxtest::CaseName());

#endif

} // namespace
