#pragma once

// What one SendRequest ended with, for the tables of the send tests: the response, or the
// exception's exact class, code and text, and whether a single handler of the time-out mix-in
// caught it.

#include <chrono>
#include <optional>
#include <string>
#include <typeinfo>

#include "core/error/ComponentExceptions.h"
#include "network/http/Client.h"

namespace qk::test {

struct Outcome {
  std::optional<http::Response> response;
  std::string type;             // "TimeoutRecvException", ..., "InvalidArgument", "other: <what>"
  int code = 0;
  std::string what;
  bool timeoutCaught = false;   // caught as qk::http::TimeoutException
  std::chrono::milliseconds elapsed{0};

  std::string body() const {
    return response ? std::string(response->body.begin(), response->body.end()) : std::string();
  }
};

inline std::string httpExceptionName(const http::Exception& e) {
#define QK_NAME_OF(T) \
  if (typeid(e) == typeid(http::T)) return #T;
  QK_NAME_OF(NameResolutionTimeoutException)
  QK_NAME_OF(NameResolutionException)
  QK_NAME_OF(TimeoutConnectException)
  QK_NAME_OF(FailedConnectException)
  QK_NAME_OF(CantConnectException)
  QK_NAME_OF(ConnectionException)
  QK_NAME_OF(SecurityException)
  QK_NAME_OF(TimeoutSendException)
  QK_NAME_OF(InvalidRequestException)
  QK_NAME_OF(TimeoutRecvException)
  QK_NAME_OF(InvalidResponseException)
  QK_NAME_OF(Exception)
#undef QK_NAME_OF
  return std::string("unnamed ") + typeid(e).name();
}

inline Outcome sendRequest(http::Client& client, const http::Request& request) {
  Outcome outcome;
  const auto start = std::chrono::steady_clock::now();
  try {
    outcome.response = client.SendRequest(request);
  } catch (const http::Exception& e) {
    outcome.type = httpExceptionName(e);
    outcome.code = e.code();
    outcome.what = e.what();
    try {
      throw;
    } catch (const http::TimeoutException&) {
      outcome.timeoutCaught = true;
    } catch (...) {
    }
  } catch (const InvalidArgument& e) {
    outcome.type = "InvalidArgument";
    outcome.code = e.code();
    outcome.what = e.what();
  } catch (const std::exception& e) {
    outcome.type = std::string("other: ") + e.what();
  }
  outcome.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return outcome;
}

}  // namespace qk::test
