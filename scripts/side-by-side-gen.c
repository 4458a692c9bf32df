/* Frame generator for scripts/side-by-side.py: sends the frames of a file
 * (each a 2-byte big-endian length and the bytes) round-robin on an
 * interface from THREADS threads, each with its own packet socket that
 * bypasses the queueing discipline, in bursts of 32 (sendmmsg), paced to
 * PPS in total (0: as fast as the kernel takes them), for SECONDS.
 *
 *   gen IFACE FRAMES_FILE PPS SECONDS THREADS [CPU,CPU,...]
 *
 * Prints "START" once its threads run, then at the end "SENT n" (frames the
 * kernel accepted) and "REFUSED n" (sends the kernel refused: the receiving
 * side's queue was full). */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define BURST 32

struct frame {
  uint16_t len;
  unsigned char *data;
};

static struct frame *frames;
static size_t n_frames;
static int ifindex;
static double pps_per_thread, seconds;

struct worker {
  pthread_t t;
  int cpu;
  size_t first;
  unsigned long long sent, refused;
};

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

static void *run(void *arg) {
  struct worker *w = arg;
  if (w->cpu >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(w->cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  }
  int fd = socket(AF_PACKET, SOCK_RAW, 0);
  if (fd < 0) {
    perror("socket");
    exit(1);
  }
  int one = 1, buf = 4 << 20;
  setsockopt(fd, SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  struct sockaddr_ll sll = {0};
  sll.sll_family = AF_PACKET;
  sll.sll_ifindex = ifindex;
  sll.sll_protocol = 0;
  if (bind(fd, (struct sockaddr *)&sll, sizeof sll) < 0) {
    perror("bind");
    exit(1);
  }
  struct mmsghdr msgs[BURST];
  struct iovec iov[BURST];
  size_t next = w->first;
  double start = now(), end = start + seconds;
  unsigned long long done = 0;
  for (;;) {
    double t = now();
    if (t >= end) break;
    unsigned want = BURST;
    if (pps_per_thread > 0) {
      double due = (t - start) * pps_per_thread;
      if ((double)done >= due) {
        /* Ahead of time: wait without sleeping (sleeps overshoot). */
        continue;
      }
      if (due - done < want) want = (unsigned)(due - done) + 1;
    }
    for (unsigned i = 0; i < want; i++) {
      struct frame *f = &frames[next];
      next = next + 1 == n_frames ? 0 : next + 1;
      iov[i].iov_base = f->data;
      iov[i].iov_len = f->len;
      memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = sendmmsg(fd, msgs, want, 0);
    if (n < 0) n = 0;
    w->sent += (unsigned)n;
    if ((unsigned)n < want) w->refused += want - (unsigned)n;
    /* What was asked counts as done, sent or refused: refused frames are
     * the receiver's loss, not a reason to send faster. */
    done += want;
  }
  close(fd);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: gen IFACE FRAMES_FILE PPS SECONDS THREADS [CPU,...]\n");
    return 2;
  }
  ifindex = (int)if_nametoindex(argv[1]);
  if (!ifindex) {
    perror(argv[1]);
    return 1;
  }
  FILE *f = fopen(argv[2], "rb");
  if (!f) {
    perror(argv[2]);
    return 1;
  }
  size_t cap = 0;
  unsigned char hdr[2];
  while (fread(hdr, 1, 2, f) == 2) {
    uint16_t len = (uint16_t)(hdr[0] << 8 | hdr[1]);
    if (n_frames == cap) {
      cap = cap ? 2 * cap : 1024;
      frames = realloc(frames, cap * sizeof *frames);
    }
    frames[n_frames].len = len;
    frames[n_frames].data = malloc(len);
    if (fread(frames[n_frames].data, 1, len, f) != len) return 1;
    n_frames++;
  }
  fclose(f);
  if (!n_frames) return 1;
  double pps = atof(argv[3]);
  seconds = atof(argv[4]);
  int threads = atoi(argv[5]);
  if (threads < 1) threads = 1;
  pps_per_thread = pps / threads;
  struct worker *ws = calloc((size_t)threads, sizeof *ws);
  char *cpus = argc > 6 ? strdup(argv[6]) : NULL;
  char *save = NULL, *tok = cpus ? strtok_r(cpus, ",", &save) : NULL;
  for (int i = 0; i < threads; i++) {
    ws[i].cpu = tok ? atoi(tok) : -1;
    if (tok) tok = strtok_r(NULL, ",", &save);
    ws[i].first = (size_t)i * n_frames / (size_t)threads;
    pthread_create(&ws[i].t, NULL, run, &ws[i]);
  }
  /* For a caller that measures a window inside the run. */
  printf("START\n");
  fflush(stdout);
  unsigned long long sent = 0, refused = 0;
  for (int i = 0; i < threads; i++) {
    pthread_join(ws[i].t, NULL);
    sent += ws[i].sent;
    refused += ws[i].refused;
  }
  printf("SENT %llu\nREFUSED %llu\n", sent, refused);
  return 0;
}
