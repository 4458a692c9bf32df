/*
 * Exercises the error objects and the warning channel: message building and chaining, delivery of
 * warnings from several threads, and the flags that end the process. The handler is process-wide
 * state, so the test that installs one puts it back to null before its capture object goes out of
 * scope.
 */
#include "host/infra/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Capture {
  std::mutex lock;
  std::vector<std::string> lines;
  static void handler(void *arg, const std::string &line) {
    auto *c = (Capture *)arg;
    std::lock_guard<std::mutex> g(c->lock);
    c->lines.push_back(line);
  }
};

TEST(Error, ReturnCreatesAndAppends) {
  clib_error_t *e = clib_error_return(0, "bad value %d", 7);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->what, "bad value 7");
  EXPECT_STREQ(e->where.c_str(), __func__);
  clib_error_t *same = clib_error_return(e, "while parsing %s", "line");
  EXPECT_EQ(same, e);
  EXPECT_EQ(format(std::string(), "%U", format_clib_error, e), "bad value 7: while parsing line");
  clib_error_free(e);
  EXPECT_EQ(e, nullptr);

  // The errno text comes from the code argument here, not from the global errno, so the result is
  // "open /x: " plus the text for ENOENT.
  e = clib_error_return_code(0, ENOENT, CLIB_ERROR_ERRNO_VALID, "open %s", "/x");
  EXPECT_EQ(e->what, std::string("open /x: ") + strerror(ENOENT));
  EXPECT_EQ(e->code, ENOENT);
  EXPECT_TRUE(e->flags & CLIB_ERROR_ERRNO_VALID);
  clib_error_free(e);
  EXPECT_EQ(format(std::string("x"), "%U", format_clib_error, (clib_error_t *)nullptr), "x");
}

TEST(Error, WarningLinesGoToTheHandlerFromAnyThread) {
  Capture cap;
  clib_error_register_handler(Capture::handler, &cap);
  _clib_error(CLIB_ERROR_WARNING, "fn", 12, "lost %d of %s", 3, "frames");
  _clib_error(CLIB_ERROR_WARNING, "fn", 0, "no line");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([t] {
      for (int i = 0; i < 100; i++) clib_warning("thread %d warning %d", t, i);
    });
  for (auto &t : threads) t.join();
  clib_error_register_handler(nullptr, nullptr);
  clib_warning("to stderr, not captured");

  // Two direct calls plus 4 threads of 100 warnings make 402 lines.
  ASSERT_EQ(cap.lines.size(), 402u);
  EXPECT_EQ(cap.lines[0], "fn:12: lost 3 of frames");
  EXPECT_EQ(cap.lines[1], "fn: no line");
  // Inside a lambda __func__ is "operator()", so only that prefix is fixed.
  EXPECT_EQ(cap.lines[2].rfind("operator():", 0), 0u) << cap.lines[2];
}

TEST(ErrorDeathTest, FatalAndAbortReportThenAbort) {
  // The statement runs in a child process, which abort() ends without stopping the tests.
  EXPECT_DEATH(_clib_error(CLIB_ERROR_FATAL, "f", 0, "cannot go on"), "f: cannot go on");
  EXPECT_DEATH(clib_error("broken %d", 1), "broken 1");
}

}  // namespace
