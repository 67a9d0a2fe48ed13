/*
 * Checks a user's password against the local system, first through the shadow database and, when
 * that has no entry for the user, through a nested PAM authentication on one of the host's shared
 * stacks. Before that nested run the stack's configuration is walked with its includes, because a
 * stack that loads this module again would call back into it. The outcome is a plain yes or no:
 * lookup errors, a doubtful stack and exceptions all count as no. Buffers that held a hash or a
 * password copy are wiped before they are released.
 */
#include "core/system/SystemPassword.h"

#include <crypt.h>
#include <security/pam_appl.h>
#include <shadow.h>
#include <openssl/crypto.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "core/util/ControlCharacters.h"

namespace qk {

namespace {

constexpr const char* kPamDirectory = "/etc/pam.d";
// The host's shared password stacks, in the order they are looked for.
constexpr const char* kPasswordStacks[] = {"common-auth", "password-auth"};
// Both PAM modules of this system carry this in their file names.
constexpr const char* kAgentModuleName = "pam_zt_authenticator";
constexpr int kMaxIncludeDepth = 16;
// A stack prompts for the password once per module that asks; more than a few prompts means
// something other than a password is being asked for.
constexpr int kMaxPasswordPrompts = 4;
constexpr std::size_t kMaxShadowBuffer = 1 << 20;

// ---- The stack check -----------------------------------------------------------------------

// The file's logical lines: comments removed from each physical line first (so a comment ending
// in a backslash continues nothing), then continuations (a backslash at the end) joined.
std::vector<std::string> configLines(std::istream& in) {
    // Blank lines and comment-only lines come out as empty texts, which yield no tokens later.
    std::vector<std::string> lines;
    std::string line;
    std::string pending;
    while (std::getline(in, line)) {
        const std::size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        if (!line.empty() && line.back() == '\\') {
            line.pop_back();
            pending += line;
            // The blank keeps the words on both sides of the join apart: "auth\" followed by
            // "include x" becomes "auth include x".
            pending += ' ';
            continue;
        }
        pending += line;
        lines.push_back(std::move(pending));
        pending.clear();
    }
    // A file that ends in a continuation still yields its last line.
    if (!pending.empty()) lines.push_back(std::move(pending));
    return lines;
}

// Splits at white space; a token that starts with '[' runs to its ']' (the bracketed control
// form may hold blanks).
std::vector<std::string> configTokens(const std::string& line) {
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i >= line.size()) break;
        std::size_t end = i;
        if (line[i] == '[') {
            end = line.find(']', i);
            // Without a closing bracket the rest of the line becomes one token.
            end = end == std::string::npos ? line.size() : end + 1;
        } else {
            while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
        }
        tokens.push_back(line.substr(i, end - i));
        i = end;
    }
    return tokens;
}

std::string includedPath(const std::string& pamDir, const std::string& name) {
    if (!name.empty() && name[0] == '/') return name;
    return pamDir + "/" + name;
}

// Leans towards true: a file that cannot be opened or fully read, or nesting that is too deep,
// counts as loading the module, so false means that every file reached was read and did not name
// it.
bool stackMayLoadAgent(const std::string& pamDir, const std::string& path, int depth,
                       std::set<std::string>* visited) {
    if (depth > kMaxIncludeDepth) return true;
    // Ends include cycles. Returning false loses nothing, since a hit in the earlier visit ends
    // the whole walk with true.
    if (!visited->insert(path).second) return false;  // already checked, or being checked
    std::ifstream in(path);
    if (!in.is_open()) return true;
    for (const std::string& line : configLines(in)) {
        // Looks at the whole line, so the name counts with a directory before it, in any module
        // type and even among another module's arguments.
        if (line.find(kAgentModuleName) != std::string::npos) return true;
        const std::vector<std::string> tokens = configTokens(line);
        std::string included;
        // "@include common-account" names its file in the second token, "auth include system-auth"
        // in the third. Includes of each type are followed, not just those of auth lines.
        if (tokens.size() >= 2 && tokens[0] == "@include") {
            included = tokens[1];
        } else if (tokens.size() >= 3 && (tokens[1] == "include" || tokens[1] == "substack")) {
            included = tokens[2];
        }
        if (!included.empty() &&
            stackMayLoadAgent(pamDir, includedPath(pamDir, included), depth + 1, visited)) {
            return true;
        }
    }
    return in.bad();
}

// ---- The shadow database -------------------------------------------------------------------

