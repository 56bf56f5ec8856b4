// SPDX-License-Identifier: MIT
// The litmus programs of test/model, run on this machine: a small
// interpreter of the format runs each thread of a program on a real thread,
// calling the real library, round after round, every round restarted
// together, and counts the outcomes (as klitmus runs herd's files). A
// program whose outcome the file calls 'never' on this processor must not
// show it; one it calls 'sometimes' is the control that shows the harness
// can catch the outcome: on hardware it must be seen within the time bound,
// and under an emulator, which runs the threads more strongly ordered than
// the processor, it is skipped when not seen.
#include <zor-psr.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stress.h"

namespace {

namespace fs = std::filesystem;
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

// A 'never' program runs this many rounds, or for this long; a control on
// hardware runs until it shows its outcome, within a longer bound.
const long never_rounds = scaled(1000000);
// Under an emulator a run proves results and atomicity only, never ordering,
// and the model check proves the ordering of every program: a short run.
constexpr auto never_time = std::chrono::milliseconds(on_hardware ? 1000 : 250);
constexpr auto control_time = std::chrono::seconds(30);
// A round takes microseconds, even emulated: one that stalls for a second is
// a lock that never frees, and the run fails at once rather than after the
// whole-test limit, file after file.
constexpr auto round_limit = std::chrono::seconds(on_hardware ? 1 : 3);

// --- The format -------------------------------------------------------------

struct Error {
    std::string what;
};

std::string trim(const std::string& text)
{
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return "";
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

struct Argument {
    bool is_word;
    std::int32_t value;  // the word's index, or the integer
};

struct Statement {
    enum Kind { load, store, fence, fence_store_store, swap, call } kind = load;
    int reg = -1;      // the register written: load, swap, call result
    int word = -1;
    std::int32_t constant = 0;
    int source = -1;   // store of a register, plus the constant
    std::string function;
    std::vector<Argument> args;
};

struct Condition {
    enum Kind { atom, negation, conjunction, disjunction } kind = atom;
    int thread = -1;   // -1: a word
    int index = 0;     // the register's number, or the word's index
    std::int32_t value = 0;
    bool equal = true;
    std::vector<Condition> operands;
};

Condition node(Condition::Kind kind)
{
    Condition c;
    c.kind = kind;
    return c;
}

struct Program {
    std::string name;
    std::vector<std::string> words;
    std::map<int, std::int32_t> init;
    std::vector<std::vector<Statement>> threads;
    Condition exists;
    std::map<std::string, std::string> expect;
    bool progress = false;
    bool calls_library = false;

    int word(const std::string& name)
    {
        static const std::regex valid{R"([a-z_]\w*)"}, reg{R"(r\d+)"};
        if (!std::regex_match(name, valid) || std::regex_match(name, reg))
            throw Error{"'" + name + "' cannot name a word"};
        const auto found = std::find(words.begin(), words.end(), name);
        if (found != words.end())
            return static_cast<int>(found - words.begin());
        words.push_back(name);
        return static_cast<int>(words.size() - 1);
    }
};

int register_number(const std::string& text)
{
    return std::stoi(text.substr(1));
}

Statement parse_statement(Program& program, const std::string& text)
{
    static const std::regex call{R"((?:(r\d+)\s*=\s*)?(ZOR_\w+)\((.*)\))"},
        swap{R"((?:(r\d+)\s*=\s*)?swap\(\s*([a-z_]\w*)\s*,\s*(-?\d+)\s*\))"}, load{R"((r\d+)\s*=\s*([a-z_]\w*))"},
        store{R"(([a-z_]\w*)\s*=\s*(?:(-?\d+)|(r\d+)(?:\s*([+-])\s*(\d+))?))"}, number{R"(-?\d+)"};
    std::smatch m;
    Statement s;
    if (text == "fence") {
        s.kind = Statement::fence;
    } else if (text == "fence.ss") {
        s.kind = Statement::fence_store_store;
    } else if (std::regex_match(text, m, call)) {
        s.kind = Statement::call;
        s.reg = m[1].matched ? register_number(m[1]) : -1;
        s.function = m[2];
        std::stringstream args(m[3].str());
        for (std::string a; std::getline(args, a, ',');) {
            a = trim(a);
            if (std::regex_match(a, number))
                s.args.push_back({false, std::stoi(a)});
            else if (!a.empty())
                s.args.push_back({true, program.word(a)});
        }
        program.calls_library = true;
    } else if (std::regex_match(text, m, swap)) {
        s.kind = Statement::swap;
        s.reg = m[1].matched ? register_number(m[1]) : -1;
        s.word = program.word(m[2]);
        s.constant = std::stoi(m[3]);
    } else if (std::regex_match(text, m, load) && !std::regex_match(m[2].str(), std::regex{R"(r\d+)"})) {
        s.kind = Statement::load;
        s.reg = register_number(m[1]);
        s.word = program.word(m[2]);
    } else if (std::regex_match(text, m, store)) {
        s.kind = Statement::store;
        s.word = program.word(m[1]);
        if (m[2].matched) {
            s.constant = std::stoi(m[2]);
        } else {
            s.source = register_number(m[3]);
            s.constant = m[5].matched ? std::stoi(m[5]) * (m[4] == "-" ? -1 : 1) : 0;
        }
    } else {
        throw Error{"cannot read the statement '" + text + "'"};
    }
    return s;
}

class ConditionParser {
public:
    ConditionParser(Program& program, const std::string& text) : program_(program)
    {
        static const std::regex token{R"(\s*(/\\|\\/|~|\(|\)|!=|=|P\d+:r\d+|-?\d+|[a-z_]\w*))"};
        for (auto at = text.cbegin(); at != text.cend() && !trim(std::string(at, text.cend())).empty();) {
            std::smatch m;
            if (!std::regex_search(at, text.cend(), m, token, std::regex_constants::match_continuous))
                throw Error{"cannot read the condition at '" + std::string(at, text.cend()) + "'"};
            tokens_.push_back(m[1]);
            at = m[0].second;
        }
    }

    Condition parse()
    {
        Condition c = disjunction();
        if (at_ != tokens_.size())
            throw Error{"unexpected '" + tokens_[at_] + "' in the condition"};
        return c;
    }

private:
    std::string take()
    {
        if (at_ == tokens_.size())
            throw Error{"the condition ends too soon"};
        return tokens_[at_++];
    }

    bool next_is(const char* token) const { return at_ < tokens_.size() && tokens_[at_] == token; }

    Condition disjunction() { return joined(Condition::disjunction, "\\/", &ConditionParser::conjunction); }

    Condition conjunction() { return joined(Condition::conjunction, "/\\", &ConditionParser::factor); }

    // Operands separated by the operator, each read by `operand`.
    Condition joined(Condition::Kind kind, const char* op, Condition (ConditionParser::*operand)())
    {
        Condition c = node(kind);
        c.operands.push_back((this->*operand)());
        while (next_is(op)) {
            take();
            c.operands.push_back((this->*operand)());
        }
        return c.operands.size() == 1 ? c.operands[0] : c;
    }

    Condition factor()
    {
        const std::string token = take();
        if (token == "~") {
            Condition c = node(Condition::negation);
            c.operands.push_back(factor());
            return c;
        }
        if (token == "(") {
            Condition c = disjunction();
            if (take() != ")")
                throw Error{"a ( without its )"};
            return c;
        }
        Condition c = node(Condition::atom);
        static const std::regex reg{R"(P(\d+):r(\d+))"};
        std::smatch m;
        if (std::regex_match(token, m, reg)) {
            c.thread = std::stoi(m[1]);
            c.index = std::stoi(m[2]);
        } else {
            c.index = program_.word(token);
        }
        const std::string relation = take();
        if (relation != "=" && relation != "!=")
            throw Error{"expected = or != after " + token};
        c.equal = relation == "=";
        c.value = std::stoi(take());
        return c;
    }

    Program& program_;
    std::vector<std::string> tokens_;
    std::size_t at_ = 0;
};

Program read_program(const fs::path& path)
{
    std::ifstream in(path);
    if (!in)
        throw Error{"cannot open " + path.string()};
    Program program;
    program.name = path.stem().string();
    std::string exists;
    for (std::string line; std::getline(in, line);) {
        line = trim(line.substr(0, line.find('#')));
        const auto colon = line.find(':');
        if (line.empty() || colon == std::string::npos) {
            if (!line.empty())
                throw Error{"cannot read '" + line + "'"};
            continue;
        }
        const std::string key = trim(line.substr(0, colon)), rest = trim(line.substr(colon + 1));
        if (key == "check" && rest == "progress") {
            program.progress = true;
        } else if (key == "exists") {
            exists = rest;
        } else if (key == "expect" || key == "init") {
            std::stringstream items(rest);
            for (std::string item; items >> item;) {
                const auto eq = item.find('=');
                if (key == "expect")
                    program.expect[item.substr(0, eq)] = item.substr(eq + 1);
                else
                    program.init[program.word(item.substr(0, eq))] = std::stoi(item.substr(eq + 1));
            }
        } else if (key.size() > 1 && key[0] == 'P') {
            if (std::stoul(key.substr(1)) != program.threads.size())
                throw Error{"threads must be P0, P1, ... in order"};
            program.threads.emplace_back();
            if (rest.find("loop") != std::string::npos)
                continue;  // only in progress checks, which are not run here
            std::stringstream statements(rest);
            for (std::string s; std::getline(statements, s, ';');)
                if (!trim(s).empty())
                    program.threads.back().push_back(parse_statement(program, trim(s)));
        } else {
            throw Error{"cannot read '" + line + "'"};
        }
    }
    if (!program.progress)
        program.exists = ConditionParser(program, exists).parse();
    return program;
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
    if (f == "ZOR_EnterSpinLock")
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

// Runs the program's threads against each other, round after round, until
// `enough` says so; counts the rounds that end in its outcome.
Tally run(const Program& p, const std::function<bool(const Tally&)>& enough)
{
    const std::size_t n = p.threads.size();
    std::vector<Cell> memory(std::max<std::size_t>(1, p.words.size()));
    std::vector<Registers> regs(n);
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
                execute(p.threads[t], memory, regs[t]);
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
        execute(p.threads[0], memory, regs[0]);
        barrier.wait(generation);
        ++tally.rounds;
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

std::vector<fs::path> litmus_files()
{
    std::vector<fs::path> files;
    for (const char* dir : {"litmus", "controls"})
        for (const auto& entry : fs::directory_iterator(fs::path(ZOR_LITMUS_DIR) / dir))
            if (entry.path().extension() == ".litmus")
                files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

class Litmus : public testing::TestWithParam<fs::path> {};

TEST_P(Litmus, GivesItsVerdict)
{
    Program p;
    try {
        p = read_program(GetParam());
        for (const auto& thread : p.threads)
            for (const auto& s : thread)
                if (s.reg >= max_registers || s.source >= max_registers)
                    throw Error{"more registers than the interpreter keeps"};
    } catch (const Error& e) {
        FAIL() << GetParam() << ": " << e.what;
    }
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
    } else {
        const auto bound = on_hardware ? control_time : never_time;
        tally = run(p, [&](const Tally& t) { return t.seen > 0 || (t.rounds % 1024 == 0 && elapsed() > bound); });
    }
    RecordProperty("rounds", static_cast<int>(tally.rounds));
    RecordProperty("seen", static_cast<int>(tally.seen));
    std::cout << p.name << " (" << verdict << " here): " << tally.seen << " of " << tally.rounds
              << " rounds in its outcome\n";
    for (const auto& [text, count] : tally.outcomes)
        std::cout << "    " << text << ": " << count << "\n";
    if (verdict == "never") {
        EXPECT_EQ(tally.seen, 0) << "the forbidden outcome: " << p.name;
    } else if (tally.seen == 0 && !on_hardware) {
        GTEST_SKIP() << "not seen in " << tally.rounds
                     << " rounds: the emulator runs the threads more strongly ordered than the processor";
    } else {
        EXPECT_GT(tally.seen, 0) << "the outcome was never seen: the harness cannot show it here";
    }
}

std::string test_name(const testing::TestParamInfo<fs::path>& info)
{
    std::string name = info.param.parent_path().filename().string() + "_" + info.param.stem().string();
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Files, Litmus, testing::ValuesIn(litmus_files()), test_name);

} // namespace
