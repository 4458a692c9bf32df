// Test support: the real v2uzurd in a child process, on sockets of its own
// under a temporary directory, and programs (v2uzurctl) run with their
// output captured.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Runs the built programs under test, with temporary directories for their files, and collects
// what they print. test_run handles a one-shot program: it feeds stdin from a file, polls for the
// exit and reads the output files back. test_daemon_t keeps a daemon alive across a test: start()
// forks it and polls for its two sockets, ctl() points v2uzurctl at them through test_run, and
// stop() or wait_exit() collects the status. These calls share pid, which returns to -1 once the
// child is reaped, so a later call does not signal a process that is no longer its own.
inline std::string test_bin_dir() {
  const char *d = getenv("V2UZUR_BUILD_DIR");
  return std::string(d ? d : ".") + "/bin";
}

// A file that cannot be opened reads as an empty string, so a caller cannot tell it from an empty
// file.
inline std::string test_read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void test_write_file(const std::string &path, const std::string &text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

struct test_run_result_t {
  // Stays -1 when the temporary directory could not be made and nothing was run.
  int status = -1;  // exit status; 128 + signal when killed
  std::string out, err;
};

// Runs argv[0] with argv, stdin fed from stdin_text; kills it after timeout_s.
inline test_run_result_t test_run(const std::vector<std::string> &argv,
                                  const std::string &stdin_text = "", int timeout_s = 60) {
  char tmpl[] = "/tmp/v2uzur_run.XXXXXX";
  test_run_result_t r;
  if (!mkdtemp(tmpl)) return r;
  std::string dir = tmpl;
  test_write_file(dir + "/in", stdin_text);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open((dir + "/in").c_str(), O_RDONLY);
    // Output goes to files, not pipes, so a program that prints a lot cannot block on a full pipe
    // while the parent only polls for its exit.
    int out = open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] must be a usable path; the list must end in a null
    // pointer.
    execv(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers inherited from the parent, which exit would
    // run and flush a second time. A failed exec thus shows up as status 127.
    _exit(127);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  int st = 0;
  for (;;) {
    pid_t w = waitpid(pid, &st, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // An exit with 3 gives 3; the SIGKILL sent at the deadline gives 128 + 9 = 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  r.out = test_read_file(dir + "/out");
  r.err = test_read_file(dir + "/err");
  std::filesystem::remove_all(dir);
  return r;
}

struct test_daemon_t {
  std::string dir, cli, api, out, err, plugins;
  pid_t pid = -1;
  int stdin_fd = -1;  // write end of the daemon's standard input

  test_daemon_t() {
    char tmpl[] = "/tmp/v2uzurd_test.XXXXXX";
    dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    cli = dir + "/run/cli.sock";
    api = dir + "/run/api.sock";
    out = dir + "/out";
    err = dir + "/err";
    plugins = dir + "/plugins";
    mkdir(plugins.c_str(), 0700);
  }

  ~test_daemon_t() {
    // The test for a positive pid matters: kill with -1 would signal every process the user may
    // signal. The daemon is reaped before its directory is removed, so it cannot write there
    // meanwhile.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (stdin_fd >= 0) close(stdin_fd);
    std::filesystem::remove_all(dir);
  }

  // The sockets and an empty plug-in directory, before `extra` (later
  // settings win).
  std::string base_config() const {
    return "unix { nodaemon cli-listen " + cli + " } socksvr { socket-name " + api +
           " } plugins { path " + plugins + " } ";
  }

  // Starts the daemon with base_config() + extra, or with -c FILE when
  // config_file is given, and waits until both sockets exist.
  bool start(const std::string &extra = "", const std::string &config_file = "",
             bool with_stdin = false) {
    int p[2] = {-1, -1};
    if (with_stdin && pipe(p) < 0) return false;
    pid = fork();
    if (pid == 0) {
      int in = with_stdin ? p[0] : open("/dev/null", O_RDONLY);
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in, 0);
      dup2(o, 1);
      dup2(e, 2);
      // Without this the child would hold its own write end, and closing stdin_fd in the test
      // would not give the daemon end of file.
      if (with_stdin) close(p[1]);
      std::string bin = test_bin_dir() + "/v2uzurd";
      // The whole configuration text is passed as a single argument; it is not split into words
      // here.
      std::string cfg = base_config() + extra;
      if (config_file.empty())
        execl(bin.c_str(), bin.c_str(), cfg.c_str(), (char *)nullptr);
      else
        execl(bin.c_str(), bin.c_str(), "-c", config_file.c_str(), (char *)nullptr);
      _exit(127);
    }
    if (with_stdin) {
      close(p[0]);
      stdin_fd = p[1];
    }
    return wait_for_sockets();
  }

  bool wait_for_sockets(int timeout_s = 60) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    while (std::chrono::steady_clock::now() < deadline) {
      struct stat st;
      if (stat(cli.c_str(), &st) == 0 && stat(api.c_str(), &st) == 0) return true;
      int status;
      // A daemon that dies during startup ends the wait at once instead of using up the timeout.
      // Its status is consumed here, so a later wait_exit returns -1. After a timeout pid is kept,
      // and the destructor kills the process.
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Waits for the daemon to exit (after a signal, or by itself); its exit
  // status, 128 + signal when killed, -1 after a timeout (then it is killed).
  int wait_exit(int timeout_s = 60) {
    if (pid <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    int st = 0;
    for (;;) {
      if (waitpid(pid, &st, WNOHANG) == pid) break;
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  // Returns what wait_exit reports: the daemon's own exit status if it handles the signal and
  // exits, or 128 + 15 = 143 if the default SIGTERM kills it. With no daemon running it returns -1
  // and sends nothing.
  int stop(int sig = SIGTERM) {
    if (pid <= 0) return -1;
    kill(pid, sig);
    return wait_exit();
  }

  test_run_result_t ctl(const std::vector<std::string> &words, const std::string &stdin_text = "") {
    std::vector<std::string> argv = {test_bin_dir() + "/v2uzurctl", "-s", cli, "-a", api};
    argv.insert(argv.end(), words.begin(), words.end());
    return test_run(argv, stdin_text);
  }

  // Can be called while the daemon runs and gives what has been written so far. start() truncates
  // both files, so output of an earlier run is gone.
  std::string stdout_text() const { return test_read_file(out); }
  std::string stderr_text() const { return test_read_file(err); }
};
