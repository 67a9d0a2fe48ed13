#pragma once

// An in-memory qk::http::Client: SendRequest keeps a copy of the request and answers what the
// handler returns (or throws what it throws), without any I/O. Safe for several threads.
//
//   auto client = qk::test::FakeHttpClient::answering(200, R"({"status":"valid"})");
//   auto authenticator = qk::createAuthenticator(configuration, client);

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "network/http/Client.h"

namespace qk::test {

// A response with that status, body and reason.
inline http::Response makeResponse(int status, const std::string& body = "", const std::string& reason = "OK") {
    http::Response response;
    response.status = status;
    response.reason = reason;
    response.body.assign(body.begin(), body.end());
    return response;
}

class FakeHttpClient : public http::Client {
public:
    using Handler = std::function<http::Response(const http::Request&)>;

    explicit FakeHttpClient(Handler handler) : handler_(std::move(handler)) {}

    static std::shared_ptr<FakeHttpClient> answering(int status, const std::string& body = "",
                                                     const std::string& reason = "OK") {
        return std::make_shared<FakeHttpClient>(
            [response = makeResponse(status, body, reason)](const http::Request&) { return response; });
    }

    http::Response SendRequest(const http::Request& request) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
        }
        return handler_(request);
    }

    std::vector<http::Request> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    Handler handler_;
    mutable std::mutex mutex_;
    std::vector<http::Request> requests_;
};

}  // namespace qk::test
