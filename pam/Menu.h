#pragma once

// The capability menu: the user picks one of the offered second factors through the PAM
// conversation. MenuCLI lists every capability under a number (the knowledge-base questions
// share one line, and so do the FIDO2 keys); MenuGUI, for the graphical login, groups the
// methods of one device and is answered "2" or "2-3" (device, method). Both offer the capability
// used last as the default, taken by an empty answer.
//
//   auto menu = createMenu(pamh, capabilities, lastUsed, graphical);
//   menu->show();
//   const Capability chosen = menu->getUserSelection();
//
// Invalid answers are asked again; a failing conversation, or one that answers without any
// response, throws PAMServiceException.

#include <security/pam_appl.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/Capability.h"

namespace qk {

class Menu {
public:
    // CreationException over Menu for a null handle ("empty pam handler") or an empty list
    // ("empty capability list").
    Menu(pam_handle_t* pamh, std::vector<Capability> capabilities, std::optional<Capability> lastUsed);
    Menu(const Menu&) = delete;
    Menu& operator=(const Menu&) = delete;

    // Sends the menu as one information message; PAMServiceException with pam_prompt's code when
    // that fails.
    virtual void show() = 0;
    // Asks until a valid answer arrives; PAMServiceException 3 when the prompt fails or the
    // conversation hands back no response.
    virtual Capability getUserSelection() = 0;

protected:
    // Not virtual: a menu is owned by a shared pointer made for its own type.
    ~Menu() = default;

    // One information message; throws as show does.
    void sendMenu(const std::string& text);

    pam_handle_t* pamh;
    std::vector<Capability> capabilities;
    std::optional<Capability> lastUsed;
    // The default marker that show computed; empty when no listed entry is the last used one.
    std::string defaultText;
};

class MenuCLI final : public Menu {
public:
    using Menu::Menu;
    void show() override;
    Capability getUserSelection() override;

private:
    // The menu number of each entry of `capabilities`.
    std::vector<unsigned> displayNumbers;
};

class MenuGUI final : public Menu {
public:
    using Menu::Menu;
    void show() override;
    Capability getUserSelection() override;

private:
    struct Group {
        std::string key;                  // the members' device text
        std::vector<std::size_t> members;  // positions in `capabilities`
    };
    void group();
    std::vector<Group> groups;
};

std::shared_ptr<Menu> createMenu(pam_handle_t* pamh, const std::vector<Capability>& capabilities,
                                 const std::optional<Capability>& lastUsed, bool graphical);

// The text broken into lines of at most 50 bytes, at blanks where there are any; every line ends
// with "\n", trailing blanks dropped. An empty text gives nothing.
std::string wrapMenuText(const std::string& text);

// The value of a text made of decimal digits only, when it fits; nothing otherwise ("2–3", "+2",
// " 2" and "" are not numbers).
std::optional<long long> menuNumber(const std::string& text);

}  // namespace qk
