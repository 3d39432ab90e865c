// The floor of an HTTP server's cost per request on this machine, for bench/http_bench.sh: it
// answers every request header on loopback with the same fixed bytes (a captured reply, head
// and body), doing nothing else. Two models, so that a figure can be put down to the model
// rather than to the work:
//   threads: one blocking thread per connection;
//   epoll:   one event loop per core of the process's affinity (nginx's model, and the host's
//            for the routes it marks non-blocking).
//
//   http_floor threads|epoll PORT REPLY-FILE
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

static char* reply;
static size_t replyLen;
static int lfd;

// Answers each complete header in buf[0, have); returns what is left of an unfinished one.
static size_t answer(int fd, char* buf, size_t have) {
  char* e;
  while ((e = memmem(buf, have, "\r\n\r\n", 4)) != NULL) {
    if (send(fd, reply, replyLen, MSG_NOSIGNAL) != (ssize_t)replyLen) return (size_t)-1;
    size_t used = (size_t)(e + 4 - buf);
    memmove(buf, e + 4, have - used);
    have -= used;
  }
  return have;
}

static void* perConnection(void* arg) {
  int fd = (int)(long)arg;
  char buf[16384];
  size_t have = 0;
  for (;;) {
    ssize_t n = recv(fd, buf + have, sizeof buf - have, 0);
    if (n <= 0) break;
    have = answer(fd, buf, have + (size_t)n);
    if (have == (size_t)-1 || have == sizeof buf) break;
  }
  close(fd);
  return NULL;
}

struct conn {
  int fd;
  size_t have;
  char buf[16384];
};

// Each loop has its own epoll set: the listener in all of them (one woken per connection), each
// connection in the set of the loop that accepted it.
static void* eventLoop(void* arg) {
  (void)arg;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event lev = {.events = EPOLLIN | EPOLLEXCLUSIVE, .data.ptr = NULL};
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &lev);
  struct epoll_event evs[64];
  for (;;) {
    int n = epoll_wait(ep, evs, 64, -1);
    for (int i = 0; i < n; i++) {
      if (evs[i].data.ptr == NULL) {
        int c = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) continue;
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        struct conn* k = calloc(1, sizeof *k);
        k->fd = c;
        struct epoll_event ev = {.events = EPOLLIN, .data.ptr = k};
        epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
        continue;
      }
      struct conn* k = evs[i].data.ptr;
      ssize_t r = recv(k->fd, k->buf + k->have, sizeof k->buf - k->have, 0);
      if (r > 0) k->have = answer(k->fd, k->buf, k->have + (size_t)r);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR) || k->have == (size_t)-1 || k->have == sizeof k->buf) {
        close(k->fd);
        free(k);
      }
    }
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: http_floor threads|epoll PORT REPLY-FILE\n");
    return 2;
  }
  FILE* f = fopen(argv[3], "rb");
  if (!f) {
    perror(argv[3]);
    return 1;
  }
  fseek(f, 0, SEEK_END);
  replyLen = (size_t)ftell(f);
  rewind(f);
  reply = malloc(replyLen);
  if (fread(reply, 1, replyLen, f) != replyLen) return 1;
  fclose(f);

  lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[2]))};
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(lfd, (struct sockaddr*)&sa, sizeof sa) != 0 || listen(lfd, 512) != 0) {
    perror("listen");
    return 1;
  }
  if (strcmp(argv[1], "threads") == 0) {
    for (;;) {
      int c = accept4(lfd, NULL, NULL, SOCK_CLOEXEC);
      if (c < 0) continue;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      pthread_t t;
      if (pthread_create(&t, NULL, perConnection, (void*)(long)c) == 0)
        pthread_detach(t);
      else
        close(c);
    }
  }
  fcntl(lfd, F_SETFL, fcntl(lfd, F_GETFL) | O_NONBLOCK);
  cpu_set_t cpus;
  int loops = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  pthread_t t[64];
  for (int i = 0; i < loops && i < 64; i++) pthread_create(&t[i], NULL, eventLoop, NULL);
  pthread_join(t[0], NULL);
  return 0;
}
