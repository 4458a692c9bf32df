// v2uzurd: reads the startup configuration, starts the host, serves the CLI
// and the binary API on their sockets and runs until told to stop.
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "daemon/cli_server.h"
#include "daemon/sd_notify.h"
#include "daemon/stats_server.h"
#include "daemon/startup_config.h"
#include "host/api/socket.h"
#include "host/infra/error.h"
#include "host/vlib/cli.h"
#include "host/vlib/host.h"
#include "host/vlib/log.h"
#include "host/vlib/plugin.h"
#include "host/vnet/devices/dpdk.h"

// Leak reports from inside DPDK's own libraries (and libxdp, the library
// its net_af_xdp driver is built on): the driver's close leaves libxdp's
// 80-byte UMEM record allocated by xsk_umem__create. Nothing of ours.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char *__lsan_default_suppressions() {
  return "leak:libxdp.so\nleak:librte_\n";
}
#endif

namespace {

const char usage[] =
    "usage: v2uzurd -c FILE\n"
    "       v2uzurd [SECTION { PARAMETERS }]...\n"
    "       v2uzurd --version | --help\n";

int log_fd = -1;

void write_line(int fd, const std::string &line) {
  if (fd >= 0 && write(fd, line.data(), line.size()) < 0) {
  }
}

// In the log file, stamped like the event log's lines beside them.
void log_file_line(const char *level, const std::string &line) {
  if (log_fd < 0) return;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  write_line(log_fd, format(vlib_log_format_wall_time((f64)ts.tv_sec + (f64)ts.tv_nsec * 1e-9),
                            " %-10s %s", level, line.c_str()));
}

// What stops start-up goes to standard error and, when configured, to the
// log file, where an operator of a daemon in the background looks.
int startup_failed(const std::string &what) {
  std::string line = "v2uzurd: " + what + "\n";
  write_line(2, line);
  log_file_line("err", line);
  return 1;
}

// Written whole or not at all: a new file renamed over the old one.
bool write_pidfile(const std::string &path, std::string *why) {
  std::string tmp = path + ".new";
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    *why = tmp + ": " + strerror(errno);
    return false;
  }
  std::string text = std::to_string(getpid()) + "\n";
  bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
  int err = errno;
  ok = close(fd) == 0 && ok;
  if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
  *why = path + ": " + strerror(ok ? errno : err);
  unlink(tmp.c_str());
  return false;
}

// Removed only while it is still ours.
void remove_pidfile(const std::string &path) {
  std::ifstream f(path);
  long pid = 0;
  if (f >> pid && pid == (long)getpid()) unlink(path.c_str());
}

// Warnings go to standard error and, when configured, to the log file.
void warning_handler(void *, const std::string &line) {
  std::string l = line;
  if (l.empty() || l.back() != '\n') l += '\n';
  if (write(2, l.data(), l.size()) < 0) {
  }
  log_file_line("warn", l);
}

void stop_signal(int) {
  vlib_host_request_stop();
}

std::string self_dir() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string p(buf, (size_t)n);
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "" : p.substr(0, slash);
}

bool resolve_group(const std::string &name, int *gid, std::string *err) {
  bool digits = !name.empty() && name.size() < 10;
  for (char c : name) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    *gid = atoi(name.c_str());
    return true;
  }
  struct group gr, *res = nullptr;
  std::vector<char> buf(16384);
  if (getgrnam_r(name.c_str(), &gr, buf.data(), buf.size(), &res) != 0 || !res) {
    *err = "unknown group `" + name + "'";
    return false;
  }
  *gid = (int)res->gr_gid;
  return true;
}

// Forks into the background; the parent exits with the child's start-up
// status, which the child reports through `ready_fd` once it serves.
int daemonize(int *ready_fd) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) < 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid > 0) {
    close(p[1]);
    char ok = 1;
    ssize_t n;
    do {
      n = read(p[0], &ok, 1);
    } while (n < 0 && errno == EINTR);
    _exit(n == 1 && ok == 0 ? 0 : 1);
  }
  close(p[0]);
  setsid();
  *ready_fd = p[1];
  return 0;
}

