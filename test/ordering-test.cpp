// SPDX-License-Identifier: MIT
// The litmus programs of test/model, run on this machine: a small
// interpreter of the flat form that litmus.py writes from the files runs
// each thread of a program on a real thread, calling the real library,
// round after round, every round restarted together, and counts the
// outcomes (as klitmus runs herd's files). A program whose outcome the file
// calls 'never' on this processor must not show it; one it calls
// 'sometimes' is the control that shows the harness can catch the outcome:
// on hardware it must be seen within a bound of rounds in which its
// threads ran at once, and under an emulator, which runs the threads more
// strongly ordered than the processor, it is skipped when not seen.
#include <zor-psr.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "litmus-flat.h"
#include "stress.h"

namespace zor_test::flat {
// GoogleTest names a program's test by its file.
void PrintTo(const Program& p, std::ostream* out)
{
    *out << p.path;
}
}  // namespace zor_test::flat

namespace {

using namespace zor_test::flat;
using zor_test::scaled;

// The memory model whose verdicts apply to the processor the suite runs on.
#ifndef ZOR_TEST_MODEL
#define ZOR_TEST_MODEL ""
#endif
const std::string machine_model = ZOR_TEST_MODEL;

#if defined(ZOR_TEST_NATIVE_ORDERING)
constexpr bool on_hardware = true;
#else
constexpr bool on_hardware = false;
#endif

// A 'never' program runs this many rounds, or for this long.
const long never_rounds = scaled(1000000);
// Under an emulator a run proves results and atomicity only, never ordering,
// and the model check proves the ordering of every program: a short run.
constexpr auto never_time = std::chrono::milliseconds(on_hardware ? 1000 : 250);
// A control on hardware runs until it shows its outcome, and fails once it
// has run both this long and this many rounds in which its threads ran at
// once without it. Only such a round can show the outcome; a load that
// leaves the threads one core between them runs round after round that
// cannot, and counting those would judge the control by them. The share
// of rounds that overlap, and the odds of one, vary with the build and
// with the cores the threads land on (from one round in a thousand to
// half of them overlap); under AddressSanitizer R once took 9 million
// overlapping rounds to show, and the bound is three times that, which
// free cores run in two or three minutes. The last resort is for a machine
// too loaded to run the threads together at all.
constexpr auto control_time = std::chrono::seconds(30);
constexpr long control_overlapping = 30000000;
constexpr auto control_last_resort = std::chrono::seconds(600);
// A round takes microseconds, even emulated: one that stalls for a second is
// a lock that never frees, and the run fails at once rather than after the
// whole-test limit, file after file.
constexpr auto round_limit = std::chrono::seconds(on_hardware ? 1 : 3);

// Read before the tests are listed: a flat form litmus.py did not write
// whole stops the run at once, naming the line.
std::vector<Program> litmus_programs()
{
    try {
        return read_programs(ZOR_LITMUS_FLAT);
    } catch (const Error& e) {
        std::cerr << ZOR_LITMUS_FLAT << ": " << e.what << "\n";
        std::exit(1);
    }
}

// --- Running ----------------------------------------------------------------

// Each word on a cache line of its own.
struct alignas(64) Cell {
    std::int32_t value;
};

constexpr int max_registers = 16;

struct Registers {
    std::int32_t r[max_registers];
};

std::int32_t* at(std::vector<Cell>& memory, const Argument& a)
{
    return &memory[static_cast<std::size_t>(a.value)].value;
}

std::int32_t call(const Statement& s, std::vector<Cell>& memory)
{
    const auto& a = s.args;
    const auto word = [&](std::size_t i) { return at(memory, a.at(i)); };
    const auto value = [&](std::size_t i) { return a.at(i).value; };
    const std::string& f = s.function;
    if (f == "ZOR_AtomicIncrement")
        return ZOR_AtomicIncrement(word(0));
    if (f == "ZOR_AtomicDecrement")
        return ZOR_AtomicDecrement(word(0));
    if (f == "ZOR_AtomicExchange")
        return ZOR_AtomicExchange(word(0), value(1));
    if (f == "ZOR_AtomicExchangeAdd")
        return ZOR_AtomicExchangeAdd(word(0), value(1));
    if (f == "ZOR_AtomicCmpExchange")
        return ZOR_AtomicCmpExchange(word(0), value(1), value(2));
    if (f == "ZOR_TryEnterSpinLock")
        return ZOR_TryEnterSpinLock(word(0));
    // The header's inline read and write, compiled into this program.
    if (f == "ZOR_AtomicRead")
        return ZOR_AtomicRead(word(0));
    if (f == "ZOR_AtomicWrite")
        ZOR_AtomicWrite(word(0), value(1));
    else if (f == "ZOR_EnterSpinLock")
        ZOR_EnterSpinLock(word(0));
    else if (f == "ZOR_LeaveSpinLock")
        ZOR_LeaveSpinLock(word(0));
    else
        throw Error{f + " is not in the library"};
    return 0;
}

// A thread's statements. Plain accesses are relaxed atomics, the
// processor's plain loads and stores; 'fence' is a full fence and 'fence.ss'
// a release fence, which orders at least the earlier stores before the
// later ones: it can hide an outcome that the store-store barrier allows,
// never show one it forbids.
void execute(const std::vector<Statement>& thread, std::vector<Cell>& memory, Registers& regs)
{
    for (const Statement& s : thread) {
        switch (s.kind) {
        case Statement::load:
            regs.r[s.reg] = std::atomic_ref<std::int32_t>(memory[s.word].value).load(std::memory_order_relaxed);
            break;
        case Statement::store:
            std::atomic_ref<std::int32_t>(memory[s.word].value)
                .store(s.source < 0 ? s.constant : regs.r[s.source] + s.constant, std::memory_order_relaxed);
            break;
        case Statement::fence:
            std::atomic_thread_fence(std::memory_order_seq_cst);
            break;
        case Statement::fence_store_store:
            std::atomic_thread_fence(std::memory_order_release);
            break;
        case Statement::swap: {
            const std::int32_t old =
                std::atomic_ref<std::int32_t>(memory[s.word].value).exchange(s.constant, std::memory_order_relaxed);
            if (s.reg >= 0)
                regs.r[s.reg] = old;
            break;
        }
        case Statement::call: {
            const std::int32_t result = call(s, memory);
            if (s.reg >= 0)
                regs.r[s.reg] = result;
            break;
        }
        }
    }
}

bool holds(const Condition& c, const std::vector<Registers>& regs, const std::vector<Cell>& memory)
{
    switch (c.kind) {
    case Condition::atom: {
        const std::int32_t v = c.thread < 0 ? memory[c.index].value : regs[c.thread].r[c.index];
        return (v == c.value) == c.equal;
    }
    case Condition::negation:
        return !holds(c.operands[0], regs, memory);
    case Condition::conjunction:
        return std::all_of(c.operands.begin(), c.operands.end(), [&](auto& o) { return holds(o, regs, memory); });
    case Condition::disjunction:
        return std::any_of(c.operands.begin(), c.operands.end(), [&](auto& o) { return holds(o, regs, memory); });
    }
    return false;
}

// Each thread waits a little before its program, by an amount that varies
// from round to round, so that some rounds line the threads up closely.
void stagger(std::uint32_t& seed)
{
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    for (std::uint32_t i = seed % 128; i > 0; --i)
        __asm__ __volatile__("" ::: "memory");
}

struct Tally {
    long rounds = 0;
    long overlapping = 0;  // rounds in which every thread was running at one moment
    long seen = 0;
    std::map<std::string, long> outcomes;  // the final states that the condition names
};

std::string outcome(const Program& p, const std::vector<Registers>& regs, const std::vector<Cell>& memory)
{
    std::string text;
    const std::function<void(const Condition&)> walk = [&](const Condition& c) {
        if (c.kind != Condition::atom) {
            for (const auto& o : c.operands)
                walk(o);
            return;
        }
        const std::string name = c.thread < 0 ? p.words[c.index]
                                              : "P" + std::to_string(c.thread) + ":r" + std::to_string(c.index);
        if (text.find(name + "=") == std::string::npos)
            text += name + "=" + std::to_string(c.thread < 0 ? memory[c.index].value : regs[c.thread].r[c.index]) +
                    " ";
    };
    walk(p.exists);
    return text;
}

// Whether the threads of a round ran at once: each marks the round as it
// starts its program and, once done, looks whether every other has started.
// If each saw all the others started, every two ran at one moment, so all
// did. The fences keep the program whole between its thread's mark and its
// look: without them the marks were a store-buffering program of their own,
// missing each other in the rounds that line up closest, which held a few
// in a hundred of the rounds in the outcome; with them, none of 100000.
// The marks sit outside the program, on lines of their own.
struct alignas(64) Mark {
    std::atomic<long> started{0};
    bool saw_all = false;
};

void execute_marked(std::size_t self, long round, const std::vector<Statement>& thread, std::vector<Cell>& memory,
                    Registers& regs, std::vector<Mark>& marks)
{
    marks[self].started.store(round, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    execute(thread, memory, regs);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    marks[self].saw_all = std::all_of(marks.begin(), marks.end(),
                                      [&](const Mark& m) { return m.started.load(std::memory_order_relaxed) == round; });
}

// Runs the program's threads against each other, round after round, until
// `enough` says so; counts the rounds in which the threads ran at once, and
// those that end in its outcome.
Tally run(const Program& p, const std::function<bool(const Tally&)>& enough)
{
    const std::size_t n = p.threads.size();
    std::vector<Cell> memory(std::max<std::size_t>(1, p.words.size()));
    std::vector<Registers> regs(n);
    std::vector<Mark> marks(n);
    zor_test::SpinBarrier barrier(static_cast<int>(n), round_limit);
    std::atomic<bool> stop{false};
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < n; ++t)
        helpers.emplace_back([&, t] {
            long generation = 0;
            std::uint32_t seed = 2463534242u + static_cast<std::uint32_t>(t);
            for (;;) {
                barrier.wait(generation);
                if (stop.load(std::memory_order_relaxed))
                    return;
                stagger(seed);
                execute_marked(t, generation, p.threads[t], memory, regs[t], marks);
                barrier.wait(generation);
            }
        });
    Tally tally;
    long generation = 0;
    std::uint32_t seed = 88675123u;
    while (!enough(tally)) {
        for (std::size_t w = 0; w < memory.size(); ++w)
            std::atomic_ref<std::int32_t>(memory[w].value)
                .store(p.init.count(static_cast<int>(w)) ? p.init.at(static_cast<int>(w)) : 0);
        for (auto& r : regs)
            std::fill(std::begin(r.r), std::end(r.r), 0);
        barrier.wait(generation);
        stagger(seed);
        execute_marked(0, generation, p.threads[0], memory, regs[0], marks);
        barrier.wait(generation);
        ++tally.rounds;
        tally.overlapping += std::all_of(marks.begin(), marks.end(), [](const Mark& m) { return m.saw_all; });
        if (holds(p.exists, regs, memory)) {
            ++tally.seen;
            ++tally.outcomes[outcome(p, regs, memory)];
        }
    }
    stop.store(true, std::memory_order_relaxed);
    barrier.wait(generation);
    for (auto& h : helpers)
        h.join();
    return tally;
}

// --- The tests --------------------------------------------------------------

class Litmus : public testing::TestWithParam<Program> {};

TEST_P(Litmus, GivesItsVerdict)
{
    const Program& p = GetParam();
    for (const auto& thread : p.threads)
        for (const auto& s : thread)
            if (s.reg >= max_registers || s.source >= max_registers)
                FAIL() << p.path << ": more registers than the interpreter keeps";
    if (p.progress)
        GTEST_SKIP() << "a progress check, which a bounded run cannot show";
    std::string verdict;
    if (p.expect.count(machine_model)) {
        verdict = p.expect.at(machine_model);
    } else if (p.expect.count("sc") && p.expect.at("sc") == "sometimes") {
        // What one interleaving of the threads shows, every processor may.
        verdict = "sometimes";
    } else if (p.calls_library &&
               std::all_of(p.expect.begin(), p.expect.end(), [](auto& e) { return e.second == "never"; })) {
        // The library forbids the outcome on every processor it names; the
        // promise is the library's, not one processor's.
        verdict = "never";
    } else {
        GTEST_SKIP() << "the file gives no verdict for this processor ("
                     << (machine_model.empty() ? "no model" : machine_model) << ")";
    }

    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
    Tally tally;
    if (verdict == "never") {
        tally = run(p, [&](const Tally& t) {
            return t.rounds >= never_rounds || (t.rounds % 1024 == 0 && elapsed() > never_time);
        });
    } else if (on_hardware) {
        tally = run(p, [&](const Tally& t) {
            if (t.seen > 0)
                return true;
            if (t.rounds % 1024 != 0)
                return false;
            const auto e = elapsed();
            return (t.overlapping >= control_overlapping && e > control_time) || e > control_last_resort;
        });
    } else {
        tally = run(p, [&](const Tally& t) { return t.seen > 0 || (t.rounds % 1024 == 0 && elapsed() > never_time); });
    }
    RecordProperty("rounds", static_cast<int>(tally.rounds));
    RecordProperty("overlapping", static_cast<int>(tally.overlapping));
    RecordProperty("seen", static_cast<int>(tally.seen));
    std::cout << p.name << " (" << verdict << " here): " << tally.seen << " of " << tally.rounds
              << " rounds in its outcome; the threads ran at once in " << tally.overlapping << "\n";
    for (const auto& [text, count] : tally.outcomes)
        std::cout << "    " << text << ": " << count << "\n";
    if (verdict == "never") {
        EXPECT_EQ(tally.seen, 0) << "the forbidden outcome: " << p.name;
    } else if (tally.seen == 0 && !on_hardware) {
        GTEST_SKIP() << "not seen in " << tally.rounds << " rounds, " << tally.overlapping
                     << " of them with the threads at once: the emulator runs the threads more strongly ordered than the processor";
    } else if (tally.seen == 0 && tally.overlapping < control_overlapping) {
        ADD_FAILURE() << "the threads ran at once in only " << tally.overlapping << " of " << tally.rounds
                      << " rounds in " << control_last_resort.count() << " s, of the " << control_overlapping
                      << " wanted, none in the outcome: the machine is too loaded to tell";
    } else {
        EXPECT_GT(tally.seen, 0) << "the outcome was never seen in " << tally.overlapping
                                 << " rounds in which the threads ran at once: the harness cannot show it here";
    }
}

std::string test_name(const testing::TestParamInfo<Program>& info)
{
    std::string name = info.param.path.parent_path().filename().string() + "_" + info.param.name;
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Files, Litmus, testing::ValuesIn(litmus_programs()), test_name);

} // namespace
