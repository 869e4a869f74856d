// SPDX-License-Identifier: MIT
// Holds a scripted server at chosen points of its dialogue until the test has looked at the
// screen, so that what the program shows between two exchanges can be read at leisure.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

class stepgate {
public:
    // The server's side: waits until the test has opened step n, at most ms milliseconds (a
    // program that never shows what the test waits for fails the test, not the server).
    bool hold(int n, int ms = 5000) {
        std::unique_lock<std::mutex> l(mu_);
        return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return opened_ >= n; });
    }
    // The test's side: lets the server go on past step n.
    void open(int n) {
        {
            std::lock_guard<std::mutex> g(mu_);
            opened_ = n;
        }
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int opened_ = 0;
};