void report_ready(int ready_fd) {
  if (ready_fd < 0) return;
  char ok = 0;
  if (write(ready_fd, &ok, 1) < 0) {
  }
  close(ready_fd);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    close(null);
  }
}

}  // namespace

int main(int argc, char **argv) {
  // Large blocks (shows, their replies) are mapped for themselves and given
  // back when freed: interleaved with the replies clients have not read yet,
  // they would otherwise leave the heap holding the peak for good.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  std::string text, source = "command line";
  bool from_file = false;
  if (argc >= 2 && (!strcmp(argv[1], "-h") || !strcmp(argv[1], "--help"))) {
    printf("%s\nSections and their parameters:\n%s", usage, startup_config_format_help().c_str());
    return 0;
  }
  if (argc >= 2 && !strcmp(argv[1], "--version")) {
    printf("v2uzurd %s\n", vlib_host_version());
    return 0;
  }
  if (argc >= 2 && !strcmp(argv[1], "-c")) {
    if (argc != 3) {
      fputs(usage, stderr);
      return 1;
    }
    source = argv[2];
    from_file = true;
    std::ifstream f(source, std::ios::binary);
    if (!f) {
      fprintf(stderr, "v2uzurd: %s: %s\n", source.c_str(), strerror(errno));
      return 1;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    text = ss.str();
  } else {
    for (int i = 1; i < argc; i++) {
      if (i > 1) text += ' ';
      text += argv[i];
    }
  }

  daemon_config_t cfg;
  startup_config_error_t err;
  if (!startup_config_parse(text, &cfg, &err)) {
    fprintf(stderr, "v2uzurd: %s\n",
            startup_config_format_error(source, text, err, from_file).c_str());
    return 1;
  }
  int gid = -1;
  std::string why;
  if (!cfg.socket_group.empty() && !resolve_group(cfg.socket_group, &gid, &why)) {
    fprintf(stderr, "v2uzurd: unix: gid: %s\n", why.c_str());
    return 1;
  }
  if (!cfg.plugin_path_set) {
    // Plug-ins live beside the binary: <prefix>/bin/v2uzurd, <prefix>/lib/plugins
    // in a build tree; <prefix>/sbin/v2uzurd, <prefix>/lib/v2uzur/plugins installed.
    cfg.host.plugin_path = "";
    for (const char *rel : {"/../lib/plugins", "/../lib/v2uzur/plugins"}) {
      std::string dir = self_dir() + rel;
      struct stat st;
      if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        cfg.host.plugin_path = dir;
        break;
      }
    }
  }
  if (!cfg.log_file.empty()) {
    log_fd = open(cfg.log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (log_fd < 0) {
      fprintf(stderr, "v2uzurd: unix: log %s: %s\n", cfg.log_file.c_str(), strerror(errno));
      return 1;
    }
  }
  clib_error_register_handler(warning_handler, nullptr);

  int ready_fd = -1;
  if (!cfg.nodaemon && !cfg.interactive && daemonize(&ready_fd) < 0)
    return startup_failed(std::string("cannot go to the background: ") + strerror(errno));

  // Stop signals wait until the host can take them; the workers inherit the
  // mask, so the main thread is the one that receives them.
  sigset_t stop_set;
  sigemptyset(&stop_set);
  sigaddset(&stop_set, SIGTERM);
  sigaddset(&stop_set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // The EAL starts once, before the buffer pool it shares memory with.
  if (cfg.dpdk.present) {
    if (clib_error_t *e = dpdk_eal_init(cfg.dpdk)) {
      startup_failed(e->what);
      clib_error_free(e);
      return 1;
    }
    cfg.host.buffer_header_bytes = dpdk_buffer_header_bytes(cfg.host.buffer_data_size);
  }
  if (clib_error_t *e = vlib_host_start(cfg.host)) {
    startup_failed(e->what);
    clib_error_free(e);
    if (cfg.dpdk.present) dpdk_shutdown();
    return 1;
  }
  // A device that cannot be attached is reported; the daemon runs without it.
  if (cfg.dpdk.present) dpdk_devices_create(cfg.dpdk);
  if (cfg.default_log_level_set) vlib_log_set_default_level(cfg.default_log_level);
  if (cfg.syslog_level_set) {
    // Under systemd the journal takes these, with the daemon's name and pid.
    openlog("v2uzurd", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    vlib_log_set_syslog_level(cfg.syslog_level);
  }
  for (const auto &[name, level] : cfg.class_levels)
    if (!vlib_log_set_class_level_by_name(name.c_str(), level))
      clib_warning("logging: no log class `%s'", name.c_str());
  if (!cfg.log_file.empty() && vlib_log_set_file(cfg.log_file.c_str()) != 0)
    clib_warning("logging: cannot copy the log to %s", cfg.log_file.c_str());

  vlib_cli_set_max_output(cfg.cli_max_output);
  clib_error_t *e = vl_sock_api_init(cfg.api_socket, gid, cfg.api_limits);
  const char *what = "socksvr";
  if (!e) {
    e = cli_server_start(cfg.cli_listen, gid, cfg.cli_limits);
    what = "unix: cli-listen";
  }
  auto stop_all = [&] {
    stats_server_stop();
    cli_server_stop();
    vl_sock_api_close();
    vlib_host_stop();
    // After the workers: the ports give their buffers back as they close.
    if (cfg.dpdk.present) dpdk_shutdown();
  };
  if (e) {
    startup_failed(std::string(what) + ": " + e->what);
    clib_error_free(e);
    stop_all();
    return 1;
  }

  if (!cfg.stats_listen.empty() || !cfg.stats_socket.empty()) {
    stats_server_config_t sc;
    sc.listen = cfg.stats_listen;
    sc.socket = cfg.stats_socket;
    sc.gid = gid;
    sc.max_connections = cfg.stats_max_connections;
    sc.page_size = cfg.stats_page_size;
    if (clib_error_t *se = stats_server_start(sc)) {
      startup_failed("stats: " + se->what);
      clib_error_free(se);
      stop_all();
      return 1;
    }
  }

  struct sigaction sa {};
  sa.sa_handler = stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  pthread_sigmask(SIG_UNBLOCK, &stop_set, nullptr);

  vlib_main_t *vm = vlib_get_main();
  if (!cfg.exec_file.empty()) {
    std::string output;
    e = vlib_cli_exec_file(vm, cfg.exec_file.c_str(), &output);
    fputs(output.c_str(), stdout);
    fflush(stdout);
    // The script stops at its failing line; without what follows, the
    // daemon would serve half configured, so by default it does not start.
    if (e) {
      std::string why = "exec: " + e->what;
      clib_error_free(e);
      if (cfg.exec_errors_fatal) {
        startup_failed(why);
        stop_all();
        return 1;
      }
      write_line(2, "v2uzurd: " + why + "\n");
      log_file_line("warn", "v2uzurd: " + why + "\n");
    }
  }
  if (!cfg.pidfile.empty()) {
    std::string why;
    if (!write_pidfile(cfg.pidfile, &why)) {
      startup_failed("unix: pidfile " + why);
      stop_all();
      return 1;
    }
  }
  if (cfg.interactive) cli_stdin_start(cfg.cli_prompt);
  report_ready(ready_fd);
  // A service manager waiting for us (systemd's Type=notify) hears it too.
  daemon_sd_notify("READY=1\nMAINPID=" + std::to_string(getpid()));

  vlib_host_run_until_stopped();

  daemon_sd_notify("STOPPING=1");
  stop_all();
  if (!cfg.pidfile.empty()) remove_pidfile(cfg.pidfile);
  if (cfg.interactive && isatty(1)) fputc('\n', stdout);
  return 0;
}
