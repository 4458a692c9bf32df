// pcap files through libpcap.
#include "host/vnet/pg/pcap.h"

#include <fcntl.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "host/vlib/cli.h"

namespace {
// Reads Ethernet captures into memory and writes frames to new ones, both through libpcap.
// vnet_pcap_read checks the file's size against max_replay_bytes before it parses anything, then
// appends copies of the records to the caller's vector. A writer's impl pointer is null unless a
// file is open, so writes, flushes and closes on a closed writer do nothing.
u64 max_replay_bytes = 256ull << 20;
}

void vnet_pcap_set_max_read_bytes(u64 bytes) {
  max_replay_bytes = bytes;
}

u64 vnet_pcap_max_read_bytes(void) {
  return max_replay_bytes;
}

struct vnet_pcap_writer_impl {
  pcap_t *dead = nullptr;
  pcap_dumper_t *dumper = nullptr;
  u32 snaplen = 0;
  std::vector<u8> scratch;
};

clib_error_t *vnet_pcap_read(const std::string &path, std::vector<vnet_pcap_packet_t> *packets,
                             u32 max_packets) {
  // Opened by whoever names it, with their rights; a FIFO or device is
  // refused at once instead of blocking.
  int fd;
  u64 size;
  if (clib_error_t *e = vlib_cli_open_file(path.c_str(), O_RDONLY, 0, &fd, &size)) return e;
  if (max_replay_bytes && size > max_replay_bytes) {
    close(fd);
    return clib_error_return(0, "%s: %llu bytes, more than the limit of %llu", path.c_str(),
                             (unsigned long long)size, (unsigned long long)max_replay_bytes);
  }
  // From here the FILE owns fd, and once pcap_fopen_offline succeeds the handle owns the FILE, so
  // each failure path closes only the outermost owner.
  FILE *f = fdopen(fd, "rb");
  if (!f) {
    int err = errno;
    close(fd);
    return clib_error_return(0, "%s: %s", path.c_str(), strerror(err));
  }
  char errbuf[PCAP_ERRBUF_SIZE] = "";
  pcap_t *p = pcap_fopen_offline(f, errbuf);
  if (!p) {
    fclose(f);
    return clib_error_return(0, "%s: %s", path.c_str(), errbuf);
  }
  if (pcap_datalink(p) != DLT_EN10MB) {
    int dlt = pcap_datalink(p);
    pcap_close(p);
    return clib_error_return(0, "%s: link type %d is not Ethernet", path.c_str(), dlt);
  }
  struct pcap_pkthdr *h;
  const u_char *data;
  int rv = 0;
  // The limit counts what the vector already held. Records are copied because libpcap may reuse
  // its buffer at the next call.
  while ((max_packets == 0 || packets->size() < max_packets) &&
         (rv = pcap_next_ex(p, &h, &data)) == 1) {
    vnet_pcap_packet_t pkt;
    pkt.timestamp = (f64)h->ts.tv_sec + (f64)h->ts.tv_usec * 1e-6;
    // A 1514-byte frame captured with a snap length of 96 gives original_length 1514 and 96 bytes
    // of data.
    pkt.original_length = h->len;
    pkt.data.assign(data, data + h->caplen);
    packets->push_back(std::move(pkt));
  }
  // Only -1 is an error; the end of the file gives -2. The text is copied now because pcap_geterr
  // points into the handle closed next. Records read before the error stay in the vector.
  std::string err = (max_packets == 0 || packets->size() < max_packets) && rv == -1
                        ? std::string(pcap_geterr(p))
                        : std::string();
  pcap_close(p);
  if (!err.empty()) return clib_error_return(0, "%s: %s", path.c_str(), err.c_str());
  return 0;
}

// Closes any capture w already has and sets w->impl only once every step has succeeded, so w is
// closed after an error.
clib_error_t *vnet_pcap_writer_open(vnet_pcap_writer_t *w, const std::string &path, u32 snaplen) {
  vnet_pcap_writer_close(w);
  auto *impl = new vnet_pcap_writer_impl;
  impl->snaplen = snaplen ? snaplen : 65535;
  impl->dead = pcap_open_dead(DLT_EN10MB, (int)impl->snaplen);
  if (!impl->dead) {
    delete impl;
    return clib_error_return(0, "pcap: cannot create a capture handle");
  }
  int fd;
  if (clib_error_t *e = vlib_cli_open_file(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644, &fd)) {
    pcap_close(impl->dead);
    delete impl;
    return e;
  }
  FILE *f = fdopen(fd, "wb");
  impl->dumper = f ? pcap_dump_fopen(impl->dead, f) : nullptr;
  if (!impl->dumper) {
    std::string err = f ? pcap_geterr(impl->dead) : strerror(errno);
    if (f)
      fclose(f);
    else
      close(fd);
    pcap_close(impl->dead);
    delete impl;
    return clib_error_return(0, "%s: %s", path.c_str(), err.c_str());
  }
  w->impl = impl;
  w->n_packets_written = 0;
  return 0;
}

void vnet_pcap_write(vnet_pcap_writer_t *w, f64 now, const u8 *const *segments,
                     const u32 *segment_lengths, u32 n_segments) {
  vnet_pcap_writer_impl *impl = w->impl;
  if (!impl) return;
  u32 total = 0;
  for (u32 i = 0; i < n_segments; i++) total += segment_lengths[i];
  // Segments of 100 and 60 bytes with a snap length of 128 give caplen 128: the second copy takes
  // 28 bytes, while the record's len stays 160.
  u32 caplen = clib_min(total, impl->snaplen);
  impl->scratch.resize(caplen);
  u32 off = 0;
  for (u32 i = 0; i < n_segments && off < caplen; i++) {
    u32 n = clib_min(segment_lengths[i], caplen - off);
    memcpy(impl->scratch.data() + off, segments[i], n);
    off += n;
  }
  struct pcap_pkthdr h;
  f64 sec = std::floor(now);
  h.ts.tv_sec = (time_t)sec;
  h.ts.tv_usec = (suseconds_t)((now - sec) * 1e6);
  h.caplen = caplen;
  h.len = total;
  pcap_dump((u_char *)impl->dumper, &h, impl->scratch.data());
  w->n_packets_written++;
}

// data must hold at least caplen bytes; the snap length can still cut the record further.
void vnet_pcap_write_record(vnet_pcap_writer_t *w, f64 now, const u8 *data, u32 caplen, u32 len) {
  vnet_pcap_writer_impl *impl = w->impl;
  if (!impl) return;
  struct pcap_pkthdr h;
  f64 sec = std::floor(now);
  h.ts.tv_sec = (time_t)sec;
  h.ts.tv_usec = (suseconds_t)((now - sec) * 1e6);
  h.caplen = clib_min(caplen, impl->snaplen);
  h.len = len;
  pcap_dump((u_char *)impl->dumper, &h, data);
  w->n_packets_written++;
}

void vnet_pcap_writer_flush(vnet_pcap_writer_t *w) {
  if (w->impl) pcap_dump_flush(w->impl->dumper);
}

// n_packets_written is left alone, so the count can still be read after closing; the next
// successful open resets it.
void vnet_pcap_writer_close(vnet_pcap_writer_t *w) {
  if (!w->impl) return;
  pcap_dump_close(w->impl->dumper);
  pcap_close(w->impl->dead);
  delete w->impl;
  w->impl = nullptr;
}

bool vnet_pcap_writer_is_open(const vnet_pcap_writer_t *w) {
  return w->impl != nullptr;
}
