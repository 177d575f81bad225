#pragma once

// What a test's action writes to standard error, read through a pipe put in its place.

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

template <typename Action>
std::string standard_error_of(Action action) {
    int pipe_fds[2];
    EXPECT_EQ(pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC), 0);
    const int saved = dup(STDERR_FILENO);
    dup2(pipe_fds[1], STDERR_FILENO);
    action();
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(pipe_fds[1]);
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = read(pipe_fds[0], chunk, sizeof chunk)) > 0;) {
        text.append(chunk, static_cast<std::size_t>(n));
    }
    close(pipe_fds[0]);
    return text;
}
