// pcap files through libpcap.
#include "host/vnet/pcap.h"

#include <pcap/pcap.h>

#include <cmath>
#include <cstring>

struct vnet_pcap_writer_impl {
  pcap_t *dead = nullptr;
  pcap_dumper_t *dumper = nullptr;
  u32 snaplen = 0;
  std::vector<u8> scratch;
};

clib_error_t *vnet_pcap_read(const std::string &path, std::vector<vnet_pcap_packet_t> *packets,
                             u32 max_packets) {
  char errbuf[PCAP_ERRBUF_SIZE] = "";
  pcap_t *p = pcap_open_offline(path.c_str(), errbuf);
  if (!p) return clib_error_return(0, "%s: %s", path.c_str(), errbuf);
  if (pcap_datalink(p) != DLT_EN10MB) {
    int dlt = pcap_datalink(p);
    pcap_close(p);
    return clib_error_return(0, "%s: link type %d is not Ethernet", path.c_str(), dlt);
  }
  struct pcap_pkthdr *h;
  const u_char *data;
  int rv = 0;
  while ((max_packets == 0 || packets->size() < max_packets) &&
         (rv = pcap_next_ex(p, &h, &data)) == 1) {
    vnet_pcap_packet_t pkt;
    pkt.timestamp = (f64)h->ts.tv_sec + (f64)h->ts.tv_usec * 1e-6;
    pkt.original_length = h->len;
    pkt.data.assign(data, data + h->caplen);
    packets->push_back(std::move(pkt));
  }
  std::string err = (max_packets == 0 || packets->size() < max_packets) && rv == -1
                        ? std::string(pcap_geterr(p))
                        : std::string();
  pcap_close(p);
  if (!err.empty()) return clib_error_return(0, "%s: %s", path.c_str(), err.c_str());
  return 0;
}

clib_error_t *vnet_pcap_writer_open(vnet_pcap_writer_t *w, const std::string &path, u32 snaplen) {
  vnet_pcap_writer_close(w);
  auto *impl = new vnet_pcap_writer_impl;
  impl->snaplen = snaplen ? snaplen : 65535;
  impl->dead = pcap_open_dead(DLT_EN10MB, (int)impl->snaplen);
  if (!impl->dead) {
    delete impl;
    return clib_error_return(0, "pcap: cannot create a capture handle");
  }
  impl->dumper = pcap_dump_open(impl->dead, path.c_str());
  if (!impl->dumper) {
    std::string err = pcap_geterr(impl->dead);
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

void vnet_pcap_writer_flush(vnet_pcap_writer_t *w) {
  if (w->impl) pcap_dump_flush(w->impl->dumper);
}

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
