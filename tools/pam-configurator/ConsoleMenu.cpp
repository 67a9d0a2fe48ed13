/*
 * Draws numbered menus and turns the numbers typed into calls of the entries' actions. run_menu
 * loops over show_menu and read_choice, then calls the chosen action. Numbers are read with >>,
 * which leaves the line feed behind, so an accepted choice uses up its line before an action or a
 * pause reads again. Input that ends while an answer is awaited leaves the loops as
 * StandardInputEnded.
 */
#include "tools/pam-configurator/ConsoleMenu.h"

#include <iostream>
#include <limits>
#include <string>

#include <boost/format.hpp>

namespace qk::pamconf {

namespace {

const std::string kRule(40, '-');
constexpr const char* kPausePrompt = "Press <enter> to continue: ";

void discardLine() { std::cin.ignore(std::numeric_limits<std::streamsize>::max(), '\n'); }

// The pause of a finished action; the Enter key never comes once input has ended.
void pause() {
    // An action may leave a failed read behind; with its flags still set, the ignore would return
    // without waiting.
    std::cin.clear();
    std::cout << kPausePrompt << std::flush;
    discardLine();
    if (std::cin.eof() || std::cin.bad()) throw StandardInputEnded();
}

}  // namespace

StandardInputEnded::StandardInputEnded() : std::runtime_error("Standard input ended") {}

void print_empty_line() { std::cout << std::endl; }

void show_menu(const ConsoleMenu& menu, bool showExit) {
    print_empty_line();
    std::cout << kRule << std::endl;
    std::cout << menu.title << ": " << std::endl;
    print_empty_line();
    for (std::size_t i = 0; i < menu.items.size(); ++i) {
        std::cout << (i + 1) << ". " << menu.items[i].label << std::endl;
    }
    if (showExit) std::cout << "0. " << menu.exit_label << std::endl;
    std::cout << kRule << std::endl;
}

std::uint64_t read_choice(const std::string& prompt, std::uint64_t count) {
    for (;;) {
        std::cout << prompt << ": " << std::flush;
        std::uint64_t choice = 0;
        // A number too large for 64 bits fails here like a word does, but "-1" is accepted and
        // wraps to the largest value, which the check against count then refuses.
        if (!(std::cin >> choice)) {
            if (std::cin.eof() || std::cin.bad()) throw StandardInputEnded();
            std::cin.clear();
            discardLine();
            continue;
        }
        if (choice > count) continue;
        // A last line "2" without a line feed sets the end flag although the number was read; the
        // choice still counts, and the next read throws.
        std::cin.clear();
        discardLine();
        return choice;
    }
}

void run_menu(const ConsoleMenu& menu, bool showExit) {
    for (;;) {
        show_menu(menu, showExit);
        std::uint64_t choice = 0;
        for (;;) {
            print_empty_line();
            choice = read_choice(menu.prompt, menu.items.size());
            if (choice != 0) break;
            if (showExit) return;
        }
        print_empty_line();
        // The choice is 1 to items.size() here, so entry 1 is items[0]; an empty menu never gets
        // this far.
        menu.items[choice - 1].action();
        if (menu.run_once) {
            print_empty_line();
            pause();
            return;
        }
    }
}

void wait_for_enter() {
    print_empty_line();
    pause();
}

std::string format_message(const std::string& format, const std::string& argument) {
    try {
        return (boost::format(format) % argument).str();
    } catch (...) {
        // A format without a placeholder lands here too, as Boost throws when given more arguments
        // than it has places for.
        return format;
    }
}

}  // namespace qk::pamconf
