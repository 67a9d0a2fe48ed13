#pragma once

// Who this computer is and which directory domain it belongs to, read from the operating
// system's files (host name, sssd and samba configuration, the passwd file) without asking any
// directory service. No operation here throws to its caller except domainJoinTypeName for a
// value outside the table: missing or unreadable files give empty texts, false or no value, with
// an ERROR line in the log.
//
// Each call reads its file afresh, except two process-wide values: the computer domain, cached
// once a lookup finds one (a failed lookup is retried on the next call), and the join type,
// computed on the first call of getDomainJoinType and fixed for the rest of the process.

#include <optional>
#include <string>

namespace qk {

// The computer's domain join type. Converts to int (0..3) wherever an int is expected.
enum DomainJoinType : int {
    Azure = 0,            // joined to AzureAD only
    ActiveDirectory = 1,  // joined to a directory domain only
    Hybrid = 2,           // joined to both
    NotJoined = 3,        // joined to neither
};

// --- Host and accounts ---------------------------------------------------------------------

// The host name from "/etc/hostname", without the blanks, tabs, CRs and LFs around it. False
// (and `name` empty) when the file cannot be read or holds nothing else.
bool GetLocalComputerName(std::string& name);

// Whether "/etc/passwd" has an account of that name, compared without regard to case.
bool isLocalAccount(const std::string& loginName);

// Whether a domain text names this computer: "." and the host name (any case) do; the empty
// text, "AzureAD" and anything else do not, nor does any name when the host name is unknown.
bool isLocalDomain(const std::string& domain);

// --- The computer's directory domain -------------------------------------------------------

// The domain the computer is configured for, in lower case: "ad_domain" of the sssd
// configuration, or "realm" of the samba configuration when the sssd file cannot be opened.
// Empty when neither is found. Safe to call from several threads at once.
std::string getComputerDomain();

// The first label of the computer domain (all of it when it has no dot; empty when it starts
// with one or no domain is configured).
std::string getComputerFlatName();

// The computer domain. A domain without a dot (the empty one included) is returned as it is,
// after a WARN line.
std::string getComputerDnsName();

// The computer's flat name when `dnsName` is the computer's DNS name (ignoring case), else "".
std::string dnsNameToFlatName(const std::string& dnsName);

// The computer's DNS name for its own flat name (ignoring case); for any other flat name, that
// name followed by the computer domain's labels after the first (SALES on a computer in
// corp.example.com gives SALES.example.com); "" when the computer domain has fewer than two
// labels.
std::string flatNameToDnsName(const std::string& flatName);

// Whether a computer domain is configured.
bool IsComputerDomainJoined();

// Whether the computer is joined to AzureAD: never on this platform.
bool isComputerAzureADJoined();

// Computed on the first call under a one-time initialisation, then fixed for the process.
// ActiveDirectory or NotJoined on this platform.
DomainJoinType getDomainJoinType();

#ifdef QK_TEST_HOOKS
namespace test {
// Makes getDomainJoinType answer `type` from now on, so that tests can reach the AzureAD
// branches that this platform never takes; std::nullopt returns to the computed value. Safe to
// call while other threads read the join type.
void setDomainJoinTypeOverride(std::optional<DomainJoinType> type);
}  // namespace test
#endif

// "Azure", "Active Directory", "Hybrid" or "Not Joined"; any other value throws qk::Exception
// with code 1024 and the text "Domain: Invalid domain join type ".
std::string domainJoinTypeName(int type);

// --- SSSD settings that change how bare login names are read -------------------------------

// SSSD's default_domain_suffix: the rest of its line after the "=" and the blanks after it.
std::optional<std::string> getSssdDefaultDomainSuffix();

// SSSD's use_fully_qualified_names (True or False, any case); false when absent.
bool getSssdUseFullyQualifiedNames();

// --- Accounts ------------------------------------------------------------------------------

// The principal name of an account given as domain\user. This platform has no source for it:
// always the empty text, and it never fails. Callers treat the empty text as "unknown".
std::string getUpnFromAccountName(const std::string& accountName);

}  // namespace qk