enum class ShadowLookup { Found, NotFound, Failed };

// Found means that an entry exists, even with an empty or locked hash; NotFound is kept apart from
// Failed because it alone lets the caller go on to PAM.
ShadowLookup lookupShadowHash(const std::string& userName, SecureBuffer* hash) {
    std::vector<char> buffer(1024);
    struct Wipe {
        std::vector<char>* buffer;
        ~Wipe() { secureWipe(buffer->data(), buffer->size()); }
    };
    for (;;) {
        struct spwd entry {};
        struct spwd* result = nullptr;
        int rc = 0;
        {
            // Lives in its own block so that the wipe runs after the hash has been copied out, yet
            // before the buffer is enlarged, which may free the old memory with shadow data still
            // in it.
            Wipe wipe{&buffer};
            rc = getspnam_r(userName.c_str(), &entry, buffer.data(), buffer.size(), &result);
            if (rc == 0 && result != nullptr) {
                hash->assign(result->sp_pwdp != nullptr ? result->sp_pwdp : "");
                return ShadowLookup::Found;
            }
        }
        // getspnam_r may report a missing user as success with a null result, or as ENOENT.
        if (rc == 0 || rc == ENOENT) return ShadowLookup::NotFound;
        if (rc != ERANGE || buffer.size() >= kMaxShadowBuffer) {
            logLine(log::DEBUG, "isValidSystemPassword: shadow lookup failed, error ", rc);
            return ShadowLookup::Failed;
        }
        // ERANGE means the buffer was too small. It doubles from 1024 bytes and reaches the limit
        // of 1048576 after ten doublings; ERANGE at that size is a failure.
        buffer.assign(buffer.size() * 2, '\0');
    }
}

bool matchesShadowHash(const SecureBuffer& password, const SecureBuffer& hash) {
    // An empty hash is a password-less account and '!' or '*' a locked one: nothing matches.
    if (hash.empty() || hash.data[0] == '!' || hash.data[0] == '*') return false;
    // On the heap because crypt_data is large for a host's thread stack; make_unique also zeroes
    // it, which crypt_r requires before first use.
    auto work = std::make_unique<struct crypt_data>();
    const char* computed = crypt_r(password.c_str(), hash.c_str(), work.get());
    bool match = false;
    // crypt_r reports a failure as null or as a text that starts with '*', which no valid hash
    // does.
    if (computed != nullptr && computed[0] != '*') {
        const std::size_t length = std::strlen(computed);
        // The lengths are compared first because CRYPTO_memcmp reads the same number of bytes from
        // both sides; its running time does not depend on where they differ.
        match = length == hash.size && CRYPTO_memcmp(computed, hash.data, length) == 0;
    }
    // The work area can hold traces of the password and the computed hash.
    secureWipe(work.get(), sizeof(struct crypt_data));
    return match;
}

// ---- The nested PAM authentication ---------------------------------------------------------

struct NestedConversation {
    // Borrowed: the password must outlive the PAM handle that uses this conversation.
    const SecureBuffer* password;
    // Counts over the whole authentication, not per callback, so a module cannot restart the count
    // by asking again.
    int passwordPrompts = 0;
};

// Works on a partly filled array too: calloc left the unanswered entries null, and they are
// skipped.
void releaseReplies(struct pam_response* replies, int count) {
    for (int i = 0; i < count; ++i) {
        if (replies[i].resp != nullptr) {
            secureWipe(replies[i].resp, std::strlen(replies[i].resp));
            std::free(replies[i].resp);
        }
    }
    std::free(replies);
}

