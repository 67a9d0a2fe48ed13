#include "network/http/Client.h"

namespace qk::http {

Client::~Client() = default;

}  // namespace qk::http
