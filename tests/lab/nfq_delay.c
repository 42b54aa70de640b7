/* qv-lab-delay: distance for the lab's hosts without netem. It takes the packets that iptables
 * queues to NFQUEUE QUEUE, holds each for DELAY_MS in arrival order and then lets it pass, and
 * drops each with probability LOSS (0 to 1) on arrival. Queue both directions of a host's traffic
 * (mangle OUTPUT and PREROUTING) to delay each way:
 *
 *   qv-lab-delay QUEUE DELAY_MS [LOSS [SEED]]
 *
 * Runs until SIGTERM or SIGINT. Prints "qv-lab-delay: queue N ready" once it takes packets, and
 * at the end how many packets it passed and dropped. */
#include <arpa/inet.h>
#include <errno.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

enum { kHeld = 1 << 16 };

struct held {
  uint32_t id;
  int64_t due_ns;
};

static struct held ring[kHeld];
static size_t head, count;
static int64_t delay_ns;
static double loss;
static unsigned long passed, dropped;
static volatile sig_atomic_t stopping;

static int64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static void on_signal(int sig) {
  (void)sig;
  stopping = 1;
}

static int on_packet(struct nfq_q_handle *q, struct nfgenmsg *msg, struct nfq_data *data,
                     void *user) {
  (void)msg;
  (void)user;
  struct nfqnl_msg_packet_hdr *ph = nfq_get_msg_packet_hdr(data);
  if (!ph) return 0;
  uint32_t id = ntohl(ph->packet_id);
  if (loss > 0 && drand48() < loss) {
    ++dropped;
    return nfq_set_verdict(q, id, NF_DROP, 0, NULL);
  }
  if (count == kHeld) { /* full: let it pass at once rather than stall the host */
    ++passed;
    return nfq_set_verdict(q, id, NF_ACCEPT, 0, NULL);
  }
  ring[(head + count) % kHeld] = (struct held){id, now_ns() + delay_ns};
  ++count;
  return 0;
}

/* Lets every held packet whose time has come pass; gives the ms until the next one is due
 * (-1: none held). */
static int release_due(struct nfq_q_handle *q) {
  int64_t now = now_ns();
  while (count > 0 && ring[head].due_ns <= now) {
    nfq_set_verdict(q, ring[head].id, NF_ACCEPT, 0, NULL);
    ++passed;
    head = (head + 1) % kHeld;
    --count;
  }
  if (count == 0) return -1;
  int64_t wait = (ring[head].due_ns - now + 999999) / 1000000;
  return wait > 1000 ? 1000 : (int)wait;
}

int main(int argc, char **argv) {
  if (argc < 3 || argc > 5) {
    fprintf(stderr, "usage: qv-lab-delay QUEUE DELAY_MS [LOSS [SEED]]\n");
    return 2;
  }
  int queue = atoi(argv[1]);
  delay_ns = (int64_t)atoi(argv[2]) * 1000000;
  loss = argc > 3 ? atof(argv[3]) : 0.0;
  srand48(argc > 4 ? atol(argv[4]) : (long)now_ns());
  if (queue < 0 || queue > 65535 || delay_ns < 0 || loss < 0 || loss > 1) {
    fprintf(stderr, "qv-lab-delay: bad arguments\n");
    return 2;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);

  struct nfq_handle *h = nfq_open();
  if (!h) {
    fprintf(stderr, "qv-lab-delay: nfq_open: %s\n", strerror(errno));
    return 1;
  }
  struct nfq_q_handle *q = nfq_create_queue(h, (uint16_t)queue, &on_packet, NULL);
  if (!q || nfq_set_mode(q, NFQNL_COPY_META, 0) < 0) {
    fprintf(stderr, "qv-lab-delay: queue %d: %s\n", queue, strerror(errno));
    nfq_close(h);
    return 1;
  }
  nfq_set_queue_maxlen(q, kHeld);
  int fd = nfq_fd(h);
  printf("qv-lab-delay: queue %d ready\n", queue);
  fflush(stdout);

  char buf[65536];
  int wait_ms = -1;
  while (!stopping) {
    struct pollfd p = {fd, POLLIN, 0};
    int ready = poll(&p, 1, wait_ms < 0 ? 200 : wait_ms);
    if (ready > 0) {
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) nfq_handle_packet(h, buf, (int)n);
      /* ENOBUFS: the kernel dropped messages for this socket; carry on. */
    }
    wait_ms = release_due(q);
  }
  /* Let what is still held pass, so that no connection of the host stalls on the way out. */
  while (count > 0) {
    nfq_set_verdict(q, ring[head].id, NF_ACCEPT, 0, NULL);
    ++passed;
    head = (head + 1) % kHeld;
    --count;
  }
  nfq_destroy_queue(q);
  nfq_close(h);
  printf("qv-lab-delay: passed %lu, dropped %lu\n", passed, dropped);
  return 0;
}
