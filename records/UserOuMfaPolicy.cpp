/*
 * Reads distinguished names into maps of lower-cased values and compares two such maps to decide
 * whether a user lies in a configured OU. parseRDN finds the type before each '=', lets readValue
 * take the value and check its escapes, and stores the pair through addRdnValue. Grammar errors
 * leave as one exception type, which validateUserOrganizationalUnits turns into false.
 * isUserInOrganizationalUnit relies on the value order and lower case that this parsing gives both
 * maps.
 */
#include "records/UserOuMfaPolicy.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

#include "core/error/ErrorCodes.h"
#include "core/log/Log.h"
#include "core/log/TraceScope.h"
#include "core/util/StringUtils.h"
#include "records/ComputerDomain.h"

namespace qk::user_ou_mfa_policy {

namespace {

[[noreturn]] void formatError(const std::string& what) {
    throw UserOuMfaPolicyFormatException("invalid format: " + what);
}

bool isEscapable(char c) {
    switch (c) {
        case '\n': case '\r': case '#': case '+': case ',': case '/': case ';': case '<': case '=': case '>':
            return true;
        default:
            return false;
    }
}

// Characters an unquoted value may hold only escaped.
bool needsEscapeUnquoted(char c) {
    switch (c) {
        case '\n': case '\r': case '"': case '#': case '+': case '/': case ';': case '<': case '=': case '>':
            return true;
        default:
            return false;
    }
}

// Checks the escape pair that starts at `at` (a backslash) and appends it, unchanged.
void takeEscape(const std::string& dn, std::size_t at, std::string& value) {
    // The bound is checked before the next character is read, so a backslash ending the text is an
    // error. Two characters are appended, hence the callers' step of two.
    if (at + 1 >= dn.size()) formatError("need scape character after '\\'");
    const char escaped = dn[at + 1];
    if (!isEscapable(escaped)) formatError(std::string("invalid scape character: '\\") + escaped + "'");
    value += dn[at];
    value += escaped;
}

// Reads the value that starts at `start`; returns where the next component starts.
std::size_t readValue(const std::string& dn, std::size_t start, std::string& value) {
    value.clear();
    if (start < dn.size() && dn[start] == '"') {
        if (start + 1 >= dn.size()) formatError("expecting value after \"");
        std::size_t i = start + 1;
        while (i < dn.size() && dn[i] != '"') {
            if (dn[i] == '\\') {
                takeEscape(dn, i, value);
                i += 2;
            } else {
                value += dn[i++];
            }
        }
        if (i >= dn.size()) formatError("expecting final \" on value");
        // Whatever follows the closing quote is taken as the separator, unchecked.
        return i + 2;
    }
    std::size_t i = start;
    while (i < dn.size() && dn[i] != ',') {
        if (dn[i] == '\\') {
            takeEscape(dn, i, value);
            i += 2;
            continue;
        }
        if (needsEscapeUnquoted(dn[i])) formatError(std::string("invalid character: '") + dn[i] + "'");
        value += dn[i++];
    }
    // Steps over the comma. For "OU=A," the comma is at 4 and the result, 5, equals the size;
    // without the comma the result is one past the size. Either way parseRDN's loop ends.
    return i + 1;
}

}  // namespace

void addRdnValue(RdnMap& map, const std::string& type, const std::string& value) {
    // The first value of a type creates its list and later ones go to the end, so repeated OUs
    // keep their leaf-to-top order.
    map[lowerCased(trim(type))].push_back(lowerCased(trim(value)));
}

std::vector<std::string> rdnValues(const RdnMap& map, const std::string& type) {
    return map.at(lowerCased(type));
}

void parseRDN(RdnMap& map, const std::string& dn, bool strict) {
    TraceScope scope(log::DEBUG, "parseRDN", "input='", dn, "'");

    if (dn.empty()) formatError("empty value");
    if (dn.size() <= 3) formatError("invalid value '" + dn + "'");

    // The two checks above leave the old content in place, while a later failure leaves the
    // components read so far: use the map only after a normal return.
    map.clear();
    bool ouSeen = false;
    bool dcSeen = false;
    std::size_t position = 0;
    while (position < dn.size()) {
        const std::size_t equals = dn.find('=', position);
        if (equals == std::string::npos) formatError("no attribute type and '=' found");
        if (equals == dn.size() - 1) formatError("no attribute value found after '='");
        if (equals == position) formatError("no attribute type found before '='");

        const std::string type = dn.substr(position, equals - position);
        const std::string kind = upperCased(trim(type));
        if (strict && kind != "DC" && kind != "OU") formatError("unexpected attribute type '" + type + "'");

        std::string value;
        // In "OU=Sales,DC=corp" the first '=' is at 2, the value runs from 3 up to the comma at 8,
        // and position becomes 9, where "DC" starts.
        position = readValue(dn, equals + 1, value);

        if (kind == "OU") {
            if (dcSeen) formatError("invalid attrubute type 'OU' order");
            ouSeen = true;
        } else if (kind == "DC") {
            dcSeen = true;
        }
        addRdnValue(map, type, value);
    }

    if (dcSeen) {
        if (!ouSeen) formatError("Not existing attrubutes of type 'OU'");
        return;
    }
    // Without DC components the DN is taken to be in the computer's own directory domain.
    if (!IsComputerDomainJoined()) {
        formatError("Computer is not joined to A.D. you must add the 'DC' attribute type");
    }
    const std::string dnsName = getComputerDnsName();
    if (dnsName.empty()) throw domain::DomainException(ZT_EFAIL, "Unable to get Computer Domain Dns Name");
    // DNS labels stand in the same order as DC components, so corp.example.com gives corp,
    // example, com and equals a DN that spells them out.
    for (const std::string& label : split(dnsName, '.')) addRdnValue(map, "DC", label);
}

bool isUserInOrganizationalUnit(const RdnMap& ouMap, const RdnMap& userMap) {
    if (ouMap.empty() || userMap.empty()) return false;
    std::vector<std::string> ouDc, ouOu, userDc, userOu;
    try {
        ouDc = rdnValues(ouMap, "dc");
        ouOu = rdnValues(ouMap, "ou");
        userDc = rdnValues(userMap, "dc");
        userOu = rdnValues(userMap, "ou");
    } catch (const std::out_of_range&) {
        return false;
    }
    if (ouDc != userDc) return false;
    // The OU path is written from the leaf up, so the configured OU's path must be the end
    // (the top) of the user's path: a user in Sales under Staff is in Staff, not the other way.
    if (userOu.size() < ouOu.size()) return false;
    // With ouOu {staff} and userOu {sales, staff} the comparison starts at index 2 - 1 = 1 and
    // matches. The size check above keeps that start inside the vector.
    return std::equal(ouOu.begin(), ouOu.end(), userOu.end() - static_cast<std::ptrdiff_t>(ouOu.size()));
}

bool validateUserOrganizationalUnits(const std::vector<std::string>& organizationalUnits) {
    for (const std::string& organizationalUnit : organizationalUnits) {
        // A text without DC also depends on the machine: it can pass on a joined computer and fail
        // on one that is not.
        try {
            RdnMap map;
            parseRDN(map, organizationalUnit, true);
        } catch (...) {
            return false;
        }
    }
    return true;
}

}  // namespace qk::user_ou_mfa_policy
