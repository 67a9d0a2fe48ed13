#pragma once

// A runner of several processes started at the same instant, for races between processes.

#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "core/error/Exception.h"

namespace qk::test {

// Forks `count` processes that wait at one gate and start `body(index)` together. Each answers
// a text (by convention empty for success, else a description of its failure); a child that crashes, hangs past
// the time-out or throws reports that instead. The caller must hold no open connection: SQLite
// connections do not survive a fork.
inline std::vector<std::string> runTogether(int count, const std::function<std::string(int)>& body,
                                            int timeoutSeconds = 60) {
    int gate[2];
    if (::pipe(gate) != 0) return {"pipe failed"};
    std::vector<pid_t> pids;
    std::vector<int> reports;
    for (int i = 0; i < count; ++i) {
        int report[2];
        if (::pipe(report) != 0) break;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(gate[1]);
            ::close(report[0]);
            char byte;
            (void)!::read(gate[0], &byte, 1);  // returns when the parent closes the gate
            ::alarm(static_cast<unsigned>(timeoutSeconds));
            std::string result;
            try {
                result = body(i);
            } catch (const qk::Exception& e) {
                result = std::string("exception ") + std::to_string(e.code()) + ": " + e.what();
            } catch (const std::exception& e) {
                result = std::string("exception: ") + e.what();
            }
            (void)!::write(report[1], result.data(), result.size());
            ::_exit(0);
        }
        ::close(report[1]);
        pids.push_back(pid);
        reports.push_back(report[0]);
    }
    ::close(gate[0]);
    ::close(gate[1]);
    std::vector<std::string> results;
    for (size_t i = 0; i < pids.size(); ++i) {
        std::string text;
        char buffer[512];
        ssize_t n;
        while ((n = ::read(reports[i], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
        ::close(reports[i]);
        int status = 0;
        ::waitpid(pids[i], &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            text += " [child " + std::to_string(i) + " ended with status " + std::to_string(status) + "]";
        }
        results.push_back(text);
    }
    if (static_cast<int>(pids.size()) != count) results.push_back("fork failed");
    return results;
}

}  // namespace qk::test
