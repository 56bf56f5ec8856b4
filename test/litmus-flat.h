// SPDX-License-Identifier: MIT
// The reader of the flat form of the litmus programs, which litmus.py
// writes from the files at build time, one item a line with words and
// registers by number (its comment shows the form): reading it takes no
// grammar. ordering-test runs what it reads; flat-echo writes it back for
// the test of the reader.
#ifndef ZOR_TEST_LITMUS_FLAT_H
#define ZOR_TEST_LITMUS_FLAT_H

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace zor_test::flat {

// Not derived from std::exception, so a caller has to catch this type by name.
struct Error {
    std::string what;
};

struct Argument {
    bool is_word;
    std::int32_t value;  // the word's index, or the integer
};

// The kind decides which of the fields below count; the rest keep their defaults. A reg of -1 on a
// swap or call makes ordering-test drop the result.
struct Statement {
    enum Kind { load, store, fence, fence_store_store, swap, call } kind = load;
    int reg = -1;      // the register written: load, swap, call result
    int word = -1;
    std::int32_t constant = 0;
    // With source 2 and constant 1 the word receives register 2 plus 1; -1 means the constant
    // alone.
    int source = -1;   // store of a register, plus the constant
    std::string function;
    std::vector<Argument> args;
};

// A tree held by value: copying a condition copies everything beneath it.
struct Condition {
    enum Kind { atom, negation, conjunction, disjunction } kind = atom;
    int thread = -1;   // -1: a word
    int index = 0;     // the register's number, or the word's index
    std::int32_t value = 0;
    bool equal = true;
    // Empty for an atom, one for a negation, any number for the other two. As ordering-test
    // evaluates them, an empty conjunction holds and an empty disjunction does not.
    std::vector<Condition> operands;
};

struct Program {
    std::filesystem::path path;  // the litmus file
    std::string name;
    std::vector<std::string> words;
    // Keyed by word index; ordering-test starts a word that is missing here at 0.
    std::map<int, std::int32_t> init;
    std::vector<std::vector<Statement>> threads;
    Condition exists;
    std::map<std::string, std::string> expect;
    bool progress = false;
    // Set while reading, once any thread has a call. It lets ordering-test apply a unanimous
    // "never" to a processor that the file does not name.
    bool calls_library = false;
};

// Takes one item separated by white space. A missing item, one that does not parse as T and a
// number out of T's range all fail the extraction and give the same error.
template <typename T>
T next(std::istream& in)
{
    T value;
    if (!(in >> value))
        throw Error{"the line ends too soon"};
    return value;
}

// Recursive descent that consumes exactly one condition and leaves the stream just after it, so an
// operand's end is where the next one begins. Checking that nothing follows is left to the
// outermost caller.
inline Condition read_condition(std::istream& in)
{
    Condition c;
    const auto kind = next<std::string>(in);
    if (kind == "atom") {
        c.thread = next<int>(in);
        c.index = next<int>(in);
        c.value = next<std::int32_t>(in);
        c.equal = next<std::string>(in) == "=";
    } else if (kind == "not") {
        c.kind = Condition::negation;
        c.operands.push_back(read_condition(in));
    } else if (kind == "and" || kind == "or") {
        c.kind = kind == "and" ? Condition::conjunction : Condition::disjunction;
        for (int n = next<int>(in); n > 0; --n)
            c.operands.push_back(read_condition(in));
    } else {
        throw Error{"'" + kind + "' in the condition"};
    }
    return c;
}

inline Statement read_statement(const std::string& kind, std::istream& in)
{
    Statement s;
    if (kind == "load") {
        s.reg = next<int>(in);
        s.word = next<int>(in);
    } else if (kind == "store") {
        s.kind = Statement::store;
        s.word = next<int>(in);
        s.constant = next<std::int32_t>(in);
        // The register is optional. The reset is needed because a failed extraction can write 0,
        // which would name register 0.
        if (!(in >> s.source))
            s.source = -1;
    } else if (kind == "fence" || kind == "fence.ss") {
        s.kind = kind == "fence" ? Statement::fence : Statement::fence_store_store;
    } else if (kind == "swap") {
        s.kind = Statement::swap;
        s.reg = next<int>(in);
        s.word = next<int>(in);
        s.constant = next<std::int32_t>(in);
    } else if (kind == "call") {
        s.kind = Statement::call;
        s.reg = next<int>(in);
        s.function = next<std::string>(in);
        // The loop ends when the line does, which leaves the stream failed; nothing more can be
        // read from it after this.
        for (std::string type; in >> type;)
            s.args.push_back({type == "word", next<std::int32_t>(in)});
    } else {
        throw Error{"'" + kind + "' is not a statement"};
    }
    return s;
}

// Each line applies to the latest program, and a statement to that program's latest thread, so the
// order of lines carries the structure. The first error abandons the whole read: no partial list
// is returned.
inline std::vector<Program> read_programs(const std::string& path)
{
    std::ifstream file(path);
    if (!file)
        throw Error{"cannot open it"};
    std::vector<Program> programs;
    int number = 0;
    for (std::string line; std::getline(file, line);) {
        // Counted before blank lines are skipped, so that the number in an error matches the file.
        ++number;
        std::istringstream in(line);
        std::string kind;
        if (!(in >> kind))
            continue;
        try {
            if (kind == "program") {
                programs.emplace_back();
                programs.back().name = next<std::string>(in);
                // The path is the rest of the line, so it may contain spaces. Reusing line is fine
                // here because the stream holds its own copy of the text.
                std::getline(in >> std::ws, line);
                programs.back().path = line;
                continue;
            }
            if (programs.empty())
                throw Error{"no 'program' line before it"};
            // Looked up afresh for each line, since adding a program can move the earlier ones in
            // memory.
            Program& p = programs.back();
            if (kind == "end") {
                continue;
            } else if (kind == "progress") {
                p.progress = true;
            } else if (kind == "words") {
                for (std::string word; in >> word;)
                    p.words.push_back(word);
            } else if (kind == "init") {
                const int word = next<int>(in);
                p.init[word] = next<std::int32_t>(in);
            } else if (kind == "expect") {
                const auto model = next<std::string>(in);
                p.expect[model] = next<std::string>(in);
            } else if (kind == "thread") {
                p.threads.emplace_back();
            } else if (kind == "exists") {
                p.exists = read_condition(in);
                if (std::string rest; in >> rest)
                    throw Error{"'" + rest + "' after the condition"};
            } else if (p.threads.empty()) {
                // Reached by any word not matched above, so a misspelt keyword before the first
                // thread is reported this way, and after it by read_statement.
                throw Error{"a statement before any 'thread'"};
            } else {
                p.threads.back().push_back(read_statement(kind, in));
                p.calls_library |= p.threads.back().back().kind == Statement::call;
            }
        } catch (const Error& e) {
            throw Error{"line " + std::to_string(number) + ": " + e.what};
        }
    }
    return programs;
}

}  // namespace zor_test::flat

#endif
