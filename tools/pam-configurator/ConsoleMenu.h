#pragma once

// The console menu engine of the configurator: numbered entries on standard output, the choice
// read from standard input.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qk::pamconf {

struct ConsoleMenuItem {
    std::function<void()> action;
    std::string label;
};

struct ConsoleMenu {
    std::string title;
    std::string prompt;
    std::vector<ConsoleMenuItem> items;  // numbered from 1
    std::string exit_label;              // entry 0, when the menu is run with its exit entry
    bool run_once = false;               // end after one action (with a pause) instead of redrawing
};

// Standard input ended (or failed) while a choice or the Enter key was awaited: nobody is left to
// answer, so the run ends. Not a qk::Exception: it is no failure of the tool and logs nothing.
class StandardInputEnded : public std::runtime_error {
public:
    StandardInputEnded();
};

void show_menu(const ConsoleMenu& menu, bool showExit);
// Asks until it reads a number from 0 to `count`. A word that is no number discards the rest of
// its line; a number above `count` is refused and the next number on the same line answers the
// repeated prompt. Throws StandardInputEnded.
std::uint64_t read_choice(const std::string& prompt, std::uint64_t count);
// Shows the menu and runs chosen entries until 0 (only with the exit entry shown) or, for a
// run_once menu, until one entry ran and the pause was answered. Throws StandardInputEnded.
void run_menu(const ConsoleMenu& menu, bool showExit);
// "Press <enter> to continue: " and one input line. Throws StandardInputEnded.
void wait_for_enter();
// A new line on standard output, flushed.
void print_empty_line();
// The format with its one "%s" replaced by the argument; the format itself when that fails.
std::string format_message(const std::string& format, const std::string& argument);

}  // namespace qk::pamconf
