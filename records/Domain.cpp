/*
 * Builds a domain from one name or two. With one name, the other is derived from the computer's
 * domain facts, unless the name is local, in which case makeLocalDomain sets both. With two, both
 * stay as given and computeKind sets isLocal, which later changes to the public names do not
 * update.
 */
#include "records/Domain.h"

#include "core/error/ErrorCodes.h"
#include "core/error/Exception.h"
#include "core/log/Log.h"
#include "core/log/TraceScope.h"

namespace qk {

namespace {

// This computer's domain: flat name "." and, as DNS name, the name given, except that "."
// itself stands for the host name.
void makeLocalDomain(Domain& domain, const std::string& name) {
    // This write comes before name is read, so name must not refer to domain.flatName.
    domain.flatName = std::string(1, '.');  // not = ".": GCC 12 reports a false -Wrestrict
    if (name == ".") {
        std::string hostName;
        if (!GetLocalComputerName(hostName)) hostName.clear();
        domain.dnsName = hostName;
    } else {
        domain.dnsName = name;
    }
}

}  // namespace

Domain::Domain(const std::string& flatName_, const std::string& dnsName_)
    : flatName(flatName_), dnsName(dnsName_) {
    TraceScope scope(log::DEBUG, "Domain");
    computeKind();
}

Domain::Domain(int inputType, const std::string& name) {
    TraceScope scope(log::DEBUG, "Domain");
    switch (inputType) {
        case kDomainFromFlatName:
            makeDomainFromFlatName(*this, name);
            break;
        case kDomainFromDnsName:
            makeDomainFromDnsName(*this, name);
            break;
        case kDomainFromFlatOrDnsName:
            // "corp.example" goes the DNS way, "CORP" or an empty name the flat way. "." also
            // counts as a DNS name, with the same result, since both ways hand a local name to
            // makeLocalDomain.
            if (!name.empty() && name.find('.') != std::string::npos) {
                makeDomainFromDnsName(*this, name);
            } else {
                makeDomainFromFlatName(*this, name);
            }
            break;
        default:
            throw Exception(ZT_EINVAL, "invalid input type", log::DEBUG);
    }
}

void Domain::computeKind() {
    isLocal = isLocalDomain(dnsName) || isLocalDomain(flatName);
}

void makeDomainFromFlatName(Domain& domain, const std::string& flatName) {
    domain.isLocal = isLocalDomain(flatName);
    if (domain.isLocal) {
        makeLocalDomain(domain, flatName);
    } else {
        domain.flatName = flatName;
        domain.dnsName = flatNameToDnsName(flatName);
    }
}

void makeDomainFromDnsName(Domain& domain, const std::string& dnsName) {
    domain.isLocal = isLocalDomain(dnsName);
    if (domain.isLocal) {
        makeLocalDomain(domain, dnsName);
    } else {
        domain.dnsName = dnsName;
        domain.flatName = dnsNameToFlatName(dnsName);
    }
}

}  // namespace qk
