#pragma once

#include <string>

namespace qk {

// The remote host that utmp ("/var/run/utmp") records for the terminal on standard input;
// empty when standard input is no terminal, the file cannot be read or no record matches.
std::string getRemoteHostOfTty();

// The terminal line of a device name as utmp stores it: "/dev/pts/3" gives "pts/3". A name
// that does not begin with "/dev" is returned unchanged.
std::string terminalLineOf(const std::string& deviceName);

// The host of the first record in the utmp-format file at `utmpPath` whose terminal line equals
// `line` ignoring letter case (the record type is not examined); empty when the file cannot be
// opened or no record matches. A trailing partial record is ignored.
std::string findUtmpHost(const std::string& utmpPath, const std::string& line);

}  // namespace qk
