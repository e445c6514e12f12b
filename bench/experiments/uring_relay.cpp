// A bare TCP relay on io_uring, for measuring how far a completion-based data path could take
// keep-alive request rates on this machine. Not part of the gateway: no limits, no time-outs,
// no counting, a blocking connect per client (the keep-alive runs open their connections once).
//
// Each worker thread has its own ring and its own SO_REUSEPORT listener. A relay keeps one
// operation in flight per direction: a receive, then the send of what it brought, then the next
// receive. All operations queued while a batch of completions is handled go to the kernel in one
// io_uring_enter, which is also the wait for the next batch.
//
// usage: uring_relay LISTEN_PORT TARGET_PORT [THREADS] [--direct-send]
//   --direct-send: send(2) at once after each receive instead of through the ring.
#include <arpa/inet.h>
#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

namespace {

int listenPort = 0;
int targetPort = 0;
bool directSend = false;

enum class Kind { Accept, Recv, Send };

struct Relay;
struct Op {
  Relay* relay = nullptr;
  int dir = 0;
  Kind kind = Kind::Accept;
};

// Direction d reads fd[d] and writes fd[1 - d]; fd[0] is the client.
struct Relay {
  int fd[2] = {-1, -1};
  char buf[2][16384];
  int len[2] = {0, 0};
  int off[2] = {0, 0};
  Op ops[2];
  int inFlight = 0;
  bool dead = false;
};

Op acceptOp;

io_uring_sqe* nextSqe(io_uring* ring) {
  io_uring_sqe* sqe = io_uring_get_sqe(ring);
  if (!sqe) {
    io_uring_submit(ring);
    sqe = io_uring_get_sqe(ring);
  }
  return sqe;
}

void queueRecv(io_uring* ring, Relay* r, int d) {
  io_uring_sqe* sqe = nextSqe(ring);
  r->ops[d] = Op{r, d, Kind::Recv};
  io_uring_prep_recv(sqe, r->fd[d], r->buf[d], sizeof r->buf[d], 0);
  io_uring_sqe_set_data(sqe, &r->ops[d]);
  ++r->inFlight;
}

void queueSend(io_uring* ring, Relay* r, int d) {
  io_uring_sqe* sqe = nextSqe(ring);
  r->ops[d] = Op{r, d, Kind::Send};
  io_uring_prep_send(sqe, r->fd[1 - d], r->buf[d] + r->off[d], r->len[d] - r->off[d], MSG_NOSIGNAL);
  io_uring_sqe_set_data(sqe, &r->ops[d]);
  ++r->inFlight;
}

// The other direction's operation fails once both sockets are shut down; the relay goes with
// the last completion.
void kill(Relay* r) {
  if (r->dead) return;
  r->dead = true;
  ::shutdown(r->fd[0], SHUT_RDWR);
  ::shutdown(r->fd[1], SHUT_RDWR);
}

void completed(Relay* r) {
  if (--r->inFlight > 0 || !r->dead) return;
  ::close(r->fd[0]);
  ::close(r->fd[1]);
  delete r;
}

void queueAccept(io_uring* ring, int listener) {
  io_uring_sqe* sqe = nextSqe(ring);
  io_uring_prep_multishot_accept(sqe, listener, nullptr, nullptr, 0);
  io_uring_sqe_set_data(sqe, &acceptOp);
}

void startRelay(io_uring* ring, int client, const sockaddr_in& target) {
  const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
  if (upstream < 0 || ::connect(upstream, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    if (upstream >= 0) ::close(upstream);
    ::close(client);
    return;
  }
  int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto* r = new Relay;
  r->fd[0] = client;
  r->fd[1] = upstream;
  queueRecv(ring, r, 0);
  queueRecv(ring, r, 1);
}

void received(io_uring* ring, Relay* r, int d, int n) {
  if (n <= 0 || r->dead) {
    kill(r);
    return;
  }
  r->len[d] = n;
  r->off[d] = 0;
  if (directSend) {
    const ssize_t sent = ::send(r->fd[1 - d], r->buf[d], n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent == n) {
      queueRecv(ring, r, d);
      return;
    }
    if (sent < 0 && errno != EAGAIN) {
      kill(r);
      return;
    }
    if (sent > 0) r->off[d] = static_cast<int>(sent);
  }
  queueSend(ring, r, d);
}

void sent(io_uring* ring, Relay* r, int d, int n) {
  if (n < 0 || r->dead) {
    kill(r);
    return;
  }
  r->off[d] += n;
  if (r->off[d] < r->len[d]) {
    queueSend(ring, r, d);
  } else {
    queueRecv(ring, r, d);
  }
}

void worker() {
  io_uring ring;
  io_uring_params params{};
  // Completions run only when this thread asks for them, in one go: the batching measured here.
  params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
  if (const int e = io_uring_queue_init_params(4096, &ring, &params); e < 0) {
    std::fprintf(stderr, "io_uring_queue_init: %s\n", std::strerror(-e));
    std::exit(1);
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(listenPort));
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4096) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  sockaddr_in target = address;
  target.sin_port = htons(static_cast<std::uint16_t>(targetPort));
  queueAccept(&ring, listener);
  for (;;) {
    io_uring_submit_and_wait(&ring, 1);
    io_uring_cqe* cqe;
    unsigned head;
    unsigned seen = 0;
    io_uring_for_each_cqe(&ring, head, cqe) {
      ++seen;
      auto* op = static_cast<Op*>(io_uring_cqe_get_data(cqe));
      const int res = cqe->res;
      if (op->kind == Kind::Accept) {
        if (!(cqe->flags & IORING_CQE_F_MORE)) queueAccept(&ring, listener);
        if (res >= 0) startRelay(&ring, res, target);
        continue;
      }
      Relay* r = op->relay;
      if (op->kind == Kind::Recv) {
        received(&ring, r, op->dir, res);
      } else {
        sent(&ring, r, op->dir, res);
      }
      completed(r);
    }
    io_uring_cq_advance(&ring, seen);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s LISTEN_PORT TARGET_PORT [THREADS] [--direct-send]\n", argv[0]);
    return 2;
  }
  listenPort = std::atoi(argv[1]);
  targetPort = std::atoi(argv[2]);
  int threads = 2;
  for (int i = 3; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--direct-send") {
      directSend = true;
    } else {
      threads = std::atoi(argv[i]);
    }
  }
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) workers.emplace_back(worker);
  for (auto& w : workers) w.join();
}
