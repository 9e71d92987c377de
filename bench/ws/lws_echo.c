/* lws_echo: a WebSocket echo server on libwebsockets, a peer for the echo
 * table. One context per thread, each on its own poll loop with a listening
 * socket of its own on the same port (SO_REUSEPORT: the kernel spreads
 * connections over them). Debian's build has one service thread per context
 * and does not share a listening port by itself, so each loop watches its
 * listening socket as an adopted descriptor and adopts what it accepts. A
 * message is
 * gathered from its receive callbacks into the connection's buffer; reading
 * stops until the writeable callback has sent it back with the received
 * type.
 *
 *   lws_echo PORT [THREADS]
 *
 * Prints "port N" once listening; runs until killed. Messages above 16 MiB
 * close the connection. Reads and the receive buffer are 64 KiB, as users
 * with large messages configure it (the default of 4 KiB reads a 64 KiB
 * message in sixteen calls). */
#define _GNU_SOURCE
#include <libwebsockets.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#define MAX_MESSAGE (16u << 20)
/* Receive room as a user with 64 KiB messages sets it: the service loop
 * reads up to this much per call (the default is 4 KiB) and a connection
 * gathers a frame's payload in chunks of this size. */
#define RX_BUFFER (64u << 10)

struct echo_conn {
  unsigned char* buf; /* LWS_PRE bytes of room, then the message */
  size_t cap;         /* message bytes buf has room for */
  size_t len;
  int binary;
  int ready; /* a whole message waits to go back */
};

static int echo_callback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len) {
  struct echo_conn* c = (struct echo_conn*)user;
  switch (reason) {
    case LWS_CALLBACK_ESTABLISHED: {
      int one = 1;
      setsockopt(lws_get_socket_fd(wsi), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      memset(c, 0, sizeof *c);
      break;
    }
    case LWS_CALLBACK_RECEIVE: {
      if (lws_is_first_fragment(wsi)) {
        c->len = 0;
        c->binary = lws_frame_is_binary(wsi);
      }
      if (c->len + len > MAX_MESSAGE) return -1;
      if (c->len + len > c->cap) {
        size_t want = c->cap ? c->cap : 256;
        while (want < c->len + len) want *= 2;
        unsigned char* b = realloc(c->buf, LWS_PRE + want);
        if (!b) return -1;
        c->buf = b;
        c->cap = want;
      }
      memcpy(c->buf + LWS_PRE + c->len, in, len);
      c->len += len;
      if (lws_is_final_fragment(wsi) && lws_remaining_packet_payload(wsi) == 0) {
        c->ready = 1;
        lws_rx_flow_control(wsi, 0);
        lws_callback_on_writable(wsi);
      }
      break;
    }
    case LWS_CALLBACK_SERVER_WRITEABLE: {
      if (!c->ready) break;
      unsigned char empty[LWS_PRE + 1];
      unsigned char* p = c->buf ? c->buf + LWS_PRE : empty + LWS_PRE;
      int n = lws_write(wsi, p, c->len, c->binary ? LWS_WRITE_BINARY : LWS_WRITE_TEXT);
      if (n < (int)c->len) return -1;
      c->ready = 0;
      c->len = 0;
      lws_rx_flow_control(wsi, 1);
      break;
    }
    case LWS_CALLBACK_CLOSED:
      free(c->buf);
      c->buf = NULL;
      c->cap = c->len = 0;
      break;
    default:
      break;
  }
  return 0;
}

/* The listening socket, readable: take every waiting connection. */
static int listen_callback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in, size_t len) {
  (void)user;
  (void)in;
  (void)len;
  if (reason != LWS_CALLBACK_RAW_RX_FILE) return 0;
  int lfd = lws_get_socket_fd(wsi);
  for (;;) {
    int fd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) break;
    lws_adopt_socket_vhost(lws_get_vhost(wsi), fd);
  }
  return 0;
}

static const struct lws_protocols protocols[] = {
    {"echo", echo_callback, sizeof(struct echo_conn), RX_BUFFER, 0, NULL, 1u << 20},
    {"listen", listen_callback, 0, 0, 0, NULL, 0},
    {NULL, NULL, 0, 0, 0, NULL, 0},
};

static int listen_on(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
      bind(fd, (struct sockaddr*)&a, sizeof a) != 0 || listen(fd, SOMAXCONN) != 0) {
    fprintf(stderr, "lws_echo: cannot listen on port %d: %s\n", port, strerror(errno));
    exit(1);
  }
  return fd;
}

static volatile sig_atomic_t stopping;

static void on_signal(int sig) {
  (void)sig;
  stopping = 1;
}

static void* serve(void* arg) {
  struct lws_context* ctx = (struct lws_context*)arg;
  while (!stopping && lws_service(ctx, 0) >= 0) {
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: lws_echo PORT [THREADS]\n");
    return 2;
  }
  int port = atoi(argv[1]);
  int threads = argc > 2 ? atoi(argv[2]) : 4;
  if (threads < 1) threads = 1;
  lws_set_log_level(LLL_ERR, NULL);
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  signal(SIGPIPE, SIG_IGN);

  struct lws_context** ctx = calloc((size_t)threads, sizeof *ctx);
  pthread_t* tid = calloc((size_t)threads, sizeof *tid);
  if (!ctx || !tid) return 1;
  for (int t = 0; t < threads; ++t) {
    struct lws_context_creation_info info;
    memset(&info, 0, sizeof info);
    info.port = CONTEXT_PORT_NO_LISTEN_SERVER;
    info.protocols = protocols;
    info.vhost_name = "echo";
    info.gid = -1;
    info.uid = -1;
    info.options = LWS_SERVER_OPTION_DISABLE_IPV6;
    info.pt_serv_buf_size = RX_BUFFER;
    ctx[t] = lws_create_context(&info);
    lws_sock_file_fd_type lfd;
    lfd.filefd = listen_on(port);
    if (!ctx[t] ||
        !lws_adopt_descriptor_vhost(lws_get_vhost_by_name(ctx[t], "echo"), LWS_ADOPT_RAW_FILE_DESC, lfd, "listen",
                                    NULL)) {
      fprintf(stderr, "lws_echo: cannot start a service loop\n");
      return 1;
    }
  }
  printf("port %d\n", port);
  fflush(stdout);
  for (int t = 1; t < threads; ++t) pthread_create(&tid[t], NULL, serve, ctx[t]);
  serve(ctx[0]);
  for (int t = 1; t < threads; ++t) {
    lws_cancel_service(ctx[t]);
    pthread_join(tid[t], NULL);
  }
  for (int t = 0; t < threads; ++t) lws_context_destroy(ctx[t]);
  free(ctx);
  free(tid);
  return 0;
}
