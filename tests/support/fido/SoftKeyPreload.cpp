// The soft keys of a preloaded process, from the file QK_SOFTFIDO_CONFIG names: one key per
// line, blank-separated name=value pairs, '#' starts a comment:
//
//   key path=softkey://a pin=1234 touch=300 rp=idp.example.com cred=514b0102
//   key touch=never u2f=1
//
// touch: milliseconds or "never"; cred: the credential id in hexadecimal (repeatable, the first
// one replaces the default); assert/touchstatus: a CTAP status (decimal or 0x..) to answer;
// secret: the credential key's private scalar in hexadecimal (a fixed key, see SoftKeyScript).

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/fido/SoftKey.h"

namespace {

std::vector<std::uint8_t> fromHex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

struct LoadKeys {
    LoadKeys() {
        const char* file = std::getenv("QK_SOFTFIDO_CONFIG");
        if (file == nullptr) return;
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            line = line.substr(0, line.find('#'));
            std::istringstream words(line);
            std::string word;
            if (!(words >> word) || word != "key") continue;
            qk::test::fido::SoftKeyScript script;
            bool firstCred = true;
            while (words >> word) {
                const auto eq = word.find('=');
                if (eq == std::string::npos) continue;
                const std::string name = word.substr(0, eq), value = word.substr(eq + 1);
                if (name == "path") script.path = value;
                else if (name == "pin") script.pin = value;
                else if (name == "secret") script.privateScalarHex = value;
                else if (name == "rp") script.rpId = value;
                else if (name == "u2f") script.u2fOnly = value == "1";
                else if (name == "touch")
                    script.touchDelayMs = value == "never" ? qk::test::fido::kNeverTouched : std::stoi(value);
                else if (name == "assert") script.assertStatus = static_cast<std::uint8_t>(std::stoul(value, nullptr, 0));
                else if (name == "touchstatus") script.touchStatus = static_cast<std::uint8_t>(std::stoul(value, nullptr, 0));
                else if (name == "cred") {
                    if (firstCred) script.credentials.clear();
                    firstCred = false;
                    script.credentials.push_back(fromHex(value));
                }
            }
            qk::test::fido::plugSoftKey(script);
        }
    }
};

const LoadKeys loadKeys;

}  // namespace
