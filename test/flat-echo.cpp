// SPDX-License-Identifier: MIT
// Reads a flat form with ordering-test's reader and writes back what it
// read, in the same form, for flat-test.py: what comes back is what the
// reader took from each line. A file that it cannot read is an error, named.
#include <iostream>
#include <string>

#include "litmus-flat.h"

namespace {

using namespace zor_test::flat;

// Writes the operator before its operands, and after "and" or "or" the number of operands, so the
// nesting needs no brackets. A conjunction of two atoms comes out as "and 2 atom 0 1 1 = atom -1 0
// 2 !=", which read_condition takes apart in the same order.
void write_condition(const Condition& c, std::ostream& out)
{
    switch (c.kind) {
    case Condition::atom:
        out << "atom " << c.thread << ' ' << c.index << ' ' << c.value << (c.equal ? " =" : " !=");
        return;
    case Condition::negation:
        out << "not ";
        write_condition(c.operands.at(0), out);
        return;
    case Condition::conjunction:
    case Condition::disjunction:
        out << (c.kind == Condition::conjunction ? "and " : "or ") << c.operands.size();
        for (const auto& operand : c.operands) {
            out << ' ';
            write_condition(operand, out);
        }
        return;
    }
}

void write_statement(const Statement& s, std::ostream& out)
{
    switch (s.kind) {
    case Statement::load:
        out << "load " << s.reg << ' ' << s.word;
        break;
    case Statement::store:
        out << "store " << s.word << ' ' << s.constant;
        // A source of -1 stands for no register and is left out: "store 0 1" stores the constant
        // alone, "store 0 1 2" adds register 2 to it.
        if (s.source >= 0)
            out << ' ' << s.source;
        break;
    case Statement::fence:
        out << "fence";
        break;
    case Statement::fence_store_store:
        out << "fence.ss";
        break;
    case Statement::swap:
        out << "swap " << s.reg << ' ' << s.word << ' ' << s.constant;
        break;
    case Statement::call:
        out << "call " << s.reg << ' ' << s.function;
        // The arguments carry no count: the reader takes pairs of type and value up to the end of
        // the line.
        for (const auto& a : s.args)
            out << (a.is_word ? " word " : " int ") << a.value;
        break;
    }
    out << '\n';
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: flat-echo FLAT-FILE\n";
        return 2;
    }
    try {
        // The whole file is read before the loop starts, so one that fails to read leaves standard
        // output empty.
        for (const auto& p : read_programs(argv[1])) {
            std::cout << "program " << p.name << ' ' << p.path.string() << '\n';
            // A progress program is cut short here, since its condition may never have been read
            // and would print as the default atom.
            if (p.progress) {
                std::cout << "progress\nend\n";
                continue;
            }
            std::cout << "words";
            for (const auto& w : p.words)
                std::cout << ' ' << w;
            std::cout << '\n';
            // The map gives the words in ascending order, whatever order the file had, and a word
            // set twice comes back once with its last value. The verdicts below are likewise
            // sorted, by model.
            for (const auto& [word, value] : p.init)
                std::cout << "init " << word << ' ' << value << '\n';
            for (const auto& [model, verdict] : p.expect)
                std::cout << "expect " << model << ' ' << verdict << '\n';
            for (const auto& thread : p.threads) {
                std::cout << "thread\n";
                for (const auto& s : thread)
                    write_statement(s, std::cout);
            }
            std::cout << "exists ";
            write_condition(p.exists, std::cout);
            std::cout << "\nend\n";
        }
    } catch (const Error& e) {
        std::cerr << argv[1] << ": " << e.what << '\n';
        return 1;
    }
    return 0;
}
