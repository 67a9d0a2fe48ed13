#pragma once

// The domain a user belongs to, as a value: its flat (NetBIOS-style) name, its DNS name and
// whether it is this computer. This computer's own domain has the flat name "." and the host
// name as DNS name.
//
//   qk::Domain corp(qk::kDomainFromFlatName, "CORP");   // CORP, CORP.<computer's suffix>
//   qk::Domain local(qk::kDomainFromFlatName, ".");     // ".", <host name>, local
//
// The computer-side facts (host name, computer domain) come from records/ComputerDomain.h,
// read afresh on every construction.

#include <string>

#include "records/ComputerDomain.h"

namespace qk {

// What the one name given to Domain(inputType, name) is.
enum DomainInputType : int {
    kDomainFromFlatName = 0,       // a flat name
    kDomainFromDnsName = 1,        // a DNS name
    kDomainFromFlatOrDnsName = 2,  // a DNS name when it is non-empty and holds a ".", else flat
};

class Domain {
public:
    // Stores both names as given and works out isLocal from them.
    Domain(const std::string& flatName, const std::string& dnsName);

    // Fills the domain from one name (see DomainInputType and makeDomainFrom*). Any other input
    // type throws qk::Exception with code ZT_EINVAL (1046) and the text "invalid input type".
    Domain(int inputType, const std::string& name);

    Domain(const Domain&) = default;
    Domain(Domain&&) = default;
    Domain& operator=(const Domain&) = default;
    Domain& operator=(Domain&&) = default;
    ~Domain() = default;

    // isLocal = isLocalDomain(dnsName), or else isLocalDomain(flatName).
    void computeKind();

    std::string flatName;  // as given (any case); "." for this computer
    std::string dnsName;   // for this computer, the host name
    std::string extra;     // no constructor fills it; copies and moves carry it along
    bool isLocal = false;  // the domain is this computer
};

// A local name ("." or the host name, any case) gives the flat name "." and as DNS name the
// text itself, or the host name for "." (empty when it cannot be read). Any other name is kept
// as the flat name, with flatNameToDnsName of it as DNS name.
void makeDomainFromFlatName(Domain& domain, const std::string& flatName);

// A local name as for makeDomainFromFlatName. Any other name is kept as the DNS name, with
// dnsNameToFlatName of it (empty unless it is the computer's own domain) as flat name.
void makeDomainFromDnsName(Domain& domain, const std::string& dnsName);

}  // namespace qk
