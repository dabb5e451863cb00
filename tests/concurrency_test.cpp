// Calls on several threads at once, each on its own streams, each with the
// right output.

#include "QVXzlibIntf.h"
#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace qvxtest;

namespace {

// Together these give 200 rounds with one call to each export, so failures can reach 400 at most.
constexpr int kThreads = 8;
constexpr int kRounds = 25;

TEST(Concurrency, BothExportsOnManyThreads)
{
    // One thread's input. It is built before any thread starts and only read afterwards, so the
    // threads share the vector without a lock.
    struct Job {
        Bytes payload;
        Bytes stream;
        Bytes container;
    };
    std::vector<Job> jobs;
    for (int t = 0; t < kThreads; ++t) {
        Job job;
        // Sizes run from 20000 to 41000 bytes and seeds from 1 to 8, so output that strayed from
        // one thread into another would not match.
        job.payload = textPayload(20000 + 3000 * static_cast<std::size_t>(t),
                                  static_cast<unsigned>(t + 1));
        job.stream = zlibCompress(job.payload);
        // This lead includes the prefix word, which is why the call below passes false for
        // prefixAbsent.
        job.container = containerLead(true);
        appendRecord(job.container, static_cast<std::uint32_t>(job.payload.size()),
                     static_cast<std::uint32_t>(job.stream.size()), job.stream);
        appendRecord(job.container, static_cast<std::uint32_t>(job.payload.size()),
                     static_cast<std::uint32_t>(job.stream.size()), job.stream);
        jobs.push_back(job);
    }

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it; jobs and failures go by
        // reference and outlive the threads.
        threads.emplace_back([&, t] {
            const Job& job = jobs[static_cast<std::size_t>(t)];
            const Bytes twice = concat({job.payload, job.payload});
            Bytes stream = job.stream;
            for (int round = 0; round < kRounds; ++round) {
                RecordingOutput inventorOut;
                if (!decompressInventor(stream.data(),
                                        static_cast<std::uint32_t>(stream.size()),
                                        inventorOut.stream()) ||
                    inventorOut.bytes() != job.payload)
                    ++failures;
                InputFile in(job.container);
                RecordingOutput torvaneOut;
                if (!decompressTorvane2006(in.stream(), torvaneOut.stream(), false) ||
                    torvaneOut.bytes() != twice)
                    ++failures;
            }
        });
    }
    // The count is final only once every thread has been joined.
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures.load(), 0) << "calls with a wrong result or output";
}

} // namespace