// Answers every password prompt with the password and accepts informational texts; any other
// question (an echoed prompt, a binary prompt) fails the conversation, since it cannot be
// answered for the user.
int answerNestedPrompts(int count, const struct pam_message** messages,
                        struct pam_response** replies, void* appdata) {
    if (count <= 0 || count > PAM_MAX_NUM_MSG || messages == nullptr || replies == nullptr ||
        appdata == nullptr) {
        return PAM_CONV_ERR;
    }
    auto* conversation = static_cast<NestedConversation*>(appdata);
    auto* answers = static_cast<struct pam_response*>(std::calloc(count, sizeof(struct pam_response)));
    if (answers == nullptr) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        switch (messages[i]->msg_style) {
            case PAM_PROMPT_ECHO_OFF: {
                // With a limit of 4, the fifth password prompt ends the conversation.
                if (++conversation->passwordPrompts > kMaxPasswordPrompts) {
                    releaseReplies(answers, count);
                    return PAM_CONV_ERR;
                }
                // The library takes this copy over and frees it; it wipes replies before release.
                const char* text = conversation->password->c_str();
                const std::size_t length = std::strlen(text);
                auto* copy = static_cast<char*>(std::malloc(length + 1));
                if (copy == nullptr) {
                    releaseReplies(answers, count);
                    return PAM_BUF_ERR;
                }
                std::memcpy(copy, text, length + 1);
                answers[i].resp = copy;
                break;
            }
            case PAM_ERROR_MSG:
            case PAM_TEXT_INFO:
                // The reply stays null, as calloc left it; PAM expects no answer to these
                // messages.
                break;
            default:
                releaseReplies(answers, count);
                return PAM_CONV_ERR;
        }
    }
    *replies = answers;
    return PAM_SUCCESS;
}

// The first password stack that exists, or an empty text.
std::string chooseStack() {
    // Being able to open the file is the test, so a stack that exists but is unreadable to this
    // process is passed over.
    for (const char* name : kPasswordStacks) {
        std::ifstream probe(std::string(kPamDirectory) + "/" + name);
        if (probe.is_open()) return name;
    }
    return std::string();
}

bool matchesThroughPam(const std::string& userName, const SecureBuffer& password) {
    const std::string service = chooseStack();
    if (service.empty()) {
        logLine(log::DEBUG, "isValidSystemPassword: no password stack to check '",
                escapeControlCharacters(userName), "' with");
        return false;
    }
    // Must come before pam_start, since running a stack that contains this module would enter it
    // again from within its own authentication.
    if (pamStackMayLoadAgent(kPamDirectory, service)) {
        logLine(log::WARN, "isValidSystemPassword: the '", service,
                "' stack loads this module, the password cannot be checked through it");
        return false;
    }

    NestedConversation conversation{&password};
    // PAM calls back through this pointer, so the conversation has to stay in scope until pam_end.
    const struct pam_conv conv = {answerNestedPrompts, &conversation};
    pam_handle_t* handle = nullptr;
    int rc = pam_start(service.c_str(), userName.c_str(), &conv, &handle);
    if (rc != PAM_SUCCESS) {
        logLine(log::DEBUG, "isValidSystemPassword: pam_start on '", service, "' failed, error ", rc);
        if (handle != nullptr) pam_end(handle, rc);
        return false;
    }
    // PAM_SILENT asks the modules for no messages, and PAM_DISALLOW_NULL_AUTHTOK makes an account
    // without a password fail instead of passing.
    rc = pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    logLine(log::DEBUG, "isValidSystemPassword: '", service, "' answered ", rc, " (",
            pam_strerror(handle, rc), ")");
    // The handle is still needed by pam_strerror above, so it is released last; rc tells the
    // modules' cleanup how the authentication ended.
    pam_end(handle, rc);
    return rc == PAM_SUCCESS;
}

}  // namespace

bool pamStackMayLoadAgent(const std::string& pamDir, const std::string& service) {
    std::set<std::string> visited;
    return stackMayLoadAgent(pamDir, includedPath(pamDir, service), 0, &visited);
}

// The domain only appears in the trace and plays no part in the check. Both names are escaped
// first, so control characters in them cannot break up the log line.
bool isValidSystemPassword(const std::string& userName, const std::string& domainFlatName,
                           const SecureBuffer& password) {
    TraceScope scope("isValidSystemPassword", "user=", escapeControlCharacters(userName), " domain=",
                     escapeControlCharacters(domainFlatName));
    if (userName.empty() || password.text().empty()) return false;
    try {
        SecureBuffer hash;
        switch (lookupShadowHash(userName, &hash)) {
            case ShadowLookup::Found:
                // The shadow answer is final: a mismatch or a locked account is not tried again
                // through PAM.
                return matchesShadowHash(password, hash);
            case ShadowLookup::NotFound:
                return matchesThroughPam(userName, password);
            case ShadowLookup::Failed:
                // An unreadable shadow database refuses the password instead of falling back to
                // PAM, unlike a user it does not list.
                return false;
        }
    } catch (const std::exception& e) {
        // Exceptions end here and become a refusal, so none from the check reaches the caller.
        logLine(log::DEBUG, "isValidSystemPassword: ", e.what());
    } catch (...) {
    }
    return false;
}

}  // namespace qk
